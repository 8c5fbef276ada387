#include "tools/tool_definitions.hpp"

#include "tools/tool_table.hpp"

namespace pv {

std::vector<ToolDef> tool_definitions() {
  std::vector<ToolDef> defs;
  for (const auto& t : builtin_tools())
    // Json keeps keys in byte order; the ordered copy keeps that order when written.
    defs.push_back(
        ToolDef{std::string(t.name), std::string(t.description), OrderedJson(t.schema())});
  return defs;
}

}  // namespace pv
