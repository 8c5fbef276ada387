#pragma once
// The bodies of the page's MCP configuration commands mcp_list, mcp_save and mcp_remove. They
// edit mcp.json as raw entries (invalid ones kept as they are), stop the server of the changed
// name without waiting for it, and reply with the list read back from the file. They run on the
// UI thread and never wait for a running MCP call.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pv {

// One row of the list, made from one raw entry as stored.
struct McpServerListItem {
  Json args;            // the entry's "args" as stored, any type; null when absent
  std::string command;  // "command" when a string, unchanged; else empty
  std::string name;     // "name" when a string, unchanged; else empty
  std::string trust;    // "trust" when a string, unchanged; else "ask"
  bool valid = false;   // whether the entry is a runnable server entry
};

struct McpListResult {
  std::optional<std::string> config_error;  // the parse warning of mcp.json
  std::string config_path;                  // data folder + "/mcp.json"
  std::vector<McpServerListItem> servers;   // one per entry, valid or not, in file order
};

// The reply objects, keys in byte order.
Json to_json(const McpServerListItem& item);
Json to_json(const McpListResult& result);

std::vector<McpServerListItem> mcp_servers_json(const std::vector<Json>& entries);

// mcp_list. Never fails.
McpListResult list_mcp_servers();

// mcp_save: the trimmed name; the command line split at Unicode white space (no quoting) gives
// the program and the first arguments, the words of args follow; trust "trusted" or "deny"
// (trimmed, exact), else "ask". Updates the first entry of that name (keeping its "env",
// "transport" and every other member beside "args", "command", "name" and "trust") or appends
// one with an empty "env" and "transport" "stdio".
// Errors: "名字不能为空", "启动命令不能为空", "{warning};请先修复或删除 mcp.json", and the
// errors of writing mcp.json.
Result<McpListResult> save_mcp_server(const std::string& name, const std::string& command,
                                      const std::string& args, const std::string& trust);

// mcp_remove: removes every entry of the trimmed name. Errors: "没有这个 MCP server",
// "{warning};请先修复或删除 mcp.json", and the errors of writing mcp.json.
Result<McpListResult> remove_mcp_server(const std::string& name);

}  // namespace pv
