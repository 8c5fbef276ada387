#include <gtest/gtest.h>

#include <string>

#include "store/command_records.hpp"
#include "support/testkit.hpp"

namespace {

// What the page shows, marks and explains of a mode comes from its item, so an item carries all
// of it, keys in byte order; a row from outside the table shows that nothing is left to its id.
TEST(AccessModes, AnItemCarriesItsRowsTextsAndFlags) {
  constexpr pv::PermissionModeRow review{.mode = static_cast<pv::PermissionMode>(9),
                                         .id = "review",
                                         .alias = "",
                                         .label = "审阅",
                                         .desc = "只看不改",
                                         .key = "6",
                                         .hint = "只看不改,改动一律拒绝",
                                         .needs_enable = true,
                                         .danger = false,
                                         .plans = true,
                                         .prompt = "p",
                                         .refusal = "r{}",
                                         .gate = {.changes = pv::ModeChanges::Refused,
                                                  .edits_unasked = false,
                                                  .catastrophic_asked = false,
                                                  .protected_writes_asked = false}};
  EXPECT_EQ(pv::json_dump(pv::access_mode_item_value(pv::access_mode_item(review))),
            R"({"danger":false,"desc":"只看不改","hint":"只看不改,改动一律拒绝","id":"review",)"
            R"("key":"6","label":"审阅","needs_enable":true,"plans":true})");
}

TEST(AccessModes, TheListHoldsTheRowsInOrder) {
  const pv::Json list = pv::access_modes_json();
  ASSERT_EQ(list.size(), std::size(pv::PERMISSION_MODES));
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i], pv::access_mode_item_value(pv::access_mode_item(pv::PERMISSION_MODES[i])));
}

TEST(AccessModes, IdsMapBackToTheirModes) {
  for (const auto& item : pv::access_mode_items()) {
    const auto mode = pv::permission_mode_from_id(item.id);
    ASSERT_TRUE(mode.has_value()) << item.id;
    EXPECT_EQ(std::to_string(static_cast<int>(*mode) + 1), item.key);
  }
}

// The page keeps the mode list for its preview and for the page tests' fake bridge; it must be
// what the program answers.
TEST(AccessModes, ThePageCarriesTheProgramsList) {
  const std::string page = pvtest::read_file(std::string(PIVORA_SOURCE_DIR) + "/ui/index.html");
  const std::string open = "const PREVIEW_MODES = ";
  const auto start = page.find(open);
  ASSERT_NE(start, std::string::npos);
  const auto end = page.find("\n];", start);
  ASSERT_NE(end, std::string::npos);
  const auto copy = pv::json_parse_outside(
      std::string_view(page).substr(start + open.size(), end + 2 - start - open.size()));
  ASSERT_TRUE(copy) << copy.error();
  const pv::Json program = pv::access_modes_json();
  ASSERT_TRUE(copy->is_array());
  ASSERT_EQ(copy->size(), program.size());
  for (std::size_t i = 0; i < program.size(); ++i)
    if ((*copy)[i] != program[i])
      ADD_FAILURE() << "the page has " << pv::json_dump((*copy)[i]) << "\nthe program has "
                    << pv::json_dump(program[i]);
}

TEST(PlanSteps, ListInPlanOrder) {
  EXPECT_EQ(pv::json_dump(pv::plan_steps_json({})), "[]");
  EXPECT_EQ(
      pv::json_dump(pv::plan_steps_json({{"查找 \"文件\"", "done"}, {"移动", "in_progress"}})),
      R"([{"status":"done","text":"查找 \"文件\""},{"status":"in_progress","text":"移动"}])");
}

}  // namespace
