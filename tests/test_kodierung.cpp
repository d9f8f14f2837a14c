// The locale's codeset, and UTF-8 against the C library; whether a line is UTF-8, and a letter
// and its combining mark as one character.
#include "kodierung.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

namespace {

struct LocaleCase {
  const char* row;
  const char* name;
  bool utf8;
};

void PrintTo(const LocaleCase& c, std::ostream* os) {
  *os << c.row << ": " << c.name;
}

class Codeset : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(Codeset, Table) {
  EXPECT_EQ(codesetIsUtf8(GetParam().name), GetParam().utf8) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Locales, Codeset,
    ::testing::Values(
        LocaleCase{"c_utf8", "C.UTF-8", true}, LocaleCase{"utf8_lower", "de_DE.utf8", true},
        LocaleCase{"utf8_with_modifier", "de_DE.UTF-8@euro", true},
        LocaleCase{"utf8_mixed_case", "en_US.Utf-8", true},
        LocaleCase{"utf8_many_dashes", "de_DE.U-T-F-8", true}, LocaleCase{"c", "C", false},
        LocaleCase{"posix", "POSIX", false}, LocaleCase{"no_codeset", "de_DE", false},
        LocaleCase{"modifier_no_codeset", "de_DE@euro", false},
        LocaleCase{"latin1", "de_DE.ISO-8859-1", false}, LocaleCase{"utf16", "de_DE.UTF-16", false},
        LocaleCase{"utf8x", "de_DE.utf8x", false}, LocaleCase{"empty_codeset", "de_DE.", false},
        LocaleCase{"codeset_only", ".utf8", true},
        // A long codeset that merely begins like UTF-8 is not cut down to it.
        LocaleCase{"long_codeset_not_cut", "x.utf8utf8utf8utf8utf8", false},
        LocaleCase{"dashes_then_utf8", "x.------------------utf8", true}),
    [](const ::testing::TestParamInfo<LocaleCase>& p) { return std::string(p.param.row); });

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

struct LineCase {
  const char* name;
  std::string bytes;
  bool utf8;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.bytes);
}

class Utf8Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Utf8Lines, ValidAndBeyondAscii) {
  const LineCase& c = GetParam();
  std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end()); // a read beyond is seen
  EXPECT_EQ(lineIsUtf8(exact.data(), static_cast<int>(exact.size())), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Utf8Lines,
    ::testing::Values(LineCase{"umlaut", "J\xc3\xb6rg", true},
                      LineCase{"ascii_alone_is_the_code_page", "Joerg", false},
                      LineCase{"empty", "", false}, LineCase{"cp850_o_umlaut", "J\x94rg", false},
                      LineCase{"cp850_sharp_s_after_utf8", "\xc3\xb6\xe1", false},
                      LineCase{"cp850_box_letters_that_look_like_utf8_start", "\xc3\x84x\xc3",
                               false},
                      LineCase{"overlong", "\xc0\xaf", false},
                      LineCase{"four_bytes", "\xf0\x9f\x98\x80", true}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

struct WholeCase {
  const char* name;
  std::string bytes;
  int whole;
};

void PrintTo(const WholeCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.bytes);
}

class Utf8Whole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(Utf8Whole, CharacterCutOffAtTheEndLeftOut) {
  const WholeCase& c = GetParam();
  std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end()); // a read beyond is seen
  EXPECT_EQ(utf8Whole(exact.data(), static_cast<int>(exact.size())), c.whole);
}

INSTANTIATE_TEST_SUITE_P(
    Cut, Utf8Whole,
    ::testing::Values(WholeCase{"two_bytes_cut", "J\xc3", 1},
                      WholeCase{"three_bytes_cut_after_two", "a\xe2\x82", 1},
                      WholeCase{"four_bytes_cut_after_three", "a\xf0\x9f\x98", 1},
                      WholeCase{"whole_at_the_end", "J\xc3\xb6", 3},
                      WholeCase{"cp850_letter", "J\x94", 2}, WholeCase{"no_lead", "a\xff", 2},
                      WholeCase{"empty", "", 0}),
    [](const ::testing::TestParamInfo<WholeCase>& p) { return std::string(p.param.name); });

struct ComposeCase {
  const char* name;
  unsigned long letter;
  unsigned long mark;
  unsigned long made;
};

void PrintTo(const ComposeCase& c, std::ostream* os) {
  *os << c.name;
}

class Compose : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(Compose, LetterAndMark) {
  const ComposeCase& c = GetParam();
  EXPECT_EQ(composed(c.letter, c.mark), c.made);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, Compose,
    ::testing::Values(
        ComposeCase{"u_diaeresis", 'u', 0x308, 0xFC}, ComposeCase{"A_diaeresis", 'A', 0x308, 0xC4},
        ComposeCase{"O_diaeresis", 'O', 0x308, 0xD6}, ComposeCase{"y_diaeresis", 'y', 0x308, 0xFF},
        ComposeCase{"e_acute", 'e', 0x301, 0xE9}, ComposeCase{"n_tilde", 'n', 0x303, 0xF1},
        ComposeCase{"c_cedilla", 'c', 0x327, 0xE7}, ComposeCase{"a_ring", 'a', 0x30A, 0xE5},
        // No Latin-1 letter: nothing composed.
        ComposeCase{"Y_diaeresis_beyond_latin1", 'Y', 0x308, 0},
        ComposeCase{"a_with_a_letter", 'a', 'b', 0},
        ComposeCase{"a_with_a_mark_it_has_not", 'a', 0x327, 0},
        ComposeCase{"x_takes_no_mark", 'x', 0x308, 0},
        ComposeCase{"umlaut_takes_no_second_mark", 0xFC, 0x301, 0},
        ComposeCase{"nul_takes_none", 0, 0x308, 0}),
    [](const ::testing::TestParamInfo<ComposeCase>& p) { return std::string(p.param.name); });

// A letter is held for a mark only where one may follow: never the confirmation's J.
TEST(Compose, WhichLettersTakeAMark) {
  for (unsigned long c : {0x61ul, 0x55ul, 0x79ul, 0x6Eul, 0x43ul}) { // a U y n C
    EXPECT_TRUE(takesMark(c)) << c;
  }
  for (unsigned long c :
       {0x6Aul, 0x4Aul, 0x78ul, 0x31ul, 0x20ul, 0xFCul, 0x308ul}) { // j J x 1 blank ü mark
    EXPECT_FALSE(takesMark(c)) << c;
  }
}

// A line's letters and marks made one, in place, as the Windows seam reads a line.
TEST(Compose, MarksOfALine) {
  const struct {
    std::wstring units, made;
  } rows[] = {
      {L"Ju\u0308rgen-Ma\u0308", L"J\u00fcrgen-M\u00e4"}, // pasted from macOS or a PDF
      {L"Jo\u0308\u0308rg", L"J\u00f6\u0308rg"},          // one mark taken, the second kept
      {L"\u0308a", L"\u0308a"},                           // a mark before any letter stays
      {L"x\u0308", L"x\u0308"},                           // no letter of Latin-1 it makes
      {L"Ju", L"Ju"}, // a letter that takes a mark last: nothing beyond it is read
      {L"", L""},
  };
  for (const auto& r : rows) {
    std::vector<wchar_t> exact(r.units.begin(), r.units.end()); // a read beyond is seen
    int n = composeMarks(exact.data(), static_cast<int>(exact.size()));
    EXPECT_EQ(std::wstring(exact.data(), static_cast<std::size_t>(n)), r.made)
        << ::testing::PrintToString(r.units);
  }
}

} // namespace
