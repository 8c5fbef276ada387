#include "store/command_records.hpp"

#include "store/session_json.hpp"

namespace pv {

std::vector<AccessModeItem> access_mode_items() {
  std::vector<AccessModeItem> out;
  for (const PermissionModeRow& row : PERMISSION_MODES)
    out.push_back({std::string(row.id), std::string(row.label), std::string(row.desc),
                   std::string(row.key), row.needs_enable});
  return out;
}

Json access_mode_item_value(const AccessModeItem& item) {
  Json v = Json::object();
  v["id"] = item.id;
  v["label"] = item.label;
  v["desc"] = item.desc;
  v["key"] = item.key;
  v["needs_enable"] = item.needs_enable;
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
