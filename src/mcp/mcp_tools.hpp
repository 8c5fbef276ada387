#pragma once
// The tools of the user's MCP servers for the agent: listing them (tools/list with cursor
// paging, cached on the running connection), their definitions for the model under exported
// names "mcp__{id}__{tool}", tool calls rendered as one text for the model, and the server test
// behind the command mcp_test. Everything here may wait on child processes for many seconds:
// callers run it on the blocking pool. None of these operations fails: failures are texts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mcp/mcp_config.hpp"

namespace pv {

inline constexpr int MCP_MAX_ATTEMPTS = 2;
inline constexpr int MCP_MAX_LIST_PAGES = 4;
inline constexpr std::size_t MCP_TEST_MAX_NAMES = 10;
// The providers reject longer function names.
inline constexpr std::size_t MCP_TOOL_NAME_MAX = 64;
// A server whose "mcp__{id}__" leaves fewer characters than this for the tool part is left out.
inline constexpr std::size_t MCP_TOOL_PART_MIN = 16;

// The most tools one model request may offer (OpenAI's chat completions accept no more): the
// built-in tools come first, the MCP tools get the rest, in the order of the servers and of
// their lists.
inline constexpr std::size_t MODEL_MAX_TOOLS = 128;
// A tool definition's description is cut past this many characters and a schema past this
// many bytes (of its compact JSON) is replaced by an empty object schema that says so.
inline constexpr std::size_t MCP_TOOL_DESCRIPTION_MAX_CHARS = 2048;
inline constexpr std::size_t MCP_TOOL_SCHEMA_MAX_BYTES = 16 * 1024;

// At most this many listings of servers start at the same time for a task.
inline constexpr std::size_t MCP_MAX_PARALLEL_STARTS = 64;

// The listed name with every character other than ASCII letters, digits, '-' and '_' replaced
// by one '_' ("tool" when empty).
std::string mcp_tool_part(std::string_view listed_name);

// "mcp__{id}__{tool part}"; one longer than MCP_TOOL_NAME_MAX keeps its first 55 characters
// and ends with '_' and the low 32 bits, in 8 lower-case hex digits, of the 64-bit FNV-1a hash
// of the listed name.
std::string mcp_exported_name(std::string_view id, std::string_view listed_name);

// Whether "mcp__{id}__" leaves room for tool names.
bool mcp_server_id_fits(std::string_view id);

// The exported names of a server's listed tools, in list order: entries without a string
// "name" are skipped; when two listed names give one exported name the first keeps it.
struct McpExportedTool {
  std::string exported;
  std::string listed;
  std::size_t index;  // into the tool list
};
struct McpExportedTools {
  std::vector<McpExportedTool> kept;
  std::vector<McpExportedTool> duplicates;  // left out
};
McpExportedTools mcp_tool_names(std::string_view id, const std::vector<Json>& tools);

// The tool objects of a server (every page, in order), from the connection's cache when it
// has one. A failure of kind Transport or Timeout (a listing has no effect on the server)
// stops the server and lists once more on a fresh one. When
// `cut` is given it tells whether the list stopped at MCP_MAX_LIST_PAGES while the server
// offered more (logged as "mcp_tools_list_cut" when the pages are read).
Result<std::vector<Json>> list_mcp_tools(const McpServerConfig& entry,
                                         const std::atomic<bool>* stop = nullptr,
                                         bool* cut = nullptr);

// The chat-completions tool definitions of every configured server that is not "deny", in
// file order then list order; the servers are listed at the same time. A server that cannot be
// listed contributes nothing and is logged as "mcp_server_unavailable". Each exported name is
// offered once, by the first tool that gives it; a later one is left out and logged as
// "mcp_tool_skipped". At most `room` definitions are made: the tools past it are logged once
// as "mcp_tools_cut" with their counts. A description or schema over its cap is cut and logged
// as "mcp_tool_trimmed". A true *stop ends the listings and starts at once.
std::vector<Json> mcp_tool_definitions(const std::atomic<bool>* stop = nullptr,
                                       std::size_t room = MODEL_MAX_TOOLS);

struct McpCallResult {
  bool ok = false;   // false for a failure, a refusal and a result whose "isError" is true
  std::string text;  // for the model
};

// One tools/call of an exported tool name. The call sends the name that the server listed,
// found through the connection's tools cache (listed first when the cache is empty), and a
// progress token. It is sent once: only a failure of kind Transport (a line the server never
// got, or its end) earns a second attempt on a fresh server; a call whose reply did not come in
// time is not sent again, since the server may have acted on it. A true *stop ends it at once with
// "已停止" (the server is told with notifications/cancelled).
McpCallResult call_mcp_tool(const std::string& name, const Json& arguments,
                            const std::atomic<bool>* stop = nullptr);

// The reply of the command mcp_test (McpTestResult): {"error", "ok": false} when no entry has
// the trimmed name, {"error", "name", "ok": false} when listing failed, else {"name", "ok": true,
// "tool_count", "model_tool_count", "tools": up to MCP_TEST_MAX_NAMES listed names}, with
// "note" MCP_TEST_LIST_CUT when the list stopped at the page cap and MCP_TEST_MODEL_CUT when
// more tools are offered than `room` lets reach the model ("model_tool_count": how many of its
// tools the model may get, at most `room`; the servers before it in mcp.json may take some of
// that room).
Json test_mcp_server(const std::string& name, std::size_t room = MODEL_MAX_TOOLS);

// The text of a tools/call result R for the model (the part after the header line) and its
// status ("error" when R's "isError" is true, else "ok").
std::string mcp_call_body(const Json& result);
std::string mcp_call_status(const Json& result);

}  // namespace pv
