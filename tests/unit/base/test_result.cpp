/*
 * Checks that an error keeps its text and ErrorKind when take_error moves it into a Result of
 * another type or a Status, that fail defaults the kind to Other, and that assigning replaces a
 * copy's kind.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/result.hpp"

using namespace pv;

TEST(ResultErrors, KeepTheirTextAndKindWhenPassedOn) {
  Result<int> plain = fail("坏了");
  EXPECT_EQ(plain.error_kind(), ErrorKind::Other);

  Result<std::string> inner = fail("tools/call disconnected", ErrorKind::Transport);
  Result<int> outer = std::move(inner).take_error();
  Status status = std::move(outer).take_error();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "tools/call disconnected");
  EXPECT_EQ(status.error_kind(), ErrorKind::Transport);

  Result<int> copied = plain;
  copied = Result<int>(std::move(status).take_error());
  EXPECT_EQ(copied.error_kind(), ErrorKind::Transport);
  EXPECT_EQ(copied.value_or(7), 7);
}
