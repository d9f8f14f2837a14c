// Console, stream, pause, pipe and program-start operations, one implementation per platform.
// Text is single bytes of the console's OEM code page (850 on a German Windows).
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

// The command processor runs the command; its standard output arrives in text mode.
std::FILE* _popen(const char* command, const char* mode);
char* fgets(char* buffer, int size, std::FILE* stream);
int _pclose(std::FILE* stream);

// Starts the program found on the search path with these arguments, no command interpreter,
// on the same console, and waits for it. Returns its exit status, or -1 if it did not start.
int runTool(const char* program, const char* const* args, int count);

// Overwrites memory that held a secret; the compiler may not drop it.
void wipe(void* memory, std::size_t size);

} // namespace kon
