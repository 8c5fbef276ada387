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

// One entry of the mode menu, from the permission mode's row.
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
// The items as a JSON array, in table order.
Json access_modes_json();

// [{"status", "text"}, ...] in plan order.
Json plan_steps_json(const std::vector<PlanStep>& plan);

}  // namespace pv
