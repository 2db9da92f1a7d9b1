// The UTF-16 command line made UTF-8: whole characters kept, broken ones refused.
#include "cmd/kestrova/wide_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::cmd {
namespace {

TEST(Utf16ToUtf8, KeepsEveryCharacterWidth) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"run -zip app.zip", "run -zip app.zip"},
      {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},                 // two bytes
      {u"C:\\\u30a2\u30d7\u30ea", "C:\\\xe3\x82\xa2\xe3\x83\x97\xe3\x83\xaa"},  // three
      {u"\U0001F680", "\xf0\x9f\x9a\x80"},                     // a surrogate pair, four
      {u"\u007f\u0080\u07ff\u0800\uffff", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      {u"\U00010000\U0010FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    auto got = Utf16ToUtf8(c.in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.out);
  }
}

TEST(Utf16ToUtf8, RefusesUnpairedSurrogates) {
  const std::u16string cases[] = {
      {u'a', char16_t(0xD83D)},                    // high at the end
      {char16_t(0xD83D), u'a'},                    // high before a plain unit
      {char16_t(0xDE80), u'a'},                    // low alone
      {char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE80)},  // two highs
  };
  for (const auto& c : cases) EXPECT_FALSE(Utf16ToUtf8(c)) << c.size();
}

TEST(ArgsToUtf8, NamesTheBadArgument) {
  const std::u16string bad{char16_t(0xDC00)};
  auto got = ArgsToUtf8({u"run", u"-zip", bad});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("argument 3 is not valid text: ", 0), 0u) << got.error().Text();

  auto ok = ArgsToUtf8({u"login", u"--api", u"https://h\u00e9.example"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"login", "--api", "https://h\xc3\xa9.example"}));
}

}  // namespace
}  // namespace kestrova::cmd
