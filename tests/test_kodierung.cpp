// The locale's codeset, and UTF-8 against the C library.
#include "kodierung.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <random>
#include <string>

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

} // namespace
