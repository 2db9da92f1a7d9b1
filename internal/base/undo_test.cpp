// The clean-up stack's order on every path, and the error type's text and kind.
#include "internal/base/undo.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/result.h"

namespace kestrova {
namespace {

TEST(Undo, RunsActionsLastPushedFirstOnLeavingTheScope) {
  std::string order;
  {
    Undo undo;
    undo.Push([&] { order += "a"; });
    undo.Push({});  // nothing made, nothing to undo
    undo.Push([&] { order += "b"; });
  }
  EXPECT_EQ(order, "ba");
}

TEST(Error, WrapKeepsTheCauseAndItsKind) {
  Error cause("connect: refused", ErrorKind::Transport);
  Error wrapped = Error::Wrap("API unreachable: ", cause);
  EXPECT_EQ(wrapped.Text(), "API unreachable: connect: refused");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "connect: refused");
  EXPECT_TRUE(wrapped.Is(ErrorKind::Transport));
  EXPECT_FALSE(Error("plain").Is(ErrorKind::Transport));
}

}  // namespace
}  // namespace kestrova
