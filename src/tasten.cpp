// The keys without a character and the Windows console's two codes for each.
#include "tasten.h"

namespace {

const int keyCount = keyF12 + 1;

// Second codes of the Windows console, plain, with Shift, with Ctrl, with Alt.
const unsigned char secondCode[4][keyCount] = {
    {72, 80, 77, 75, 71, 79, 82, 83, 73, 81, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 133, 134},
    {72, 80, 77, 75, 71, 79, 82, 83, 73, 81, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 135, 136},
    {141, 145, 116, 115, 119, 117, 146, 147, 134, 118, 94,
     95,  96,  97,  98,  99,  100, 101, 102, 103, 137, 138},
    {152, 160, 157, 155, 151, 159, 162, 163, 153, 161, 104,
     105, 106, 107, 108, 109, 110, 111, 112, 113, 139, 140},
};

} // namespace

bool keyCodes(int key, int modifiers, bool enhanced, int codes[2]) {
  if (key < 0 || key >= keyCount) {
    return false;
  }
  int table = (modifiers & withCtrl) != 0    ? 2
              : (modifiers & withAlt) != 0   ? 3
              : (modifiers & withShift) != 0 ? 1
                                             : 0;
  bool cursor = key < keyF1;
  codes[0] = (cursor && table != 3 && enhanced) || key >= keyF11 ? 224 : 0;
  codes[1] = secondCode[table][key];
  return true;
}

int keyOfVirtual(unsigned virtualKey) {
  // VK_PRIOR 0x21 to VK_DOWN 0x28, VK_INSERT 0x2D, VK_DELETE 0x2E, VK_F1 0x70 to VK_F12 0x7B.
  const int block[8] = {keyPgUp, keyPgDn, keyEnd, keyHome, keyLeft, keyUp, keyRight, keyDown};
  if (virtualKey >= 0x21 && virtualKey <= 0x28) {
    return block[virtualKey - 0x21];
  }
  if (virtualKey == 0x2D || virtualKey == 0x2E) {
    return virtualKey == 0x2D ? keyIns : keyDel;
  }
  return virtualKey >= 0x70 && virtualKey <= 0x7B ? keyF1 + static_cast<int>(virtualKey - 0x70)
                                                  : -1;
}

int characterOfVirtual(unsigned virtualKey) {
  bool control =
      virtualKey == 0x08 || virtualKey == 0x09 || virtualKey == 0x0D || virtualKey == 0x1B;
  return control ? static_cast<int>(virtualKey) : 0; // VK_BACK, VK_TAB, VK_RETURN, VK_ESCAPE
}

unsigned long eventCharacter(bool down, unsigned virtualKey, unsigned long character) {
  if (!down) {
    return virtualKey == 0x12 ? character : 0; // VK_MENU
  }
  return character != 0 ? character : static_cast<unsigned long>(characterOfVirtual(virtualKey));
}
