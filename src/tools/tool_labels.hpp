#pragma once
// The short Chinese texts about a tool call that the user sees: the one-line activity label
// of every call, and the confirmation text of a call that ask mode confirms before it runs.
// Arguments are read by key and count only when they are JSON strings; paths are shown as the
// model wrote them, except in the overwrite confirmation of write_file. The texts of the
// built-in tools are in their rows of tools/tool_table.cpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pv {

class CallView;

// The activity label, e.g. "执行: ls -la", "外部工具: github / create_issue"; an unknown
// name gives itself.
std::string tool_summary(std::string_view name, const Json& args);

// The confirmation text of run_applescript, move_file and trash_path (always), of run_shell
// when the command may write, and of write_file when its resolved target exists; nothing for
// every other call. Only reads the file system (whether the write_file target exists).
std::optional<std::string> confirm_text(std::string_view name, const Json& args);
// The same from a call's view, whose classification of a command is reused.
std::optional<std::string> confirm_text(const CallView& view);

// What the confirmation card shows below its title: a shell command whole, its lines
// numbered; the arguments of any other call as indented JSON; both with what would render as
// nothing shown by its code point (visible_text).
std::string confirm_detail(std::string_view name, const Json& args);

// A text of at most n characters as it is; a longer one keeps its first and its last words
// around " … " (a word longer than its share is cut).
std::string shorten_keeping_ends(std::string_view text, std::size_t n);

// An MCP tool name as shown to the user: every "mcp__" removed, then every "__" as " / ".
std::string mcp_display_name(std::string_view name);

// The string argument under key, or nothing when it is absent or not a JSON string.
std::optional<std::string> arg_text(const Json& args, std::string_view key);

}  // namespace pv
