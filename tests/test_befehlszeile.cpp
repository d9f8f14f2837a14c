// The Windows command-line quoting, held against the C runtime's parser.
#include "befehlszeile.h"
#include "winparse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct QuoteCase {
  const char* name;
  const char* arg;
  const char* quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(std::string(c.arg)) << " as "
      << ::testing::PrintToString(std::string(c.quoted));
}

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, Table) {
  char out[256] = "";
  ASSERT_TRUE(quoteArg(GetParam().arg, out, sizeof out));
  EXPECT_STREQ(out, GetParam().quoted);
  EXPECT_EQ(parseWindows(out), std::vector<std::string>{GetParam().arg});
}

INSTANTIATE_TEST_SUITE_P(
    Args, Quote,
    ::testing::Values(
        QuoteCase{"plain", "use", "use"}, QuoteCase{"empty", "", "\"\""},
        QuoteCase{"blank", "a b", "\"a b\""}, QuoteCase{"quote", "a\"b", "\"a\\\"b\""},
        QuoteCase{"backslash_alone", "a\\b", "a\\b"},
        QuoteCase{"backslashes_before_quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        QuoteCase{"trailing_backslash_and_blank", "trail\\ ", "\"trail\\ \""},
        QuoteCase{"trailing_backslash_quoted", "x y\\", "\"x y\\\\\""},
        QuoteCase{"share_path", "\\\\srv\\share", "\\\\srv\\share"},
        QuoteCase{"switch_value_quoted", "/pass:p w\\", "/pass:\"p w\\\\\""},
        QuoteCase{"switch_empty_value", "/pass:", "/pass:"},
        QuoteCase{"switch_backslash_plain", "/pass:a\\b", "/pass:a\\b"},
        QuoteCase{"switch_quotes_and_backslashes", "/user:d\\\"x\"", "/user:\"d\\\\\\\"x\\\"\""},
        QuoteCase{"switch_add_blank", "/add:a b", "/add:\"a b\""},
        QuoteCase{"slash_colon_no_switch", "/:x y", "\"/:x y\""},
        QuoteCase{"digit_name_no_switch", "/1:x y", "\"/1:x y\""}, QuoteCase{"drive", "K:", "K:"},
        QuoteCase{"blank_colon", " :", "\" :\""}, QuoteCase{"tab", "tab\there", "\"tab\there\""},
        QuoteCase{"shell_characters_plain", "%PATH%&|<>^", "%PATH%&|<>^"}),
    [](const ::testing::TestParamInfo<QuoteCase>& p) { return std::string(p.param.name); });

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

TEST(Quote, RefusesWhatDoesNotFit) {
  char out[8] = "";
  EXPECT_FALSE(quoteArg("abcdefgh", out, sizeof out));
  EXPECT_LT(std::strlen(out), sizeof out);
}

} // namespace
