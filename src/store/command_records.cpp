#include "store/command_records.hpp"

#include "store/session_json.hpp"

namespace pv {

std::vector<AccessModeItem> access_mode_items() {
  std::vector<AccessModeItem> out;
  for (std::size_t i = 0; i < ACCESS_MODES.size(); ++i) {
    const auto& row = ACCESS_MODES[i];
    out.push_back({std::string(permission_mode_id(row.mode)),
                   std::string(permission_mode_label(row.mode)), std::string(row.desc),
                   std::to_string(i + 1), row.needs_enable});
  }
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
