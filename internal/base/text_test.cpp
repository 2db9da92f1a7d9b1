#include "internal/base/text.h"

#include <gtest/gtest.h>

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
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimSlash, RemovesEveryTrailingSlash) {
  EXPECT_EQ(TrimSlash("https://a.test/certify///"), "https://a.test/certify");
  EXPECT_EQ(TrimSlash("///"), "");
  EXPECT_EQ(TrimSlash("/a/b"), "/a/b");
}

}  // namespace
}  // namespace kestrova
