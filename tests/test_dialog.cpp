// The dialogue's own logic against a scripted console.
#include "fake-konsole.h"
#include "laufwerke.h"
#include "netzlaufwerk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>

int netzlaufwerkMain(); // main of the program, renamed for this test

namespace {

std::string codes(std::initializer_list<int> list) {
  std::string s;
  for (int c : list) {
    s += static_cast<char>(c);
  }
  return s;
}

struct PwCase {
  const char* name;
  std::string keys;
  int size;
  std::string stored;
  std::string console;
};

// A failing row prints as its name, not as the bytes of the struct.
void PrintTo(const PwCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string bell = "\a";
const std::string erase = "\b \b";
const std::string up = codes({224, 72});

class Getpw : public ::testing::TestWithParam<PwCase> {};

TEST_P(Getpw, StoresEchoesAndRings) {
  const PwCase& c = GetParam();
  fake::reset();
  fake::keys = c.keys + "\r";
  char field[64 + 8];
  std::memset(field, 'G', sizeof field);
  int n = getpw(field, c.size);
  EXPECT_FALSE(fake::keysRanOut);
  EXPECT_EQ(n, static_cast<int>(c.stored.size()));
  EXPECT_EQ(std::string(field), c.stored);
  EXPECT_EQ(fake::console, c.console);
  for (std::size_t i = static_cast<std::size_t>(c.size); i < sizeof field; ++i) {
    ASSERT_EQ(field[i], 'G') << "written past the field at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Getpw,
    ::testing::Values(PwCase{"enter_first", "", 40, "", ""},
                      PwCase{"edit", "ab\bc", 40, "ac", "**" + erase + "*"},
                      PwCase{"backspace_empty", "\b\bx", 40, "x", bell + bell + "*"},
                      PwCase{"blank_tilde", " ~", 40, " ~", "**"},
                      PwCase{"refused_controls", codes({9, 10, 27, 127, 0, 3}) + "a", 40, "a",
                             std::string(6, '\a') + "*"},
                      PwCase{"german_letters", codes({0x81, 0x84, 0x8E, 0x94, 0x99, 0x9A, 0xE1}),
                             40, codes({0x81, 0x84, 0x8E, 0x94, 0x99, 0x9A, 0xE1}), "*******"},
                      PwCase{"other_high_codes", codes({224, 248, 0x82, 0xFF}), 40, "",
                             bell + bell + bell + bell},
                      PwCase{"arrow_adds_letter", up, 40, "H", bell + "*"},
                      PwCase{"limit", std::string(41, 'x'), 40, std::string(39, 'x'),
                             std::string(39, '*') + bell + bell},
                      PwCase{"backspace_at_limit", std::string(39, 'x') + "\byz", 40,
                             std::string(38, 'x') + "y", std::string(39, '*') + erase + "*" + bell},
                      PwCase{"arrow_when_full", std::string(39, 'x') + up, 40, std::string(39, 'x'),
                             std::string(39, '*') + bell + bell},
                      PwCase{"size_one", "ab", 1, "", bell + bell}),
    [](const ::testing::TestParamInfo<PwCase>& p) { return p.param.name; });

TEST(GetpwCodes, AcceptsExactlyPrintableAsciiAndTheSevenLetters) {
  const int seven[] = {0x81, 0x84, 0x8E, 0x94, 0x99, 0x9A, 0xE1};
  for (int code = 0; code < 256; ++code) {
    if (code == 8 || code == 13) {
      continue;
    }
    fake::reset();
    fake::keys = codes({code, 13});
    char field[40];
    int n = getpw(field, sizeof field);
    bool want = (code < 128 && std::isprint(code)) ||
                std::find(std::begin(seven), std::end(seven), code) != std::end(seven);
    EXPECT_EQ(n, want ? 1 : 0) << "code " << code;
    EXPECT_EQ(fake::console, want ? "*" : "\a") << "code " << code;
  }
}

struct SurveyCase {
  const char* name;
  std::string script;
  std::string free;
};

void PrintTo(const SurveyCase& c, std::ostream* os) {
  *os << c.name;
}

class Survey : public ::testing::TestWithParam<SurveyCase> {};

std::string shown(const std::string& free) {
  std::string s = "Du kannst die folgenden Laufwerksbuchstaben nutzen: \n";
  for (char c : free) {
    s += c;
    s += ' ';
  }
  return s;
}

TEST_P(Survey, ListsTheLettersNotNamed) {
  fake::reset();
  fake::script = GetParam().script;
  gibLwBstAusVB();
  EXPECT_EQ(fake::events, "popen cscript netzlaufwerk.vbs //Nologo;");
  EXPECT_EQ(fake::out, shown(GetParam().free));
}

const std::string all = "IJKLMNOPQRSTUVWXYZ";

std::string without(std::string letters, const std::string& used) {
  for (char c : used) {
    letters.erase(std::remove(letters.begin(), letters.end(), c), letters.end());
  }
  return letters;
}

std::string many(const std::string& each, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    s += each;
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Output, Survey,
    ::testing::Values(
        SurveyCase{"nothing", "", all}, SurveyCase{"empty_lines", "\n\n\n", all},
        SurveyCase{"three_drives", "C:\nK:\nZ:\n", without(all, "KZ")},
        SurveyCase{"every_letter",
                   "I:\nJ:\nK:\nL:\nM:\nN:\nO:\nP:\nQ:\nR:\nS:\nT:\nU:\nV:\nW:\nX:\n"
                   "Y:\nZ:\n",
                   ""},
        SurveyCase{"lower_case", "z:\n", all}, SurveyCase{"path", "C:\\Windows\n", all},
        SurveyCase{"single_letter_line", "Z\n", without(all, "Z")},
        SurveyCase{"single_letter_last_without_lf", "K:\nZ", without(all, "K")},
        SurveyCase{"blank_before_colon", "Z :\n", all},
        SurveyCase{"blank_after_colon", "Z: \n", without(all, "Z")},
        SurveyCase{"colon_runs", "::K::\n", without(all, "K")},
        SurveyCase{"two_fields", "K:L\n", without(all, "KL")}, SurveyCase{"no_colon", "KL\n", all},
        SurveyCase{"twice", "M:\nM:\n", without(all, "M")},
        SurveyCase{"line_of_80", "J:" + std::string(77, 'x') + "L\n", without(all, "JL")},
        SurveyCase{"line_of_80_colon_last", "J:" + std::string(77, 'x') + ":\n", without(all, "J")},
        SurveyCase{"line_of_79", "J:" + std::string(77, 'x') + "\nK:\n", without(all, "JK")},
        SurveyCase{"nineteen_fields", many("a:", 18) + "Z:\n", without(all, "Z")},
        // Any number of fields takes effect: the twentieth and later too.
        SurveyCase{"twenty_fields", many("a:", 19) + "Z:\n", without(all, "Z")},
        // Every byte but NUL, colon and line feed as a field: I to Z come after the 72nd.
        SurveyCase{"every_byte",
                   [] {
                     std::string s;
                     for (int c = 1; c < 256; ++c) {
                       s += c == ':' || c == '\n' ? 'a' : static_cast<char>(c);
                       s += ':';
                     }
                     return s + "\n";
                   }(),
                   ""},
        SurveyCase{"flood", many("Q:R:S:\n", 20000), without(all, "QRS")},
        SurveyCase{"megabyte_line", std::string(1 << 20, 'x') + "\nK:\n", without(all, "K")},
        SurveyCase{"nul_bytes", std::string("K:\0L:\n", 6) + "M:\n", without(all, "KM")},
        SurveyCase{"high_bytes", "\x84:\xff:N:\n", without(all, "N")}),
    [](const ::testing::TestParamInfo<SurveyCase>& p) { return p.param.name; });

TEST(Survey, CommandProcessorMissingListsAll) {
  fake::reset();
  fake::pipeFails = true;
  gibLwBstAusVB();
  EXPECT_EQ(fake::out, shown(all));
}

TEST(Choppy, CutsAtFirstLineFeedOnly) {
  char a[] = "K:\nrest\n";
  choppy(a);
  EXPECT_STREQ(a, "K:");
  char b[] = "no line feed";
  choppy(b);
  EXPECT_STREQ(b, "no line feed");
}

TEST(Calls, CredentialAndMapping) {
  char cred[3][argLen];
  credentialCall(cred, "max \"m\"", "p w\\");
  EXPECT_STREQ(cred[0], "/add:dateiserver.example.org");
  EXPECT_STREQ(cred[1], "/user:konten.example.org\\max \"m\"");
  EXPECT_STREQ(cred[2], "/pass:p w\\");
  char map[4][argLen];
  mappingCall(map, "k", "");
  EXPECT_STREQ(map[0], "use");
  EXPECT_STREQ(map[1], "k:");
  EXPECT_STREQ(map[2], "\\\\dateiserver.example.org\\team-olm");
  EXPECT_STREQ(map[3], "/PERSISTENT:YES");
  mappingCall(map, "", "vup-olm");
  EXPECT_STREQ(map[1], ":");
  EXPECT_STREQ(map[2], "\\\\dateiserver.example.org\\vup-olm");
}

TEST(Calls, LongestAnswersFit) {
  char cred[3][argLen];
  std::string user(255, 'u');
  credentialCall(cred, user.c_str(), std::string(39, 'p').c_str());
  EXPECT_EQ(std::string(cred[1]), "/user:konten.example.org\\" + user);
}

TEST(Dialogue, RefusalRunsNothing) {
  for (int key : {int{'n'}, int{'N'}, int{'Y'}, 13, 27, 0, 224}) {
    fake::reset();
    fake::keys = codes({key, 72});
    EXPECT_EQ(netzlaufwerkMain(), 0);
    EXPECT_EQ(fake::events, "sleep;");
    EXPECT_TRUE(fake::runs.empty());
    EXPECT_EQ(fake::keys, "H") << "the second code must stay unread";
  }
}

TEST(Dialogue, OrderAndCalls) {
  fake::reset();
  fake::keys = "Jgeheim\r";
  fake::lines = {"", "mmuster", "L", "bye"};
  fake::script = "K:\n";
  EXPECT_EQ(netzlaufwerkMain(), 0);
  EXPECT_EQ(fake::events, "sleep;gets;gets;popen cscript netzlaufwerk.vbs //Nologo;gets;"
                          "run cmdkey;run net;gets;");
  ASSERT_EQ(fake::runs.size(), 2u);
  EXPECT_EQ(fake::runs[0],
            (std::vector<std::string>{"cmdkey", "/add:dateiserver.example.org",
                                      "/user:konten.example.org\\mmuster", "/pass:geheim"}));
  EXPECT_EQ(fake::runs[1],
            (std::vector<std::string>{"net", "use", "L:", "\\\\dateiserver.example.org\\team-olm",
                                      "/PERSISTENT:YES"}));
  const std::string tail = "Passwort:Du kannst die folgenden Laufwerksbuchstaben nutzen: \nI J L ";
  EXPECT_NE(fake::out.find(tail), std::string::npos);
  EXPECT_EQ(fake::console, "******");
}

} // namespace
