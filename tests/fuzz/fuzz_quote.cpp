// The Windows quoting against an independent parser of the same rules: arguments split at NUL
// bytes come back unchanged, or quoteArg says they did not fit.
#include "../winparse.h"
#include "befehlszeile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  char line[512] = "";
  for (const std::string& a : args) {
    if (!quoteArg(a.c_str(), line, sizeof line)) {
      if (std::strlen(line) >= sizeof line) {
        std::abort();
      }
      return 0;
    }
  }
  if (parseWindows(line) != args) {
    std::abort();
  }
  return 0;
}
