#pragma once
// The skills that ship with the program, written into the skills folder at the first start.

#include <span>
#include <string_view>

namespace pv {

struct BuiltinSkill {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view body;
};

// In the order they are installed.
extern const std::span<const BuiltinSkill> BUILTIN_SKILLS;

}  // namespace pv
