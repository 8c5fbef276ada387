#pragma once
// One built-in tool offered to the model: its name, Chinese description and JSON Schema.

#include <string>

#include "base/json.hpp"

namespace pv {

struct ToolDef {
  std::string name;
  std::string description;
  OrderedJson parameters;  // a JSON Schema object, in its declared order
};

}  // namespace pv
