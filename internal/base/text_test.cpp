// The text helpers, case by case, with invalid bytes among them.
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kestrova {
namespace {

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t\r\n a b \v\f", "a b"},
      {"\u00a0\u3000x\u2028\u0085", "x"},
      {"\u00e9", "\u00e9"},  // a letter, not space, though its bytes are non-ASCII
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not space
      {"   ", ""},
      // Overlong forms of space characters are not those characters.
      {"\xF0\x83\x80\x80x\xF0\x83\x80\x80", "\xF0\x83\x80\x80x\xF0\x83\x80\x80"},  // U+3000
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},                  // U+0020
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},                            // U+0020
      {"\xE0\x82\x85x", "\xE0\x82\x85x"},                            // U+0085
      {"\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80"},  // U+3000 cut short
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},          // U+3000 itself
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(DecodeRune, TakesOnlyTheShortestFormOfAScalarValue) {
  struct Case {
    std::string_view in;
    char32_t value;
    size_t length;  // 0: not well formed
  };
  const Case kCases[] = {
      {"", 0, 0},
      {"A", U'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBFrest", 0x10FFFF, 4},  // only the first character is read
      {"\xC0\x80", 0, 0},                     // overlong U+0000
      {"\xC1\xBF", 0, 0},                     // overlong U+007F
      {"\xE0\x9F\xBF", 0, 0},                 // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", 0, 0},             // overlong U+FFFF
      {"\xF0\x83\x80\x80", 0, 0},             // overlong U+3000
      {"\xED\xA0\x80", 0, 0},                 // U+D800, a surrogate
      {"\xED\xBF\xBF", 0, 0},                 // U+DFFF, a surrogate
      {"\xF4\x90\x80\x80", 0, 0},             // U+110000
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\x80", 0, 0},                         // a continuation byte alone
      {"\xE3\x80", 0, 0},                     // cut short
      {"\xF0\x90\x80", 0, 0},                 // cut short
      {"\xE3\x28\x80", 0, 0},                 // not a continuation byte
      {"\xE3\x80\x28", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    const Rune got = DecodeRune(c.in);
    EXPECT_EQ(got.length, c.length);
    if (c.length != 0) {
      EXPECT_EQ(static_cast<uint32_t>(got.value), static_cast<uint32_t>(c.value));
    }
  }
}

TEST(FormatWhole, RoundsTheExactValueHalvesToEven) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case kCases[] = {
      {0, "0"},
      {12.4, "12"},
      {12.5, "12"},
      {13.5, "14"},
      {0.5, "0"},
      {1.5, "2"},
      {2.5, "2"},
      {2.5000000001, "3"},
      {2.4999999999, "2"},
      {0.49999999999999994, "0"},  // the largest double below 0.5: adding 0.5 first would give 1
      {1000, "1000"},
      {999.5, "1000"},
      {2000.0, "2000"},
      {4503599627370495.5, "4503599627370496"},  // 2^52 - 0.5, a tie with an odd floor
      {4503599627370497.0, "4503599627370497"},
      {9007199254740993.0, "9007199254740992"},  // not a double: the value held is 2^53
      {1e20, "100000000000000000000"},
      {1180591620717411303424.0, "1180591620717411303424"},  // 2^70, every digit exact
      {-2.5, "-2"},
      {-3.5, "-4"},
      {-0.4, "-0"},
      {-0.0, "-0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(FormatWhole(c.in), c.want);
  }
  EXPECT_EQ(FormatWhole(1.7976931348623157e308).size(), 309u);
  EXPECT_EQ(FormatWhole(1.7976931348623157e308).substr(0, 17), "17976931348623157");
  EXPECT_EQ(FormatWhole(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(FormatWhole(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(FormatWhole(-std::numeric_limits<double>::infinity()), "-inf");
}

// The percentage of failed requests on a step line is 100 times the error
// rate, taken as the double that product gives.
TEST(FormatWhole, PercentagesOfErrorRates) {
  struct Case {
    double rate;
    std::string_view want;
  };
  const Case kCases[] = {
      {0.125, "12"},  // 12.5 exactly
      {0.375, "38"},  // 37.5 exactly
      {0.625, "62"},  // 62.5 exactly
      {0.005, "0"},   // 0.5 once multiplied
      {0.015, "2"},   // 1.5 once multiplied
      {0.025, "2"},   // 2.5 once multiplied
      {0.045, "4"},   // 4.5 once multiplied
      {0.05, "5"},
      {0.2, "20"},
      {0.25, "25"},
      {1.0, "100"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.rate));
    EXPECT_EQ(FormatWhole(100 * c.rate), c.want);
  }
}

TEST(TrimSlash, RemovesEveryTrailingSlash) {
  EXPECT_EQ(TrimSlash("https://a.test/certify///"), "https://a.test/certify");
  EXPECT_EQ(TrimSlash("///"), "");
  EXPECT_EQ(TrimSlash("/a/b"), "/a/b");
}

TEST(Sentence, CapitalisesTheFirstLetterAndEndsWithAFullStop) {
  EXPECT_EQ(Sentence("the zip has to be under 200 MB"), "The zip has to be under 200 MB.");
  EXPECT_EQ(Sentence("Done."), "Done.");
  EXPECT_EQ(Sentence(""), "");
}

}  // namespace
}  // namespace kestrova
