#pragma once
// The tools of the user's MCP servers for the agent: listing them (tools/list with cursor
// paging, cached on the running connection), their definitions for the model under exported
// names "mcp__{id}__{tool}", tool calls rendered as one text for the model, and the server test
// behind the command mcp_test. Everything here may wait on child processes for many seconds:
// callers run it on the blocking pool. None of these operations fails: failures are texts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_line_json.hpp"
#include "mcp/mcp_registry.hpp"

namespace pv {

inline constexpr int MCP_MAX_ATTEMPTS = 2;
inline constexpr int MCP_MAX_LIST_PAGES = 4;
// What one listing keeps over all its pages: tool objects of at most this many JSON values and
// this many bytes (compact JSON). Past it the listing stops with what it read; a reply's tools
// past it are never made into a tree.
inline constexpr std::size_t MCP_MAX_LISTING_ITEMS = 250000;
inline constexpr std::size_t MCP_MAX_LISTING_BYTES = std::size_t{4} << 20;
inline constexpr std::size_t MCP_TEST_MAX_NAMES = 10;
// The providers reject longer function names.
inline constexpr std::size_t MCP_TOOL_NAME_MAX = 64;
// A server whose "mcp__{id}__" leaves fewer characters than this for the tool part is left out.
inline constexpr std::size_t MCP_TOOL_PART_MIN = 16;

// The most tools one model request may offer (OpenAI's chat completions accept no more): the
// built-in tools come first, the MCP tools get the rest, in the order of the servers and of
// their lists.
inline constexpr std::size_t MODEL_MAX_TOOLS = 128;
// The most bytes (compact JSON, chat-completions form) the tool definitions of one request
// take, the built-in tools' included: about a quarter of the messages' budget, so that tools
// never crowd out the conversation. The built-in tools come first, then the MCP tools in order
// while they fit.
inline constexpr std::size_t MODEL_TOOLS_MAX_BYTES = 64 * 1024;

// What is left for the MCP tools of a request once the built-in ones are in.
struct McpToolRoom {
  std::size_t count = MODEL_MAX_TOOLS;
  std::size_t bytes = MODEL_TOOLS_MAX_BYTES;
  McpToolRoom() = default;
  McpToolRoom(std::size_t count_left) : count(count_left) {}  // NOLINT: a count alone
  McpToolRoom(std::size_t count_left, std::size_t bytes_left)
      : count(count_left), bytes(bytes_left) {}
};
// The room the built-in tools (their number and the bytes of their definitions) leave.
McpToolRoom mcp_tool_room(std::size_t builtin_count, std::size_t builtin_bytes);

// A tool definition's description is cut past this many characters and a schema past this
// many bytes (of its compact JSON) is replaced by an empty object schema that says so.
inline constexpr std::size_t MCP_TOOL_DESCRIPTION_MAX_CHARS = 2048;
inline constexpr std::size_t MCP_TOOL_SCHEMA_MAX_BYTES = 16 * 1024;

// At most this many listings of servers start at the same time for a task.
inline constexpr std::size_t MCP_MAX_PARALLEL_STARTS = 64;
// How long a task waits for the starts of its servers in all (they start together); it goes
// on without those not ready by then, whose start goes on up to mcp_start_limit().
inline constexpr std::chrono::seconds MCP_TASK_START_WAIT{30};
std::chrono::milliseconds set_mcp_task_start_wait(std::chrono::milliseconds wait);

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
// offered more, or at the listing's budget (logged as "mcp_tools_list_cut" when the pages are
// read).
// A server that is started here has `start_limit` in all for its start and first listing
// (MCP_START_LATE past it, kind Timeout, not retried).
Result<std::vector<Json>> list_mcp_tools(const McpServerConfig& entry,
                                         const std::atomic<bool>* stop = nullptr,
                                         McpListCut* cut = nullptr,
                                         std::chrono::milliseconds start_limit = mcp_start_limit());

// The chat-completions tool definitions of every configured server that is not "deny", in
// file order then list order; the servers are listed at the same time. A server that cannot be
// listed contributes nothing and is logged as "mcp_server_unavailable". Each exported name is
// offered once, by the first tool that gives it; a later one is left out and logged as
// "mcp_tool_skipped". At most room.count definitions of room.bytes in all are made: the tools
// that do not fit are left out and logged once as "mcp_tools_cut" with their counts. A
// description or schema over its cap is cut and logged as "mcp_tool_trimmed". A true *stop
// ends the listings and starts at once. The servers not listed within the task's start wait
// are left out, logged as "mcp_server_late" and named in `notice`.
struct McpToolSet {
  std::vector<Json> definitions;
  std::vector<std::string> late;  // server names
  std::string notice;             // for the task, empty when no server was late
};
McpToolSet mcp_tool_set(const std::atomic<bool>* stop = nullptr, McpToolRoom room = {});
std::vector<Json> mcp_tool_definitions(const std::atomic<bool>* stop = nullptr,
                                       McpToolRoom room = {});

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
// "note" MCP_TEST_LIST_CUT when the list stopped at the page cap and MCP_TEST_MODEL_CUT (or
// MCP_TEST_BYTES_CUT) when more tools are offered than `room` lets reach the model
// ("model_tool_count": how many of its tools the model may get in that room; the servers before
// it in mcp.json may take some of it). A server started here has the whole start limit, and a
// start of a package launcher that timed out says in Chinese that it may still be installing.
Json test_mcp_server(const std::string& name, McpToolRoom room = {});

// The text of a tools/call result R for the model (the part after the header line) and its
// status ("error" when R's "isError" is true, else "ok").
std::string mcp_call_body(const Json& result);
std::string mcp_call_status(const Json& result);

}  // namespace pv
