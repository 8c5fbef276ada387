#pragma once
// The skills that ship with the program, written into the skills folder at the first start.

#include <array>
#include <string_view>

namespace pv {

struct BuiltinSkill {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view body;
};

inline constexpr std::size_t BUILTIN_SKILL_COUNT = 9;

// In the order they are installed.
extern const std::array<BuiltinSkill, BUILTIN_SKILL_COUNT> BUILTIN_SKILLS;

}  // namespace pv
