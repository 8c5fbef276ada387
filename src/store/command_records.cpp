#include "store/command_records.hpp"

#include "store/session_json.hpp"

namespace pv {

AccessModeItem access_mode_item(const PermissionModeRow& row) {
  return {.id = std::string(row.id),
          .label = std::string(row.label),
          .desc = std::string(row.desc),
          .key = std::string(row.key),
          .hint = std::string(row.hint),
          .needs_enable = row.needs_enable,
          .danger = row.danger,
          .plans = row.plans};
}

std::vector<AccessModeItem> access_mode_items() {
  std::vector<AccessModeItem> out;
  for (const PermissionModeRow& row : PERMISSION_MODES) out.push_back(access_mode_item(row));
  return out;
}

Json access_mode_item_value(const AccessModeItem& item) {
  Json v = Json::object();
  v["id"] = item.id;
  v["label"] = item.label;
  v["desc"] = item.desc;
  v["key"] = item.key;
  v["hint"] = item.hint;
  v["needs_enable"] = item.needs_enable;
  v["danger"] = item.danger;
  v["plans"] = item.plans;
  return v;
}

Json access_modes_json() {
  Json out = Json::array();
  for (const auto& item : access_mode_items()) out.push_back(access_mode_item_value(item));
  return out;
}

Json plan_steps_json(const std::vector<PlanStep>& plan) {
  return plan_to_value(plan);
}

}  // namespace pv
