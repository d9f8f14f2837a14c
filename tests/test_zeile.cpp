// The line kept of an answer: what fits of its pieces, and nothing beyond the field.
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

} // namespace
