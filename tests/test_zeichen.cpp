// Code page 850, terminal key sequences, Windows command-line quoting, line keeping and the
// line editor.
#include "winparse.h"
#include "zeichen.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <iconv.h>
#include <random>
#include <string>
#include <vector>

namespace {

// glibc's own IBM850 tables are the independent reference.
TEST(Cp850, AgreesWithIconvBothWays) {
  iconv_t cd = iconv_open("UTF-32LE", "IBM850");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)); // NOLINT(performance-no-int-to-ptr): iconv's error
  for (int b = 0; b < 256; ++b) {
    char in[1] = {static_cast<char>(b)};
    unsigned char out[4] = {};
    char* ip = in;
    char* op = reinterpret_cast<char*>(out);
    std::size_t il = 1;
    std::size_t ol = 4;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << b;
    unsigned long u =
        out[0] | static_cast<unsigned long>(out[1]) << 8 | static_cast<unsigned long>(out[2]) << 16;
    EXPECT_EQ(unicodeFromCp850(static_cast<unsigned char>(b)), u) << "byte " << b;
    EXPECT_EQ(cp850FromUnicode(u), b) << "byte " << b;
  }
  iconv_close(cd);
}

TEST(Cp850, GermanLettersAndGaps) {
  EXPECT_EQ(cp850FromUnicode(0xE4), 0x84); // ä
  EXPECT_EQ(cp850FromUnicode(0xDF), 0xE1); // ß
  EXPECT_EQ(cp850FromUnicode(0x20AC), -1); // € is not in code page 850
  EXPECT_EQ(cp850FromUnicode(0x4E2D), -1);
}

struct KeyCase {
  const char* seq;
  std::vector<int> codes;
};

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
        KeyCase{"\x1b[A", {224, 72}}, KeyCase{"\x1b[D", {224, 75}}, KeyCase{"\x1b[C", {224, 77}},
        KeyCase{"\x1b[B", {224, 80}}, KeyCase{"\x1bOA", {224, 72}}, KeyCase{"\x1b[H", {224, 71}},
        KeyCase{"\x1b[F", {224, 79}}, KeyCase{"\x1b[1~", {224, 71}}, KeyCase{"\x1b[4~", {224, 79}},
        KeyCase{"\x1b[5~", {224, 73}}, KeyCase{"\x1b[6~", {224, 81}}, KeyCase{"\x1b[2~", {224, 82}},
        KeyCase{"\x1b[3~", {224, 83}}, KeyCase{"\x1bOP", {0, 59}}, KeyCase{"\x1bOS", {0, 62}},
        KeyCase{"\x1b[11~", {0, 59}}, KeyCase{"\x1b[15~", {0, 63}}, KeyCase{"\x1b[17~", {0, 64}},
        KeyCase{"\x1b[21~", {0, 68}}, KeyCase{"\x1b[23~", {224, 133}},
        KeyCase{"\x1b[24~", {224, 134}}, KeyCase{"\x1b[[A", {0, 59}}, KeyCase{"\x1b[[E", {0, 63}},
        KeyCase{"\x1b[1;5A", {224, 141}}, KeyCase{"\x1b[1;5D", {224, 115}},
        KeyCase{"\x1b[1;3A", {0, 152}}, KeyCase{"\x1b[1;2A", {224, 72}},
        KeyCase{"\x1b[3;5~", {224, 147}}, KeyCase{"\x1b[1;2P", {0, 84}},
        KeyCase{"\x1b[15;5~", {0, 98}}, KeyCase{"\x1b[Z", {0, 15}}, KeyCase{"\x1b[99~", {}},
        KeyCase{"\x1b[200~", {}}),
    [](const ::testing::TestParamInfo<KeyCase>& p) { return std::to_string(p.index); });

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

struct QuoteCase {
  const char* arg;
  const char* quoted;
};

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, Table) {
  char out[256] = "";
  ASSERT_TRUE(quoteArg(GetParam().arg, out, sizeof out));
  EXPECT_STREQ(out, GetParam().quoted);
  EXPECT_EQ(parseWindows(out), std::vector<std::string>{GetParam().arg});
}

INSTANTIATE_TEST_SUITE_P(
    Args, Quote,
    ::testing::Values(QuoteCase{"use", "use"}, QuoteCase{"", "\"\""}, QuoteCase{"a b", "\"a b\""},
                      QuoteCase{"a\"b", "\"a\\\"b\""}, QuoteCase{"a\\b", "a\\b"},
                      QuoteCase{"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
                      QuoteCase{"trail\\ ", "\"trail\\ \""}, QuoteCase{"x y\\", "\"x y\\\\\""},
                      QuoteCase{"\\\\srv\\share", "\\\\srv\\share"},
                      QuoteCase{"/pass:p w\\", "/pass:\"p w\\\\\""}, QuoteCase{"/pass:", "/pass:"},
                      QuoteCase{"/pass:a\\b", "/pass:a\\b"},
                      QuoteCase{"/user:d\\\"x\"", "/user:\"d\\\\\\\"x\\\"\""},
                      QuoteCase{"/add:a b", "/add:\"a b\""}, QuoteCase{"/:x y", "\"/:x y\""},
                      QuoteCase{"/1:x y", "\"/1:x y\""}, QuoteCase{"K:", "K:"},
                      QuoteCase{" :", "\" :\""}, QuoteCase{"tab\there", "\"tab\there\""},
                      QuoteCase{"%PATH%&|<>^", "%PATH%&|<>^"}),
    [](const ::testing::TestParamInfo<QuoteCase>& p) { return std::to_string(p.index); });

TEST(Quote, RandomArgumentsRoundTrip) {
  std::mt19937 rng(2026);
  const char alphabet[] = "ab \t\"\\\\\\:/%^&\x84\xe1";
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> args(rng() % 4 + 1);
    char line[1024] = "";
    for (auto& a : args) {
      const char* const starts[] = {"", "/pass:", "/user:", "/a:"};
      a = starts[rng() % 4];
      int len = static_cast<int>(rng() % 12);
      for (int k = 0; k < len; ++k) {
        a += alphabet[rng() % (sizeof alphabet - 1)];
      }
      ASSERT_TRUE(quoteArg(a.c_str(), line, sizeof line));
    }
    ASSERT_EQ(parseWindows(line), args) << line;
  }
}

struct LocaleCase {
  const char* name;
  bool utf8;
};

class Codeset : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(Codeset, Table) {
  EXPECT_EQ(codesetIsUtf8(GetParam().name), GetParam().utf8) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Locales, Codeset,
    ::testing::Values(LocaleCase{"C.UTF-8", true}, LocaleCase{"de_DE.utf8", true},
                      LocaleCase{"de_DE.UTF-8@euro", true}, LocaleCase{"en_US.Utf-8", true},
                      LocaleCase{"de_DE.U-T-F-8", true}, LocaleCase{"C", false},
                      LocaleCase{"POSIX", false}, LocaleCase{"de_DE", false},
                      LocaleCase{"de_DE@euro", false}, LocaleCase{"de_DE.ISO-8859-1", false},
                      LocaleCase{"de_DE.UTF-16", false}, LocaleCase{"de_DE.utf8x", false},
                      LocaleCase{"de_DE.", false}, LocaleCase{".utf8", true},
                      // A long codeset that merely begins like UTF-8 is not cut down to it.
                      LocaleCase{"x.utf8utf8utf8utf8utf8", false},
                      LocaleCase{"x.------------------utf8", true}),
    [](const ::testing::TestParamInfo<LocaleCase>& p) { return std::to_string(p.index); });

TEST(Quote, RefusesWhatDoesNotFit) {
  char out[8] = "";
  EXPECT_FALSE(quoteArg("abcdefgh", out, sizeof out));
  EXPECT_LT(std::strlen(out), sizeof out);
}

} // namespace

namespace {

// glibc's UTF-8 decoder is the reference for every one- to four-byte start.
TEST(Utf8, DecodesLikeTheCLibrary) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  std::mt19937 rng(7);
  for (int round = 0; round < 200000; ++round) {
    unsigned char s[4];
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      s[i] = static_cast<unsigned char>(rng() % 3 == 0 ? 0x80 + rng() % 64 : rng() % 256);
    }
    unsigned long cp = 0;
    int got = utf8Decode(s, n, &cp);
    wchar_t wc = 0;
    std::mbstate_t state = {};
    std::size_t want =
        std::mbrtowc(&wc, reinterpret_cast<const char*>(s), static_cast<std::size_t>(n), &state);
    if (want == static_cast<std::size_t>(-1)) {
      ASSERT_EQ(got, -1) << round;
    } else if (want == static_cast<std::size_t>(-2)) {
      // Incomplete for the C library: we wait too, or reject a start that no completion can
      // make valid (the C library finds that out one byte later).
      ASSERT_TRUE(got == 0 || got == -1) << round;
    } else if (static_cast<unsigned long>(wc) > 0x10FFFF) {
      ASSERT_EQ(got, -1) << round; // the C library goes on past Unicode's last code point
    } else {
      ASSERT_EQ(got, want == 0 ? 1 : static_cast<int>(want)) << round;
      ASSERT_EQ(cp, static_cast<unsigned long>(wc)) << round;
    }
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(Utf8, EncodesWhatItDecodes) {
  for (unsigned long cp :
       {0x41ul, 0xE4ul, 0x7FFul, 0x800ul, 0x2591ul, 0xFFFDul, 0x10000ul, 0x10FFFFul}) {
    char out[4];
    int n = utf8Encode(cp, out);
    unsigned long back = 0;
    EXPECT_EQ(utf8Decode(reinterpret_cast<const unsigned char*>(out), n, &back), n);
    EXPECT_EQ(back, cp);
  }
}

} // namespace

namespace {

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
        EditCase{"lone_escape_before_a_key", "\x1bx\r", "\x1bx", "^[x\n", lineEnded, stty},
        EditCase{"lone_escape_after_a_pause",
                 "\x1b\xff"
                 "a\r",
                 "\x1b"
                 "a",
                 "^[a\n", lineEnded, stty},
        EditCase{"escape_then_erase", "a\x1b\x7f\r", "a", "a^[" + rub + rub + "\n", lineEnded,
                 stty},
        EditCase{"escape_then_enter", "\x1b\r", "\x1b", "^[\n", lineEnded, stty},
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

struct KeepCase {
  const char* name;
  int size;
  std::vector<std::string> pieces;
  std::string kept;
};

void PrintTo(const KeepCase& c, std::ostream* os) {
  *os << c.name;
}

class Keep : public ::testing::TestWithParam<KeepCase> {};

TEST_P(Keep, WhatFitsAndNoMore) {
  const KeepCase& c = GetParam();
  std::vector<char> field(static_cast<std::size_t>(c.size) + 8, '#'); // '#': beyond the field
  int len = 0;
  for (const std::string& p : c.pieces) {
    keepLine(field.data(), c.size, &len, p.data(), static_cast<int>(p.size()));
  }
  EXPECT_EQ(len, static_cast<int>(c.kept.size()));
  EXPECT_EQ(std::string(field.data()), c.kept);
  for (std::size_t i = static_cast<std::size_t>(c.size); i < field.size(); ++i) {
    EXPECT_EQ(field[i], '#') << "written beyond the field at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, Keep,
    ::testing::Values(KeepCase{"fits", 30, {"vup-olm"}, "vup-olm"},
                      KeepCase{"exactly_full", 4, {"abc"}, "abc"},
                      KeepCase{"overlong_cut", 4, {"abcdef"}, "abc"},
                      KeepCase{"pieces_joined", 8, {"ab", "cd", "ef"}, "abcdef"},
                      KeepCase{"pieces_after_full_dropped", 4, {"ab", "cd", "ef"}, "abc"},
                      KeepCase{"empty_piece", 4, {""}, ""},
                      KeepCase{"size_one_keeps_nothing", 1, {"a", "b"}, ""},
                      KeepCase{"drive_letter", 2, {"K:"}, "K"}),
    [](const ::testing::TestParamInfo<KeepCase>& p) { return std::string(p.param.name); });

} // namespace
