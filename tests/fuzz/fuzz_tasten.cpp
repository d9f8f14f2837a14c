// The key table fed arbitrary keys, modifiers and virtual-key codes: a key it knows gives two
// codes that a reader of _getch tells apart from a character (0 or 224 first, then neither),
// one it does not know gives none and leaves the codes alone, and a virtual-key code gives a
// key of the table or none.
#include "tasten.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    int key = data[i] - 128; // keys and modifiers of either sign
    int modifiers = data[i + 1] - 128;
    int codes[2] = {-7, -7};
    if (keyCodes(key, modifiers, (data[i + 2] & 1) != 0, codes)) {
      if (key < keyUp || key > keyF12 || (codes[0] != 0 && codes[0] != 224) || codes[1] <= 0 ||
          codes[1] > 255 || codes[1] == 224) {
        std::abort();
      }
    } else if (codes[0] != -7 || codes[1] != -7) {
      std::abort();
    }
    unsigned vk = data[i + 3] | static_cast<unsigned>(data[i + 2]) << 8;
    int k = keyOfVirtual(vk);
    int c = characterOfVirtual(vk);
    if (k < -1 || k > keyF12 || (c != 0 && c != 8 && c != 9 && c != 13 && c != 27)) {
      std::abort();
    }
  }
  return 0;
}
