/*
 * Pins down the byte-level text helpers with tables of inputs and expected results. Case folding
 * and trimming are limited to ASCII, so the rows concentrate on bytes next to the letter ranges,
 * bytes above 0x7F, embedded NULs and empty input. OneLine is tested for turning multi-line
 * program output into one bounded line.
 */
#include "helper/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

using namespace std::string_view_literals;

TEST(Text, EqualFoldComparesASCIILettersInEitherCase) {
  struct Case {
    // Rows with a NUL need the sv suffix: a plain literal converts by strlen and would end at the
    // NUL, leaving just "a".
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Encoding", "content-encoding", true},
      {"IP", "ip", true},
      {"nOnCe", "NoNcE", true},
      {"", "", true},
      {"ip", "ip ", false},        // lengths differ
      {"ip", "", false},
      {"[", "{", false},           // 0x5B and 0x7B differ by the case bit but are not letters
      {"@", "`", false},
      {"\xc9", "\xe9", false},     // Latin-1 É and é: bytes above ASCII are compared as they are
      {"a\0b"sv, "A\0B"sv, true},  // NUL is an ordinary byte
      {"a\0b"sv, "a\0c"sv, false},
  };
  for (const auto& c : cases) {
    // Both orders are checked, so a comparison that follows the length of one argument fails on
    // "ip" against "".
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// '@' and '[' sit directly before 'A' and after 'Z', so a range test that is off by one would
// change them.
TEST(Text, LowerASCIIFoldsOnlyASCIILetters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Retry-After", "retry-after"},
      {"API.ORVANE.EXAMPLE", "api.orvane.example"},
      {"already lower 123", "already lower 123"},
      {"[@`{]", "[@`{]"},
      {"\xc9T\xc9", "\xc9t\xc9"},
      {"", ""},
      {"A\0B"sv, "a\0b"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerASCII(c.in), c.out) << c.in;
}

// TrimBlanks removes spaces and tabs only, and stops at the first other byte: "\t 60\r" keeps its
// "\r", which TrimSpace drops.
TEST(Text, TrimsWhiteSpaceOrBlanksAtBothEnds) {
  struct Case {
    std::string_view in, space, blanks;
  } cases[] = {
      {"  value\t", "value", "value"},
      {"\r\n\v\f value \r\n", "value", "\r\n\v\f value \r\n"},
      {"\t 60\r", "60", "60\r"},
      {"inner  space kept", "inner  space kept", "inner  space kept"},
      {" \t \r\n", "", "\r\n"},
      {" \t ", "", ""},
      {"", "", ""},
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},  // no-break space is not ASCII white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << "[" << c.in << "]";
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << "[" << c.in << "]";
  }
}

TEST(Text, OneLineJoinsLinesReplacesControlBytesAndCuts) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view out;
  } cases[] = {
      {"Operation not permitted (you must be root)\nnetlink: Error: cache initialization failed: Operation not "
       "permitted\n",
       200,
       "Operation not permitted (you must be root); netlink: Error: cache initialization failed: Operation not "
       "permitted"},
      {"  a \r\n\r\n  b\t\tc  ", 100, "a; b c"},
      {"esc\x1b[31mred\x7f\xc3\xa9", 100, "esc?[31mred???"},  // no terminal control reaches the journal
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefg..."},
      {"abcdef", 2, ".."},
      {" \n\t ", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in, c.max), c.out) << "[" << c.in << "]";
}

}  // namespace
}  // namespace orv
