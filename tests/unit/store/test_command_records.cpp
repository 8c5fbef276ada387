#include <gtest/gtest.h>

#include <string>

#include "store/command_records.hpp"
#include "support/testkit.hpp"

namespace {

TEST(AccessModes, TheFiveModesInOrderWithTheirTexts) {
  EXPECT_EQ(
      pv::json_dump(pv::access_modes_json()),
      R"j([{"desc":"默认:危险操作先问你,其余直接做","id":"ask","key":"1","label":"询问","needs_enable":false},)j"
      R"j({"desc":"写文件/改文件自动放行,删除等危险仍先问","id":"accept_edits","key":"2","label":"接受编辑","needs_enable":false},)j"
      R"j({"desc":"只调查不动手,先给你一份可执行计划,确认后再做","id":"plan","key":"3","label":"计划","needs_enable":false},)j"
      R"j({"desc":"全自动:除灾难级命令外都不打扰你","id":"auto","key":"4","label":"自动","needs_enable":false},)j"
      R"j({"desc":"完全放手:连灾难级命令也不拦(慎用)","id":"bypass","key":"5","label":"绕过","needs_enable":true}])j");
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
