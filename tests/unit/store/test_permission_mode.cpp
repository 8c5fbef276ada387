#include <gtest/gtest.h>

#include <string_view>

#include "store/permission_mode.hpp"

using pv::PermissionMode;

namespace {

TEST(PermissionModes, IdsReadBackAndAnythingElseIsNoMode) {
  for (const PermissionMode m : pv::ALL_PERMISSION_MODES)
    EXPECT_EQ(pv::permission_mode_from_id(pv::permission_mode_id(m)), m);
  for (const std::string_view id : {"", "Ask", " plan", "readonly", "full"})
    EXPECT_EQ(pv::permission_mode_from_id(id), std::nullopt) << id;
}

// A value from outside the enum (a cast number) reads as ask rather than past the table.
TEST(PermissionModes, AValueOutsideTheEnumReadsAsAsk) {
  const auto stray = static_cast<PermissionMode>(7);
  EXPECT_EQ(pv::permission_mode_id(stray), "ask");
  EXPECT_EQ(pv::permission_mode_label(stray), "询问");
  EXPECT_EQ(&pv::permission_mode_row(stray), &pv::permission_mode_row(PermissionMode::Ask));
}

}  // namespace
