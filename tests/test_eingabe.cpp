// The terminal's input: key sequences, the line editor, the key reader, and a pipe's line ends.
#include "eingabe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct KeyCase {
  const char* name;
  const char* seq;
  std::vector<int> codes;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, TranslatesToWindowsCodes) {
  const KeyCase& k = GetParam();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(k.seq);
  int n = static_cast<int>(std::strlen(k.seq));
  int codes[2] = {-1, -1};
  int count = -1;
  int used = keyFromEscape(s, n, codes, &count);
  EXPECT_EQ(used, n) << "whole sequence used";
  EXPECT_EQ(std::vector<int>(codes, codes + count), k.codes);
  // Every shorter start of it waits for more.
  for (int m = 1; m < n; ++m) {
    EXPECT_EQ(keyFromEscape(s, m, codes, &count), 0) << "prefix of " << m;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Keys,
    ::testing::Values(
        KeyCase{"up", "\x1b[A", {224, 72}}, KeyCase{"left", "\x1b[D", {224, 75}},
        KeyCase{"right", "\x1b[C", {224, 77}}, KeyCase{"down", "\x1b[B", {224, 80}},
        KeyCase{"up_ss3", "\x1bOA", {224, 72}}, KeyCase{"home", "\x1b[H", {224, 71}},
        KeyCase{"end", "\x1b[F", {224, 79}}, KeyCase{"home_vt", "\x1b[1~", {224, 71}},
        KeyCase{"end_vt", "\x1b[4~", {224, 79}}, KeyCase{"page_up", "\x1b[5~", {224, 73}},
        KeyCase{"page_down", "\x1b[6~", {224, 81}}, KeyCase{"insert", "\x1b[2~", {224, 82}},
        KeyCase{"delete", "\x1b[3~", {224, 83}}, KeyCase{"f1_ss3", "\x1bOP", {0, 59}},
        KeyCase{"f4_ss3", "\x1bOS", {0, 62}}, KeyCase{"f1_vt", "\x1b[11~", {0, 59}},
        KeyCase{"f5", "\x1b[15~", {0, 63}}, KeyCase{"f6", "\x1b[17~", {0, 64}},
        KeyCase{"f10", "\x1b[21~", {0, 68}}, KeyCase{"f11", "\x1b[23~", {224, 133}},
        KeyCase{"f12", "\x1b[24~", {224, 134}}, KeyCase{"f1_linux", "\x1b[[A", {0, 59}},
        KeyCase{"f5_linux", "\x1b[[E", {0, 63}}, KeyCase{"ctrl_up", "\x1b[1;5A", {224, 141}},
        KeyCase{"ctrl_left", "\x1b[1;5D", {224, 115}}, KeyCase{"alt_up", "\x1b[1;3A", {0, 152}},
        KeyCase{"shift_up", "\x1b[1;2A", {224, 72}},
        KeyCase{"ctrl_delete", "\x1b[3;5~", {224, 147}}, KeyCase{"shift_f1", "\x1b[1;2P", {0, 84}},
        KeyCase{"ctrl_f5", "\x1b[15;5~", {0, 98}}, KeyCase{"shift_tab", "\x1b[Z", {0, 15}},
        KeyCase{"unknown_number_dropped", "\x1b[99~", {}},
        KeyCase{"paste_start_dropped", "\x1b[200~", {}}, KeyCase{"f7", "\x1b[18~", {0, 65}},
        KeyCase{"f8", "\x1b[19~", {0, 66}}, KeyCase{"f9", "\x1b[20~", {0, 67}},
        KeyCase{"shift_f8", "\x1b[19;2~", {0, 91}}, KeyCase{"ctrl_f9", "\x1b[20;5~", {0, 102}},
        KeyCase{"alt_f8", "\x1b[19;3~", {0, 111}},
        KeyCase{"unknown_ss3_final_dropped", "\x1bOx", {}}),
    [](const ::testing::TestParamInfo<KeyCase>& p) { return std::string(p.param.name); });

TEST(Keys, EscapeBeforeAnOrdinaryKeyIsAnEscape) {
  const unsigned char s[] = {27, 'x'};
  int codes[2];
  int count = 0;
  EXPECT_EQ(keyFromEscape(s, 2, codes, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(codes[0], 27);
}

TEST(Keys, LoneEscapeWaits) {
  const unsigned char s[] = {27};
  int codes[2];
  int count = 0;
  EXPECT_EQ(keyFromEscape(s, 1, codes, &count), 0);
}

// The line editor: a line typed byte by byte, what it stores, and what it echoes.
struct EditCase {
  const char* name;
  std::string typed; // '\xff' stands for a pause in which no byte came (lineQuiet)
  std::string stored;
  std::string screen;
  LineEnd end;
  LineKeys keys;
};

void PrintTo(const EditCase& c, std::ostream* os) {
  *os << c.name;
}

const LineKeys stty = {127, 21, 23, 4, true, false, false, true, true, true};

LineKeys with(LineKeys k, int erase, bool utf8, bool echoctl) {
  k.erase = erase;
  k.utf8 = utf8;
  k.echoctl = echoctl;
  return k;
}

LineKeys crFlags(bool icrnl, bool inlcr, bool igncr) {
  LineKeys k = stty;
  k.icrnl = icrnl;
  k.inlcr = inlcr;
  k.igncr = igncr;
  return k;
}

const LineKeys pipe = {-1, -1, -1, -1, true, false, false, false, false, false};
const std::string rub = "\b \b";

class Edit : public ::testing::TestWithParam<EditCase> {};

TEST_P(Edit, StoresAndShows) {
  const EditCase& c = GetParam();
  LineEdit ed = {};
  LineStep step = {};
  std::string screen;
  std::size_t used = 0;
  for (; used < c.typed.size() && step.end == lineGoesOn; ++used) {
    unsigned char b = static_cast<unsigned char>(c.typed[used]);
    lineByte(&c.keys, &ed, b == 0xFF ? lineQuiet : b, &step);
    screen.append(step.echo, static_cast<std::size_t>(step.echoLen));
  }
  EXPECT_EQ(used, c.typed.size()) << "bytes after the end";
  EXPECT_EQ(step.end, c.end);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ed.text), static_cast<std::size_t>(ed.len)),
            c.stored);
  EXPECT_EQ(screen, c.screen);
}

const std::string full(lineMax, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, Edit,
    ::testing::Values(
        EditCase{"plain", "abc\r", "abc", "abc\n", lineEnded, stty},
        EditCase{"erase_utf8_whole", "m\xc3\xbc\x7fx\r", "mx", "m\xc3\xbc" + rub + "x\n", lineEnded,
                 stty},
        EditCase{"erase_only_character_utf8", "\xc3\xbc\x7f\r", "", "\xc3\xbc" + rub + "\n",
                 lineEnded, stty},
        // A letter and its combining mark show in one column: erased as one.
        EditCase{"erase_letter_with_its_mark", "Jo\xcc\x88\x7f\r", "J", "Jo\xcc\x88" + rub + "\n",
                 lineEnded, stty},
        EditCase{"erase_four_bytes", "a\xf0\x9f\x98\x80\x7f\r", "a",
                 "a\xf0\x9f\x98\x80" + rub + "\n", lineEnded, stty},
        EditCase{"erase_broken_utf8_one_byte", "a\xc3\x7f\r", "a", "a\xc3" + rub + "\n", lineEnded,
                 stty},
        EditCase{"erase_latin1_one_byte", "x\xb5\xb5\x7f\r", "x\xb5", "x\xb5\xb5" + rub + "\n",
                 lineEnded, with(stty, 127, false, true)},
        EditCase{"erase_backspace_and_del",
                 "ab\x08"
                 "c\x7f"
                 "d\r",
                 "ad", "ab" + rub + "c" + rub + "d\n", lineEnded, with(stty, 8, true, true)},
        EditCase{"erase_key_of_terminal", "ab#c\r", "ac", "ab" + rub + "c\n", lineEnded,
                 with(stty, '#', true, true)},
        EditCase{"erase_disabled_nul_stored", std::string("a\0b\r", 4), std::string("a\0b", 3),
                 "a^@b\n", lineEnded, with(stty, -1, true, true)},
        EditCase{"erase_control_two_columns", "a\x01\x7f\r", "a", "a^A" + rub + rub + "\n",
                 lineEnded, stty},
        EditCase{"erase_control_raw_one_column", "a\x01\x7f\r", "a", "a\x01" + rub + "\n",
                 lineEnded, with(stty, 127, true, false)},
        EditCase{"erase_on_empty_line",
                 "\x7f\x7f"
                 "a\r",
                 "a", "a\n", lineEnded, stty},
        EditCase{"kill", "abc\x15vup\r", "vup", "abc" + rub + rub + rub + "vup\n", lineEnded, stty},
        EditCase{"word_erase", "vup olm\x17x\r", "vup x", "vup olm" + rub + rub + rub + "x\n",
                 lineEnded, stty},
        EditCase{"word_erase_across_0_and_underscore", "vup x_0y\x17\r", "vup ",
                 "vup x_0y" + rub + rub + rub + rub + "\n", lineEnded, stty},
        EditCase{"word_erase_marks_then_word", "a foo-bar. \x17\r", "a foo-",
                 "a foo-bar. " + rub + rub + rub + rub + rub + "\n", lineEnded, stty},
        EditCase{"eof_at_start_ends_input", "\x04", "", "", inputEnded, stty},
        EditCase{"eof_mid_line_ignored",
                 "ab\x04"
                 "c\r",
                 "abc", "abc\n", lineEnded, stty},
        EditCase{"arrows_ignored", "a\x1b[D\x1b[C\x1bOAb\r", "ab", "ab\n", lineEnded, stty},
        EditCase{"function_keys_ignored", "\x1bOP\x1b[15~\x1b[1;5A\x1b[[Ax\r", "x", "x\n",
                 lineEnded, stty},
        EditCase{"f7_to_f9_ignored", "\x1b[18~\x1b[19~\x1b[20;2~x\r", "x", "x\n", lineEnded, stty},
        // A sequence broken off is the bytes typed; the byte that broke it counts as itself.
        // The Escape alone clears the line, as the Windows console's does; then the rest.
        EditCase{"csi_broken_by_enter", "a\x1b[1\r", "[1", "a" + rub + "[1\n", lineEnded, stty},
        EditCase{"linux_f_key_broken_by_enter", "\x1b[[\r", "[[", "[[\n", lineEnded, stty},
        EditCase{"linux_f_key_of_no_key", "\x1b[[x\r", "[[x", "[[x\n", lineEnded, stty},
        EditCase{"ss3_broken_by_a_digit", "\x1bO1\r", "O1", "O1\n", lineEnded, stty},
        EditCase{"ss3_broken_by_enter", "\x1bO\r", "O", "O\n", lineEnded, stty},
        EditCase{"lone_escape_before_a_key", "\x1bx\r", "x", "x\n", lineEnded, stty},
        EditCase{"lone_escape_clears_the_line", "vup\x1bolm\r", "olm",
                 "vup" + rub + rub + rub + "olm\n", lineEnded, stty},
        EditCase{"lone_escape_clears_a_control_two_columns",
                 "a\x01\x1b\xff"
                 "b\r",
                 "b", "a^A" + rub + rub + rub + "b\n", lineEnded, stty},
        EditCase{"lone_escape_after_a_pause",
                 "\x1b\xff"
                 "a\r",
                 "a", "a\n", lineEnded, stty},
        EditCase{"escape_then_erase", "a\x1b\x7f\r", "", "a" + rub + "\n", lineEnded, stty},
        EditCase{"escape_then_enter", "\x1b\r", "", "\n", lineEnded, stty},
        EditCase{"icrnl_off_cr_stored", "a\rb\n", "a\rb", "a^Mb\n", lineEnded,
                 crFlags(false, false, false)},
        EditCase{"igncr_drops_cr", "a\rb\n", "ab", "ab\n", lineEnded, crFlags(true, false, true)},
        EditCase{"inlcr_lf_is_cr", "a\nb\r", "a\rb", "a^Mb\n", lineEnded,
                 crFlags(true, true, false)},
        EditCase{"lf_ends_too", "ab\n", "ab", "ab\n", lineEnded, stty},
        EditCase{"full_line_drops_the_rest", full + "yz\r", full, full + "\n", lineEnded, stty},
        EditCase{"pipe_takes_bytes_as_they_come", "a\x7f\x1b[A\x04\x15\r", "a\x7f\x1b[A\x04\x15",
                 "", lineEnded, pipe}),
    [](const ::testing::TestParamInfo<EditCase>& p) { return std::string(p.param.name); });

// Keys read byte by byte, as _getch gives them: the codes of each key in order.
struct KeyReadCase {
  const char* name;
  std::string typed; // '\xff' stands for a pause in which no byte came (lineQuiet)
  std::vector<int> codes;
  LineKeys keys;
};

void PrintTo(const KeyReadCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.typed);
}

class KeysRead : public ::testing::TestWithParam<KeyReadCase> {};

TEST_P(KeysRead, GivesTheConsolesCodes) {
  const KeyReadCase& c = GetParam();
  KeyRead kr = {};
  KeyStep step = {};
  std::vector<int> codes;
  for (char ch : c.typed) {
    unsigned char b = static_cast<unsigned char>(ch);
    keyByte(&c.keys, &kr, b == 0xFF ? lineQuiet : b, &step);
    codes.insert(codes.end(), step.codes, step.codes + step.count);
  }
  EXPECT_EQ(codes, c.codes);
  EXPECT_EQ(keyWait(&kr), -1) << "bytes still waiting";
}

const LineKeys eraseCtrlH = with(stty, 8, true, true);

INSTANTIATE_TEST_SUITE_P(
    Bytes, KeysRead,
    ::testing::Values(
        KeyReadCase{"letters_and_enter", "ab\r", {'a', 'b', 13}, stty},
        KeyReadCase{"controls_are_keys", "\x03\x1a\t", {3, 26, 9}, stty},
        KeyReadCase{"up", "\x1b[A", {224, 72}, stty}, KeyReadCase{"f8", "\x1b[19~", {0, 66}, stty},
        KeyReadCase{"keys_in_one_burst", "\x1b[Ax\x1bOP", {224, 72, 'x', 0, 59}, stty},
        KeyReadCase{"unknown_key_dropped", "\x1b[200~a\xff", {'a'}, stty},
        KeyReadCase{"lone_escape_after_a_pause", "\x1b\xff", {27}, stty},
        KeyReadCase{"escape_bracket_then_pause", "\x1b[\xff", {27, '['}, stty},
        KeyReadCase{"escape_then_a_key", "\x1bx", {27, 'x'}, stty},
        KeyReadCase{"escape_escape_up", "\x1b\x1b[A", {27, 224, 72}, stty},
        // Broken off within one chunk: the bytes typed, and the byte that broke it.
        KeyReadCase{"csi_broken_by_enter", "\x1b[1\r", {27, '[', '1', 13}, stty},
        KeyReadCase{"linux_f_key_broken_by_enter", "\x1b[[\r", {27, '[', '[', 13}, stty},
        KeyReadCase{"linux_f_key_of_no_key", "\x1b[[x\r", {27, '[', '[', 'x', 13}, stty},
        KeyReadCase{"ss3_broken_by_a_digit", "\x1bO1", {27, 'O', '1'}, stty},
        KeyReadCase{"ss3_broken_by_enter", "\x1bO\r", {27, 'O', 13}, stty},
        KeyReadCase{"escape_broken_by_umlaut", "\x1b[\xc3\xa4", {27, '[', 0x84}, stty},
        // What erases is the same as at the line prompts: DEL, Backspace, the erase key.
        KeyReadCase{"del_erases", "\x7f", {8}, stty},
        KeyReadCase{"backspace_erases", "\x08", {8}, stty},
        KeyReadCase{"del_erases_under_erase_ctrl_h", "\x7f\x08", {8, 8}, eraseCtrlH},
        KeyReadCase{"del_erases_with_erase_disabled", "\x7f", {8}, with(stty, -1, true, true)},
        KeyReadCase{"erase_key_erases", "#", {8}, with(stty, '#', true, true)},
        KeyReadCase{"umlauts", "\xc3\xa4\xc3\x9f", {0x84, 0xE1}, stty},
        KeyReadCase{"character_code_page_lacks", "\xe2\x82\xac", {0}, stty},
        KeyReadCase{"character_cut_short", "\xc3\xff", {0}, stty},
        KeyReadCase{"character_broken_by_a_key", "\xc3x", {0, 'x'}, stty},
        KeyReadCase{"byte_that_starts_none", "\x80y\xff", {0, 'y'}, stty},
        // A letter and the combining mark after it are one letter: the letter waits for it.
        KeyReadCase{"letter_and_mark_one_letter", "u\xcc\x88", {0x81}, stty},
        KeyReadCase{"capital_letter_and_mark", "A\xcc\x88", {0x8E}, stty},
        KeyReadCase{"letter_held_until_a_pause", "a\xff", {'a'}, stty},
        KeyReadCase{"held_letter_then_a_letter", "ab\xff", {'a', 'b'}, stty},
        KeyReadCase{"held_letter_then_umlaut", "u\xc3\xa4", {'u', 0x84}, stty},
        KeyReadCase{"held_letter_then_escape", "u\x1b\xff", {'u', 27}, stty},
        // A pause ends a sequence; a letter among the bytes it gives back waits no more.
        KeyReadCase{"letter_given_back_by_a_pause", "\x1bO\xff", {27, 'O'}, stty},
        KeyReadCase{"held_letter_then_erase", "u\x7f", {'u', 8}, stty},
        KeyReadCase{"held_letter_then_enter", "o\r", {'o', 13}, stty},
        KeyReadCase{"mark_after_a_letter_it_does_not_take", "x\xcc\x88", {'x', 0}, stty},
        KeyReadCase{"pause_alone_gives_nothing", "\xff", {}, stty}),
    [](const ::testing::TestParamInfo<KeyReadCase>& p) { return std::string(p.param.name); });

// A letter waits only for a mark already in the input: the seam looks, and waits no longer; a
// sequence or a character begun waits for its next byte a while.
TEST(KeysRead, HowLongEachWaits) {
  const struct {
    const char* typed;
    int wait;
  } rows[] = {{"", -1},           {"x", -1},          {"u", 0},
              {"\x1b", quietMs},  {"\x1b[", quietMs}, {"\xc3", quietMs},
              {"u\xc3", quietMs}, {"u\xcc\x88", -1},  {"\x1b[A", -1}};
  for (const auto& r : rows) {
    KeyRead kr = {};
    KeyStep step = {};
    for (const char* p = r.typed; *p != '\0'; ++p) {
      keyByte(&stty, &kr, static_cast<unsigned char>(*p), &step);
    }
    EXPECT_EQ(keyWait(&kr), r.wait) << ::testing::PrintToString(r.typed);
  }
}

} // namespace
