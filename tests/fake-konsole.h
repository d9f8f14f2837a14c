// A scripted console for unit tests: keys, lines and the survey script's output come from
// strings, and everything written is collected.
#pragma once

#include <string>
#include <vector>

namespace fake {
extern std::string keys;               // key codes, one byte each
extern std::vector<std::string> lines; // answers to the line reads
extern std::string script;             // what the survey command writes
extern bool pipeFails;                 // cscript cannot start
extern std::string console;            // _putch and _cputs
extern std::string out;                // puts, printf, putchar
extern std::string events;             // order of reads, runs and output, for the dialogue
extern std::vector<std::vector<std::string>> runs;
extern bool keysRanOut;
void reset();
} // namespace fake
