// The terminal's input: key sequences, the line editor, the key reader, and a pipe's line ends.
#include "eingabe.h"

#include "tasten.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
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
        KeyCase{"unknown_ss3_final_dropped", "\x1bOE", {}},
        // SS3 with parameters, rxvt's endings and arrows, Meta as Alt, 8-bit controls, mouse
        // reports, the keypad in application mode.
        KeyCase{"ss3_shift_f1", "\x1bO2P", {0, 84}},
        KeyCase{"ss3_shift_f1_two", "\x1bO1;2P", {0, 84}},
        KeyCase{"ss3_ctrl_up", "\x1bO5A", {224, 141}},
        KeyCase{"rxvt_shift_delete", "\x1b[3$", {224, 83}},
        KeyCase{"rxvt_ctrl_home", "\x1b[7^", {224, 119}},
        KeyCase{"rxvt_shift_ctrl_end", "\x1b[8@", {224, 117}},
        KeyCase{"rxvt_ctrl_f1", "\x1b[11^", {0, 94}}, KeyCase{"rxvt_shift_up", "\x1b[a", {224, 72}},
        KeyCase{"rxvt_ctrl_left", "\x1bOd", {224, 115}},
        KeyCase{"meta_up_iterm2", "\x1b[1;9A", {0, 152}},
        KeyCase{"c1_csi_up",
                "\x9b"
                "A",
                {224, 72}},
        KeyCase{"c1_ss3_f1",
                "\x8f"
                "P",
                {0, 59}},
        KeyCase{"c1_csi_utf8_delete",
                "\xc2\x9b"
                "3~",
                {224, 83}},
        KeyCase{"mouse_x10", "\x1b[M !!", {}}, KeyCase{"mouse_x10_c1", "\x9bM\xff\xff\xff", {}},
        KeyCase{"mouse_sgr", "\x1b[<0;12;5m", {}}, KeyCase{"keypad_0", "\x1bOp", {'0'}},
        KeyCase{"keypad_9", "\x1bOy", {'9'}}, KeyCase{"keypad_enter", "\x1bOM", {13}},
        KeyCase{"keypad_divide", "\x1bOo", {'/'}}),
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
        // A character begun is shown once whole or broken off; erased before, it never was.
        EditCase{"erase_broken_utf8_one_byte", "a\xc3\x7f\r", "a", "a\n", lineEnded, stty},
        EditCase{"broken_utf8_shown_when_broken", "a\xc3x\r", "a\xc3x", "a\xc3x\n", lineEnded,
                 stty},
        EditCase{"utf8_begun_at_the_end_shown", "a\xe2\x82\r", "a\xe2\x82", "a\xe2\x82\n",
                 lineEnded, stty},
        // The 8-bit CSI, raw or as UTF-8 (U+009B): a key sequence, its C2 never shown.
        EditCase{"c1_csi_raw_ignored",
                 "vu\x9b"
                 "A"
                 "p\r",
                 "vup", "vup\n", lineEnded, stty},
        EditCase{"c1_csi_utf8_ignored",
                 "vu\xc2\x9b"
                 "A"
                 "p\r",
                 "vup", "vup\n", lineEnded, stty},
        EditCase{"c1_broken_off_dropped", "vu\x9b\x01p\r", "vu\x01p", "vu^Ap\n", lineEnded, stty},
        EditCase{"utf8_continuation_9b_no_csi",
                 "\xc3\x9b"
                 "A\r",
                 "\xc3\x9b"
                 "A",
                 "\xc3\x9b"
                 "A\n",
                 lineEnded, stty},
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
        // A digit after SS3 is a parameter (ESC O 2 P); a pause breaks it off.
        KeyReadCase{"ss3_broken_by_a_pause_after_a_digit", "\x1bO1\xff", {27, 'O', '1'}, stty},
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
        KeyReadCase{"pause_alone_gives_nothing", "\xff", {}, stty},
        KeyReadCase{"c1_csi_up",
                    "\x9b"
                    "A",
                    {224, 72},
                    stty},
        KeyReadCase{"c1_csi_utf8_up",
                    "\xc2\x9b"
                    "A",
                    {224, 72},
                    stty},
        KeyReadCase{"c1_alone_then_a_pause", "u\x9b\xff", {'u'}, stty},
        KeyReadCase{"c1_broken_off_by_a_key", "\x9b\x01", {1}, stty},
        KeyReadCase{"continuation_9b_is_a_letter", "\xc3\x9b", {0xEA}, stty},
        KeyReadCase{"mouse_x10_then_a_letter", "\x1b[M !!x", {'x'}, stty},
        KeyReadCase{"keypad_digits", "\x1bOq\x1bOr", {'1', '2'}, stty},
        // A mouse report takes any three bytes: an Escape among those a pause gives back
        // begins a sequence, which the same pause ends.
        KeyReadCase{"mouse_report_broken_off_by_a_pause", "\x9bM\x1b[\xff", {'M', 27, '['}, stty}),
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

// The key sequences of real terminals, as the terminfo entries that ncurses ships hold them
// (infocmp): each is one key, by its class, and never the bytes typed.
const char* const terminals[] = {
    "xterm",   "xterm-256color", "xterm-8bit", "xterm-r6",  "rxvt",        "rxvt-unicode", "Eterm",
    "konsole", "gnome",          "vte",        "putty",     "linux",       "screen",       "tmux",
    "vt100",   "vt220",          "st",         "alacritty", "kitty",       "mintty",       "nsterm",
    "iterm2",  "mlterm",         "kterm",      "teraterm",  "terminology", "cygwin"};

// A capability's value in terminfo's notation as bytes: \E, ^X, \ddd, \n and the like.
std::string terminfoBytes(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '^' && i + 1 < v.size()) {
      char x = v[++i];
      out += x == '?' ? '\x7f' : static_cast<char>(x & 0x1F);
    } else if (c == '\\' && i + 1 < v.size()) {
      char x = v[++i];
      if (x >= '0' && x <= '7') {
        int o = 0;
        for (int k = 0; k < 3 && i < v.size() && v[i] >= '0' && v[i] <= '7'; ++k, ++i) {
          o = o * 8 + (v[i] - '0');
        }
        --i;
        out += static_cast<char>(o == 0 ? 0x80 : o);
      } else {
        const std::string from = "Eenrtbfsl";
        const std::string to = "\x1b\x1b\n\r\t\b\f \n";
        std::size_t at = from.find(x);
        out += at != std::string::npos ? to[at] : x; // \^ \\ \, \: stand for themselves
      }
    } else {
      out += c;
    }
  }
  return out;
}

struct Cap {
  std::string terminal, name, bytes;
};

// The key capabilities of the terminals whose value starts a sequence (ESC, 8-bit CSI or SS3).
std::vector<Cap> keyCaps() {
  std::vector<Cap> caps;
  for (const char* t : terminals) {
    std::string command = std::string("infocmp -1 -x -q ") + t + " 2>&1";
    // NOLINTNEXTLINE(cert-env33-c): ncurses' own infocmp, by a fixed command of the test's.
    std::FILE* p = popen(command.c_str(), "r");
    char line[512];
    bool any = false;
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
      std::string l(line);
      std::size_t eq = l.find('=');
      std::size_t start = l.find_first_not_of(" \t");
      if (eq == std::string::npos || start == std::string::npos || l[start] != 'k') {
        continue;
      }
      std::size_t end = l.rfind(',');
      std::string bytes = terminfoBytes(l.substr(eq + 1, end - eq - 1));
      unsigned char first = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
      if (bytes.size() >= 2 && (first == 27 || first == 0x9B || first == 0x8F)) {
        caps.push_back({t, l.substr(start, eq - start), bytes});
        any = true;
      }
    }
    int status = p != nullptr ? pclose(p) : -1;
    EXPECT_TRUE(any && status == 0) << "no terminfo entry " << t << " (ncurses-term installed?)";
  }
  return caps;
}

// What a capability's name says of its key: the key and modifiers (Shift 1, Alt 2, Ctrl 4), or
// key -1 where the name does not say it for every terminal (kf13 is Shift+F1 on xterm, F13 on
// rxvt and the Linux console).
struct Meant {
  int key;
  int modifiers;
};

Meant meantBy(const std::string& name) {
  const struct {
    const char* plain;
    const char* shifted;
    int key;
  } keys[] = {{"kcuu1", "kUP", keyUp},    {"kcud1", "kDN", keyDown},  {"kcuf1", "kRIT", keyRight},
              {"kcub1", "kLFT", keyLeft}, {"khome", "kHOM", keyHome}, {"kend", "kEND", keyEnd},
              {"kich1", "kIC", keyIns},   {"kdch1", "kDC", keyDel},   {"kpp", "kPRV", keyPgUp},
              {"knp", "kNXT", keyPgDn}};
  for (const auto& k : keys) {
    std::string shifted = k.shifted;
    if (name == k.plain) {
      return {k.key, 0};
    }
    if (name == shifted) {
      return {k.key, withShift};
    }
    // Extended names: kUP3 Alt, 4 Shift+Alt, 5 Ctrl, 6 Shift+Ctrl, 7 Alt+Ctrl.
    if (name.size() == shifted.size() + 1 && name.compare(0, shifted.size(), shifted) == 0 &&
        name.back() >= '3' && name.back() <= '7') {
      return {k.key, name.back() - '1'};
    }
  }
  if (name.size() >= 3 && name.compare(0, 2, "kf") == 0 &&
      name.find_first_not_of("0123456789", 2) == std::string::npos) {
    int f = std::stoi(name.substr(2));
    return {f >= 1 && f <= 12 ? keyF1 + f - 1 : -1, 0};
  }
  return {-1, 0};
}

// The character of the numeric keypad in application mode, as the DEC terminals and xterm
// send it: ESC O and a final byte.
int keypadOf(const std::string& bytes) {
  const std::string finals = "pqrstuvwxyMjklmnoX";
  const std::string chars = "0123456789\r*+,-./=";
  bool ss3 = (bytes.size() == 3 && bytes[0] == 27 && bytes[1] == 'O') ||
             (bytes.size() == 2 && static_cast<unsigned char>(bytes[0]) == 0x8F);
  std::size_t at = ss3 ? finals.find(bytes.back()) : std::string::npos;
  return at == std::string::npos ? -1 : static_cast<unsigned char>(chars[at]);
}

// A mouse report after the mouse capability's start: the old kind's three bytes, or SGR's.
std::string mouseReport(const std::string& start) {
  return start + (start.back() == '<' ? "0;12;5M" : " ,%");
}

TEST(Terminfo, EachKeySequenceOneKey) {
  int checked = 0;
  std::vector<Cap> caps = keyCaps();
  // The same bytes may mean two keys on two terminals (ESC O A is Up on xterm, Shift+Ctrl+Up on
  // rxvt): such bytes are checked for one key alone.
  std::map<std::string, std::set<std::pair<int, int>>> meanings;
  for (const Cap& c : caps) {
    Meant m = meantBy(c.name);
    meanings[c.bytes].insert({m.key, m.modifiers});
  }
  for (const Cap& c : caps) {
    if (c.bytes[0] == 27 && c.bytes[1] != '[' && c.bytes[1] != 'O') {
      continue; // ESC and a key (Alt as some terminals send it): Escape, then the key
    }
    bool mouse = c.name == "kmous";
    std::string seq = mouse ? mouseReport(c.bytes) : c.bytes;
    // As a UTF-8 terminal sends 8-bit controls too: U+009B, U+008F.
    std::string utf8 = seq;
    if (static_cast<unsigned char>(seq[0]) >= 0x80) {
      utf8 = std::string("\xc2") + seq;
    }
    for (const std::string& s : {seq, utf8}) {
      const unsigned char* u = reinterpret_cast<const unsigned char*>(s.data());
      int n = static_cast<int>(s.size());
      std::vector<unsigned char> exact(u, u + n);
      int codes[2] = {-1, -1};
      int count = -1;
      std::string where = c.terminal + " " + c.name + " " + ::testing::PrintToString(s);
      EXPECT_EQ(keyFromEscape(exact.data(), n, codes, &count), n) << where << ": used whole";
      for (int m = 1; m < n && !mouse; ++m) {
        EXPECT_EQ(keyFromEscape(exact.data(), m, codes, &count), 0) << where << ": waits at " << m;
      }
      keyFromEscape(exact.data(), n, codes, &count);
      std::vector<int> got(codes, codes + (count < 0 ? 0 : count));
      Meant meant = meantBy(c.name);
      meant.key = meanings[c.bytes].size() == 1 ? meant.key : -1;
      int keypad = keypadOf(seq);
      std::vector<int> want;
      int two[2];
      if (mouse) {
        want = {};
      } else if (keypad >= 0) {
        want = {keypad};
      } else if (meant.key >= 0 && keyCodes(meant.key, meant.modifiers, true, two)) {
        want = {two[0], two[1]};
      } else { // one key, of whatever kind: its two codes, or none
        EXPECT_TRUE(count == 0 || (count == 2 && (codes[0] == 0 || codes[0] == 224))) << where;
        want = got;
      }
      EXPECT_EQ(got, want) << where;
      // The key reader and the line editor take it whole too: a letter after it is itself.
      KeyRead kr = {};
      KeyStep step = {};
      std::vector<int> read;
      for (char ch : s + "x") {
        keyByte(&stty, &kr, static_cast<unsigned char>(ch), &step);
        read.insert(read.end(), step.codes, step.codes + step.count);
      }
      want.push_back('x');
      EXPECT_EQ(read, want) << where << ": key reader";
      LineEdit ed = {};
      LineStep ls = {};
      for (char ch : s) {
        lineByte(&stty, &ed, static_cast<unsigned char>(ch), &ls);
      }
      EXPECT_EQ(ls.end, keypad == '\r' ? lineEnded : lineGoesOn) << where << ": line editor";
      lineByte(&stty, &ed, 'x', &ls);
      std::string line(reinterpret_cast<const char*>(ed.text), static_cast<std::size_t>(ed.len));
      std::string typed = keypad > 0 ? std::string(1, static_cast<char>(keypad)) : "";
      EXPECT_EQ(line, keypad == '\r' ? "x" : typed + "x") << where << ": line editor";
      ++checked;
    }
  }
  EXPECT_GT(checked, 500) << "the entries hold fewer key sequences than ncurses ships";
}

} // namespace
