// An answer's line: the byte-order mark of its file told from the first bytes, the line kept
// (what fits of its pieces, and nothing beyond the field), and the lines of answers from a file
// or a pipe.
#include "zeile.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// A file's bytes as the answers rule reads them: each line's units, then "\n" for its end;
// a unit beyond a byte as <hex>. What follows the input's end is not read.
std::string answersOf(const std::string& bytes) {
  AnswerReader r = {};
  std::string got;
  std::size_t at = 0;
  for (;;) {
    int u = answerNext(&r);
    if (u == answerNeed) {
      answerByte(&r, at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : -1);
      ++at;
    } else if (u == answerEnded) {
      return got;
    } else if (u == answerLineEnd) {
      got += "\n";
    } else if (u < 256) {
      got += static_cast<char>(u);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "<%04x>", static_cast<unsigned>(u));
      got += hex;
    }
  }
}

struct AnswersCase {
  const char* name;
  std::string bytes;
  std::string lines;
};

void PrintTo(const AnswersCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.bytes);
}

class Answers : public ::testing::TestWithParam<AnswersCase> {};

TEST_P(Answers, OneRuleForFilesAndPipes) {
  EXPECT_EQ(answersOf(GetParam().bytes), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Answers,
    ::testing::Values(
        AnswersCase{"cr", "a\rb\r", "a\nb\n"}, AnswersCase{"lf", "a\nb\n", "a\nb\n"},
        AnswersCase{"cr_lf", "a\r\nb\r\n", "a\nb\n"},
        AnswersCase{"lf_cr_two_lines", "a\n\rb", "a\n\nb"},
        AnswersCase{"empty_lines", "\r\n\r\n\n", "\n\n\n"},
        // Written twice in text mode: every CR right before the LF is dropped.
        AnswersCase{"cr_cr_lf", "\r\r\n", "\n"},
        AnswersCase{"many_crs_before_lf", "a\r\r\r\nb\r\r\n", "a\nb\n"},
        // Old Mac files: a CR followed by anything else ends a line, each one.
        AnswersCase{"two_crs_then_a_letter", "a\r\rb", "a\n\nb"},
        AnswersCase{"crs_at_the_end", "a\r\r", "a\n\n"},
        AnswersCase{"last_line_without_end", "a\nb", "a\nb"},
        // Ctrl+Z ends the input, mid-line too; the CRs before it still end their lines.
        AnswersCase{"ctrl_z_mid_line",
                    "ab\x1a"
                    "cd\n",
                    "ab"},
        AnswersCase{"ctrl_z_after_crs", "a\r\r\x1a\n", "a\n\n"},
        AnswersCase{"nul_dropped", std::string("a\0b\n", 4), "ab\n"},
        AnswersCase{"cr_nul_lf_one_end", std::string("a\r\0\nb", 5), "a\nb"},
        AnswersCase{"utf8_mark_taken_away",
                    "\xef\xbb\xbf"
                    "a\n",
                    "a\n"},
        AnswersCase{"utf8_mark_broken_off_kept", "\xef\xbbx\n", "\xef\xbbx\n"},
        AnswersCase{"utf16le",
                    std::string("\xff\xfe"
                                "a\0\r\0\n\0\xe4\0",
                                10),
                    "a\n\xe4"},
        AnswersCase{"utf16be", std::string("\xfe\xff\0a\0\r\0\r\0\n", 10), "a\n"},
        // Only the unit 0x001A is Ctrl+Z, not a unit that holds the byte 0x1A (К, U+041A).
        AnswersCase{"utf16_unit_holding_1a", std::string("\xff\xfe\x1a\x04\n\0", 6), "<041a>\n"},
        AnswersCase{"utf16_ctrl_z",
                    std::string("\xff\xfe"
                                "a\0\x1a\0"
                                "b\0",
                                8),
                    "a"},
        AnswersCase{"utf16_odd_byte_at_the_end",
                    std::string("\xff\xfe"
                                "a\0b",
                                5),
                    "a"},
        AnswersCase{"empty_file", "", ""}),
    [](const ::testing::TestParamInfo<AnswersCase>& p) { return std::string(p.param.name); });

// A line's end is handed out at its first CR: a pipe's writer that waits for the next prompt
// before it writes more is read on.
TEST(Answers, LineEndsAtItsCrWithoutWaitingForMore) {
  AnswerReader r = {};
  ASSERT_EQ(answerNext(&r), answerNeed);
  answerByte(&r, 'a');
  EXPECT_EQ(answerNext(&r), 'a');
  ASSERT_EQ(answerNext(&r), answerNeed);
  answerByte(&r, '\r');
  EXPECT_EQ(answerNext(&r), answerLineEnd);
  EXPECT_EQ(answerNext(&r), answerNeed);
}

// The encoding of an answer's line, one rule for both seams. The bytes lie in a buffer of their
// exact length, so a read beyond them is seen (AddressSanitizer).
struct EncodingCase {
  const char* name;
  std::string bytes;
  bool cut;
  TextMark mark;
  bool utf8;
  int kept;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.bytes) << (c.cut ? " cut" : "");
}

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, DecidedOnTheBytesKept) {
  const EncodingCase& c = GetParam();
  std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.end());
  int n = static_cast<int>(exact.size());
  EXPECT_EQ(answerIsUtf8(exact.data(), &n, c.cut, c.mark), c.utf8);
  EXPECT_EQ(n, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Encoding,
    ::testing::Values(
        EncodingCase{"utf8", "J\xc3\xb6rg", false, markNone, true, 5},
        EncodingCase{"cp850", "J\x94rg", false, markNone, false, 4},
        EncodingCase{"ascii_is_the_code_page", "Joerg", false, markNone, false, 5},
        EncodingCase{"ascii_after_utf8_mark", "Joerg", false, markUtf8, true, 5},
        // Cut at the room inside a character: the rest is beyond the field, the line UTF-8.
        EncodingCase{"cut_inside_a_character", "J\xc3\xb6x\xc3", true, markNone, true, 4},
        EncodingCase{"cut_inside_a_three_byte_one", "\xc3\xb6\xe2\x82", true, markNone, true, 2},
        // The same bytes as a whole line end in a lone lead byte: not UTF-8.
        EncodingCase{"lone_lead_byte_at_the_end", "J\xc3\xb6x\xc3", false, markNone, false, 5},
        EncodingCase{"cut_after_a_whole_one", "J\xc3\xb6", true, markNone, true, 3},
        EncodingCase{"cut_cp850_kept", "J\x94", true, markNone, false, 2},
        EncodingCase{"cut_lead_alone", "\xc3", true, markNone, false, 0}),
    [](const ::testing::TestParamInfo<EncodingCase>& p) { return std::string(p.param.name); });

} // namespace
