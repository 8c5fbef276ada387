#pragma once
// The JSON bodies of one model call in the two API styles: OpenAI-compatible chat completions
// and the Messages API. Pure builders; keys come out in byte order (Json).
//
// The Messages body never carries an empty or white-space-only text block (the API rejects
// them): such a block is left out, and a message left with no block is dropped before
// neighbouring messages of the same role are merged.

#include <vector>

#include "base/json.hpp"
#include "store/config.hpp"
#include "store/session_types.hpp"
#include "tools/tool_def.hpp"

namespace pv {

inline constexpr int ANTHROPIC_MAX_TOKENS = 8192;

// {"messages", "model", "stream": true[, "tool_choice": "auto", "tools"]}; tools are the built-in
// definitions followed by the MCP definitions unchanged.
Json openai_request_body(const AppConfig& config, const std::vector<Msg>& messages,
                         const std::vector<ToolDef>& tools, const std::vector<Json>& mcp_tools);

// {"max_tokens": 8192, "messages", "model", "stream": true[, "system"][, "tools"]}.
Json anthropic_request_body(const AppConfig& config, const std::vector<Msg>& messages,
                            const std::vector<ToolDef>& tools, const std::vector<Json>& mcp_tools);

// One chat-completions message per Msg, in order.
std::vector<Json> openai_messages_json(const std::vector<Msg>& messages);
// {"function": {"arguments", "name"}, "id", "type": "function"} per call.
std::vector<Json> openai_tool_calls_json(const std::vector<ToolCallOut>& calls);
// {"function": {"description", "name", "parameters"}, "type": "function"} per definition.
std::vector<Json> openai_tools_json(const std::vector<ToolDef>& tools);
// {"description", "input_schema", "name"} per definition.
std::vector<Json> anthropic_tools_json(const std::vector<ToolDef>& tools);

// A JSON value with its object keys in byte order (the schema of a ToolDef keeps its own order).
Json to_byte_ordered(const OrderedJson& v);

}  // namespace pv
