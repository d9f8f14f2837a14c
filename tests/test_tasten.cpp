// The keys without a character: the Windows console's two codes for a virtual-key code.
#include "tasten.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct VirtualCase {
  const char* name;
  unsigned virtualKey;
  int modifiers;
  bool enhanced;
  std::vector<int> codes; // none: no key of two codes
};

void PrintTo(const VirtualCase& c, std::ostream* os) {
  *os << c.name;
}

class Virtual : public ::testing::TestWithParam<VirtualCase> {};

TEST_P(Virtual, TwoCodesAsTheConsoleGivesThem) {
  const VirtualCase& c = GetParam();
  int codes[2] = {-1, -1};
  bool key = keyCodes(keyOfVirtual(c.virtualKey), c.modifiers, c.enhanced, codes);
  EXPECT_EQ(key ? std::vector<int>(codes, codes + 2) : std::vector<int>{}, c.codes);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Virtual,
    ::testing::Values(
        VirtualCase{"up", 0x26, 0, true, {224, 72}}, VirtualCase{"down", 0x28, 0, true, {224, 80}},
        VirtualCase{"left", 0x25, 0, true, {224, 75}},
        VirtualCase{"right", 0x27, 0, true, {224, 77}},
        // The keypad's arrow, NumLock off: the same key, 0 first.
        VirtualCase{"up_on_the_keypad", 0x26, 0, false, {0, 72}},
        VirtualCase{"home", 0x24, 0, true, {224, 71}}, VirtualCase{"end", 0x23, 0, true, {224, 79}},
        VirtualCase{"page_up", 0x21, 0, true, {224, 73}},
        VirtualCase{"page_down", 0x22, 0, true, {224, 81}},
        VirtualCase{"insert", 0x2D, 0, true, {224, 82}},
        VirtualCase{"delete", 0x2E, 0, true, {224, 83}},
        VirtualCase{"ctrl_left", 0x25, withCtrl, true, {224, 115}},
        VirtualCase{"ctrl_page_up", 0x21, withCtrl, true, {224, 134}},
        VirtualCase{"alt_up", 0x26, withAlt, true, {0, 152}},
        VirtualCase{"shift_up", 0x26, withShift, true, {224, 72}},
        VirtualCase{"f1", 0x70, 0, false, {0, 59}}, VirtualCase{"f10", 0x79, 0, false, {0, 68}},
        VirtualCase{"shift_f1", 0x70, withShift, false, {0, 84}},
        VirtualCase{"ctrl_f5", 0x74, withCtrl, false, {0, 98}},
        VirtualCase{"alt_f8", 0x77, withAlt, false, {0, 111}},
        VirtualCase{"f11", 0x7A, 0, false, {224, 133}},
        VirtualCase{"f12", 0x7B, 0, false, {224, 134}},
        // No key of two codes: a lone modifier, a key with a character, F13.
        VirtualCase{"shift_alone", 0x10, 0, false, {}},
        VirtualCase{"escape_has_a_character", 0x1B, 0, false, {}},
        VirtualCase{"letter_a", 0x41, 0, false, {}}, VirtualCase{"f13", 0x7C, 0, false, {}},
        VirtualCase{"clear_before_page_up", 0x20, 0, false, {}},
        VirtualCase{"select_after_down", 0x29, 0, false, {}}),
    [](const ::testing::TestParamInfo<VirtualCase>& p) { return std::string(p.param.name); });

TEST(Virtual, ControlCharacters) {
  EXPECT_EQ(characterOfVirtual(0x1B), 27); // Escape
  EXPECT_EQ(characterOfVirtual(0x0D), 13);
  EXPECT_EQ(characterOfVirtual(0x08), 8);
  EXPECT_EQ(characterOfVirtual(0x09), 9);
  EXPECT_EQ(characterOfVirtual(0x26), 0); // Up has two codes, no character
  EXPECT_EQ(characterOfVirtual(0x41), 0); // a letter's character comes with its event
  EXPECT_EQ(characterOfVirtual(0), 0);
}

struct EventCase {
  const char* name;
  bool down;
  unsigned virtualKey;
  unsigned long character; // as the event holds it
  unsigned long delivered;
};

void PrintTo(const EventCase& c, std::ostream* os) {
  *os << c.name;
}

class Event : public ::testing::TestWithParam<EventCase> {};

TEST_P(Event, CharacterDelivered) {
  const EventCase& c = GetParam();
  EXPECT_EQ(eventCharacter(c.down, c.virtualKey, c.character), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Event,
    ::testing::Values(EventCase{"letter_pressed", true, 0x41, 'a', 'a'},
                      // A letter's release holds its character too: it is no second key.
                      EventCase{"letter_released", false, 0x41, 'a', 0},
                      EventCase{"umlaut_on_its_own_key", true, 0xBA, 0xFC, 0xFC},
                      // Alt+0252 on the keypad: the digits give nothing, Alt's release the ü.
                      EventCase{"alt_pressed", true, 0x12, 0, 0},
                      EventCase{"keypad_digit_with_alt", true, 0x62, 0, 0},
                      EventCase{"alt_released_with_a_character", false, 0x12, 0xFC, 0xFC},
                      EventCase{"alt_released_with_a_mark", false, 0x12, 0x308, 0x308},
                      EventCase{"alt_released_alone", false, 0x12, 0, 0},
                      // The other modifiers' releases give nothing, whatever they hold.
                      EventCase{"ctrl_released_with_a_character", false, 0x11, 0xFC, 0},
                      EventCase{"shift_released_with_a_character", false, 0x10, 0xFC, 0},
                      EventCase{"escape_without_its_character", true, 0x1B, 0, 27},
                      EventCase{"escape_released_without_it", false, 0x1B, 0, 0},
                      EventCase{"up_has_none", true, 0x26, 0, 0}),
    [](const ::testing::TestParamInfo<EventCase>& p) { return std::string(p.param.name); });

} // namespace
