#pragma once
// The JSON records that commands and events hand to the page: the list of permission modes
// (the mode menu) and the steps of the plan.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/permission_mode.hpp"
#include "store/session_types.hpp"

namespace pv {

struct AccessModeRow {
  PermissionMode mode;
  std::string_view desc;
  bool needs_enable;  // the page asks before switching to it
};

// One row per permission mode, in the modes' order.
inline constexpr std::array<AccessModeRow, 5> ACCESS_MODES{{
    {PermissionMode::Ask, "默认:危险操作先问你,其余直接做", false},
    {PermissionMode::AcceptEdits, "写文件/改文件自动放行,删除等危险仍先问", false},
    {PermissionMode::Plan, "只调查不动手,先给你一份可执行计划,确认后再做", false},
    {PermissionMode::Auto, "全自动:除灾难级命令外都不打扰你", false},
    {PermissionMode::Bypass, "完全放手:连灾难级命令也不拦(慎用)", true},
}};

// One entry of the mode menu; `key` is the row's 1-based position as text.
struct AccessModeItem {
  std::string id;
  std::string label;
  std::string desc;
  std::string key;
  bool needs_enable = false;
};

std::vector<AccessModeItem> access_mode_items();
// {"desc", "id", "key", "label", "needs_enable"}.
Json access_mode_item_value(const AccessModeItem& item);
// The five items as a JSON array, in table order.
Json access_modes_json();

// [{"status", "text"}, ...] in plan order.
Json plan_steps_json(const std::vector<PlanStep>& plan);

}  // namespace pv
