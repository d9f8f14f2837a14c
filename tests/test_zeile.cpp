// An answer's line: the byte-order mark of its file told from the first bytes, and the line
// kept: what fits of its pieces, and nothing beyond the field.
#include "zeile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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

// The byte-order mark of an answers file, told from its first bytes as they come.
struct MarkCase {
  const char* name;
  std::string bytes;
  TextMark mark; // once all the bytes are in
  int len;
};

void PrintTo(const MarkCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.bytes);
}

class Marks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(Marks, ToldFromTheFirstBytes) {
  const MarkCase& c = GetParam();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(c.bytes.data());
  int len = -1;
  EXPECT_EQ(textMark(s, static_cast<int>(c.bytes.size()), &len), c.mark);
  EXPECT_EQ(len, c.len);
  // A mark's shorter starts wait for more.
  for (int m = 1; c.mark != markNone && m < c.len; ++m) {
    EXPECT_EQ(textMark(s, m, &len), markMaybe) << "start of " << m;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Marks,
    ::testing::Values(MarkCase{"utf8", "\xef\xbb\xbf\r\n", markUtf8, 3},
                      MarkCase{"utf16le", std::string("\xff\xfe\r\0", 4), markUtf16le, 2},
                      MarkCase{"utf16be", std::string("\xfe\xff\0\r", 4), markUtf16be, 2},
                      MarkCase{"none", "J\x94rg", markNone, 0},
                      MarkCase{"empty_line_first", "\r\n", markNone, 0},
                      MarkCase{"utf8_broken_off", "\xef\xbbx", markNone, 0},
                      MarkCase{"utf8_start_only", "\xef\xbb", markMaybe, 0},
                      MarkCase{"cp850_letters_not_a_mark", "\xfe\xfe", markNone, 0}),
    [](const ::testing::TestParamInfo<MarkCase>& p) { return std::string(p.param.name); });

} // namespace
