#pragma once
// The JSON records that commands and events hand to the page: the list of permission modes
// (the mode menu) and the steps of the plan.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/permission_mode.hpp"
#include "store/session_types.hpp"

namespace pv {

// One entry of the mode menu, from the permission mode's row: the page shows, marks and explains
// a mode by what its entry says, never by its id.
struct AccessModeItem {
  std::string id;
  std::string label;
  std::string desc;
  std::string key;
  std::string hint;
  bool needs_enable = false;
  bool danger = false;
  bool plans = false;
};

AccessModeItem access_mode_item(const PermissionModeRow& row);
std::vector<AccessModeItem> access_mode_items();
// {"danger", "desc", "hint", "id", "key", "label", "needs_enable", "plans"}.
Json access_mode_item_value(const AccessModeItem& item);
// The items as a JSON array, in table order.
Json access_modes_json();

// [{"status", "text"}, ...] in plan order.
Json plan_steps_json(const std::vector<PlanStep>& plan);

}  // namespace pv
