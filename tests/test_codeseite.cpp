// Code page 850 against glibc's tables, and the German letters.
#include "codeseite.h"

#include <gtest/gtest.h>

#include <iconv.h>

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

} // namespace
