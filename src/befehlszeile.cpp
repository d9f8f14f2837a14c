// Appending a Windows program's argument to its command line, quoted as the Microsoft C
// runtime parses it back.
#include "befehlszeile.h"

#include <cstring>

namespace {

bool append(char* out, int size, int* len, char c) {
  if (*len + 1 >= size) {
    return false;
  }
  out[*len] = c;
  ++*len;
  out[*len] = '\0';
  return true;
}

// The length of a switch's name and colon ("/pass:"), or 0 when arg is no switch. A drive
// ("K:") or a share path ("\\\\srv\\share") never looks like one.
int switchLen(const char* arg) {
  if (arg[0] != '/') {
    return 0;
  }
  int i = 1;
  while ((arg[i] >= 'A' && arg[i] <= 'Z') || (arg[i] >= 'a' && arg[i] <= 'z')) {
    ++i;
  }
  return i > 1 && arg[i] == ':' ? i + 1 : 0;
}

} // namespace

bool quoteArg(const char* arg, char* out, int size) {
  int len = static_cast<int>(std::strlen(out));
  if (len > 0 && !append(out, size, &len, ' ')) {
    return false;
  }
  // A switch gets its value quoted after the colon, /pass:"x y", the form cmdkey and net are
  // used with; the runtime's parser gives both forms back alike.
  int plain = switchLen(arg);
  const char* value = arg + plain;
  bool quote = std::strpbrk(value, " \t\n\v\"") != nullptr || (plain == 0 && arg[0] == '\0');
  if (!quote) {
    plain = static_cast<int>(std::strlen(arg));
  }
  for (int i = 0; i < plain; ++i) {
    if (!append(out, size, &len, arg[i])) {
      return false;
    }
  }
  if (!quote) {
    return true;
  }
  if (!append(out, size, &len, '"')) {
    return false;
  }
  for (const char* p = value;; ++p) {
    int backslashes = 0;
    while (*p == '\\') {
      ++backslashes;
      ++p;
    }
    // Backslashes are literal unless a quote follows; double them before a quote and at the end.
    int copies = *p == '"' ? 2 * backslashes + 1 : *p == '\0' ? 2 * backslashes : backslashes;
    for (int k = 0; k < copies; ++k) {
      if (!append(out, size, &len, '\\')) {
        return false;
      }
    }
    if (*p == '\0') {
      break;
    }
    if (!append(out, size, &len, *p)) {
      return false;
    }
  }
  return append(out, size, &len, '"');
}
