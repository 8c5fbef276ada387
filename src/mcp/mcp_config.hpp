#pragma once
// The user's MCP servers, configured in the data folder's mcp.json, and the MCP event log
// mcp.log.jsonl. The server records are parsed once per version of the file (its identity,
// size and times), so an edit by the configuration commands or by hand takes effect at the
// next call; the configuration commands read the file afresh every time.
//
// mcp.json holds one JSON value. Entries are the elements of its "servers" array when it is
// an object, or of the value itself when it is an array; any other value holds no entries.
// An entry is valid when "name" and "command" are strings that are not empty once trimmed;
// invalid entries are skipped by the readers of server records but kept by read_mcp_json, so
// a rewrite carries them over unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pv {

// One valid entry of mcp.json, made afresh at every read.
struct McpServerConfig {
  std::string name;               // the trimmed "name"
  std::string id;                 // server_slug(name): never empty, never holds "__"
  std::string command;            // the trimmed "command": the program to start
  std::vector<std::string> args;  // the string elements of "args", in order
  std::vector<std::pair<std::string, std::string>> env;  // string members of "env", by key
  std::string trust;                                     // "trusted", "deny" or "ask"
};

// What the configuration commands read: every entry as parsed (valid or not), and a warning
// when the file exists but does not give entries: "mcp.json 解析失败:{}" for a file that is
// not valid UTF-8 or JSON, "mcp.json 读取失败:{}" for one that cannot be read. A caller must
// not rewrite the file while there is a warning, or the user's entries would be lost.
struct McpJsonRead {
  std::vector<Json> entries;
  std::optional<std::string> warning;
};

// data_dir() + "/mcp.json" and data_dir() + "/mcp.log.jsonl".
std::string mcp_json_path();
std::string mcp_log_path();

// Trim, lower-case (Unicode), keep a-z and 0-9, make '-', '_' and white space '_', drop the
// rest, merge runs of '_', strip '_' at both ends; "server" when nothing is left.
std::string server_slug(std::string_view name);

// The record of one entry, or nothing when it is invalid.
std::optional<McpServerConfig> parse_mcp_server(const Json& entry);

// The valid entries in file order; a missing, unreadable or invalid file gives none.
std::vector<McpServerConfig> load_mcp_servers();

// The first valid entry whose id equals `id` byte for byte.
std::optional<McpServerConfig> find_mcp_server(std::string_view id);

McpJsonRead read_mcp_json();

// Writes {"servers": entries} pretty-printed (two-space indent, keys in byte order, no final
// line feed) through a temporary file that is flushed to disk and renamed over mcp.json.
// Errors: "序列化失败:{}" or "写 mcp.json 失败:{}".
Status write_mcp_json(const std::vector<Json>& entries);

// Appends {"entry": event, "ts": now_text()} as one compact line to mcp.log.jsonl. The
// values of the configured servers' environments are masked wherever they appear in the
// event's texts, as they often hold tokens. Never fails; a line that cannot be written is
// lost.
void mcp_log(const Json& event);

// The text with the values of the configured servers' environments masked, as mcp_log masks.
std::string mask_mcp_secrets(std::string text);

// The prefix of every exported MCP tool name; the gate, the labels and the executor tell an
// MCP tool from a built-in one by it alone.
inline constexpr std::string_view MCP_TOOL_PREFIX = "mcp__";
inline bool is_mcp_tool(std::string_view name) {
  return name.starts_with(MCP_TOOL_PREFIX);
}

// An exported MCP tool name "mcp__{id}__{tool}": the id up to the first "__" after the prefix
// and the rest as the tool part, both not empty; nothing when the name does not split.
struct McpToolName {
  std::string id;
  std::string tool;
};
std::optional<McpToolName> parse_mcp_tool_name(std::string_view name);

// The trust level behind an exported tool name: "deny", "trusted", "ask" (any other trust),
// or "unknown" when the name does not split or no configured server has its id. Reads
// mcp.json on every call; never fails.
std::string mcp_trust_of(std::string_view name);

}  // namespace pv
