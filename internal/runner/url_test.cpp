// Tests of the address rule: which addresses share an origin.
#include "internal/runner/url.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::runner {
namespace {

TEST(SameOrigin, OriginsCompareAfterCaseAndDefaultPorts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://Example.ORG/a", "HTTP://example.org:80/b?c", true},
      {"https://example.org", "https://user@example.org:443/", true},
      {"http://[::1]:8080/", "http://[::1]:8080/x", true},
      {"http://example.org", "https://example.org", false},
      {"https://example.org", "http://example.org:443", false},
      {"http://example.org:8080", "http://example.org:8081", false},
      {"http://example.org", "http://example.org.evil", false},
      {"http://127.0.0.1:8080", "http://localhost:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    auto a = http::ParseURL(c.a);
    auto b = http::ParseURL(c.b);
    // Both must parse before they are dereferenced; a failure here ends the whole test.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(http::SameOrigin(*a, *b), c.same);
  }
}

}  // namespace
}  // namespace kestrova::runner
