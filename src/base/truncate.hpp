#pragma once
// Keeps a long tool output within a budget of characters: the first two thirds and the last
// third of the budget around a marker that says the middle was cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace pv {

inline constexpr std::string_view TRUNCATION_MARKER = "\n…[输出过长,中间已截断]…\n";

std::string truncate_middle(std::string_view text, std::size_t n);

}  // namespace pv
