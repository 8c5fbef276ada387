#pragma once
// The built-in tools offered to the model: names, the Chinese descriptions the model reads
// and the JSON Schemas of their arguments, as the rows of tools/tool_table.hpp give them.

#include <vector>

#include "tools/tool_def.hpp"

namespace pv {

// A new list on every call, in the fixed order (run_shell first, save_memory last). Each
// schema's keys are already in byte order, the order in which they are written.
std::vector<ToolDef> tool_definitions();

}  // namespace pv
