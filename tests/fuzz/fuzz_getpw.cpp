// getpw fed arbitrary key codes: the count stays within 0 to size - 1, the text is terminated
// where the count says, no control byte is stored, nothing is written past the field.
#include "../fake-konsole.h"
#include "netzlaufwerk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  int fieldSize = 1 + data[0] % 64;
  fake::reset();
  fake::keys.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  char field[64 + 16];
  std::memset(field, 0x5A, sizeof field);
  int n = getpw(field, fieldSize);
  if (n < 0 || n > fieldSize - 1 || field[n] != '\0' ||
      std::strlen(field) != static_cast<std::size_t>(n)) {
    std::abort();
  }
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c < 32 || c == 127 ||
        (c > 127 && std::strchr("\x81\x84\x8e\x94\x99\x9a\xe1", c) == nullptr)) {
      std::abort();
    }
  }
  for (std::size_t i = static_cast<std::size_t>(fieldSize); i < sizeof field; ++i) {
    if (field[i] != 0x5A) {
      std::abort();
    }
  }
  return 0;
}
