// Console, stream, pause, pipe and program-start operations, one implementation per platform.
// Text is single bytes of the console's OEM code page (850 on a German Windows, 437 where the
// console has it, and 850 inside on any other console).
#pragma once

#include <cstddef>
#include <cstdio>

#if defined(__GNUC__)
#define KON_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KON_PRINTF(fmt, args)
#endif

namespace kon {

// One key without echo and without Enter, 0 to 255; two-code keys give 0 or 224 first.
int _getch();
// Straight to the console.
int _putch(int c);
int _cputs(const char* text);

// Standard output.
int puts(const char* text);
int printf(const char* format, ...) KON_PRINTF(1, 2);
int putchar(int c);

// One line from standard input, without its line break, at most size - 1 characters;
// the rest of a longer line is discarded. End of input ends the program with exit code 0.
void gets(char* field, int size);

void Sleep(unsigned long ms);

// Starts the system's program (the Windows system folder; off Windows the absolute PATH
// entries) directly, no command interpreter, as: program <folder of this exe>/script option.
// Its standard output arrives on the stream in text mode; its input and error output are ours.
// When the pipe or the program cannot be made, one line on standard error says which, and the
// system's reason, and there is no stream.
std::FILE* _popen(const char* program, const char* script, const char* option);
char* fgets(char* buffer, int size, std::FILE* stream);
// Closes the stream and waits for the program; gives its exit status.
int _pclose(std::FILE* stream);

// Starts the system's program, found as for _popen, with these arguments, no command
// interpreter, on the same console, and waits for it. Returns its exit status, or -1 (and one
// line on standard error, with the system's reason) if it did not start.
int runTool(const char* program, const char* const* args, int count);

// Overwrites memory that held a secret; the compiler may not drop it.
void wipe(void* memory, std::size_t size);

} // namespace kon
