#include "fake-konsole.h"

#include "konsole.h"

#include <cstdarg>
#include <cstring>

namespace fake {
std::string keys;
std::vector<std::string> lines;
std::string script;
bool pipeFails = false;
std::string console;
std::string out;
std::string events;
std::vector<std::vector<std::string>> runs;
bool keysRanOut = false;

void reset() {
  keys.clear();
  lines.clear();
  script.clear();
  pipeFails = false;
  console.clear();
  out.clear();
  events.clear();
  runs.clear();
  keysRanOut = false;
}
} // namespace fake

namespace kon {

int _getch() {
  if (fake::keys.empty()) {
    fake::keysRanOut = true;
    return 13;
  }
  int c = static_cast<unsigned char>(fake::keys[0]);
  fake::keys.erase(0, 1);
  return c;
}

int _putch(int c) {
  fake::console += static_cast<char>(c);
  return c;
}

int _cputs(const char* text) {
  fake::console += text;
  return 0;
}

int puts(const char* text) {
  fake::out += text;
  fake::out += '\n';
  return 0;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): stands in for printf, as the seam does.
int printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): clang 14 misses the va_start above.
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fake::out += text;
  return n;
}

int putchar(int c) {
  fake::out += static_cast<char>(c);
  return static_cast<unsigned char>(c);
}

void gets(char* field, int size) {
  std::string line;
  if (!fake::lines.empty()) {
    line = fake::lines.front();
    fake::lines.erase(fake::lines.begin());
  }
  std::snprintf(field, static_cast<std::size_t>(size), "%s", line.c_str());
  fake::events += "gets;";
}

void Sleep(unsigned long) {
  fake::events += "sleep;";
}

std::FILE* _popen(const char* program, const char* script, const char* option) {
  fake::events += std::string("popen ") + program + " " + script + " " + option + ";";
  if (fake::pipeFails) {
    return nullptr;
  }
  std::FILE* f = std::tmpfile();
  std::fwrite(fake::script.data(), 1, fake::script.size(), f);
  std::rewind(f);
  return f;
}

char* fgets(char* buffer, int size, std::FILE* stream) {
  return std::fgets(buffer, size, stream);
}

int _pclose(std::FILE* stream) {
  return std::fclose(stream);
}

int runTool(const char* program, const char* const* args, int count) {
  std::vector<std::string> call{program};
  for (int i = 0; i < count; ++i) {
    call.emplace_back(args[i]);
  }
  fake::runs.push_back(call);
  fake::events += std::string("run ") + program + ";";
  return 0;
}

void wipe(void* memory, std::size_t size) {
  std::memset(memory, 0, size);
}

} // namespace kon
