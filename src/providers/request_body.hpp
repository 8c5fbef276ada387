#pragma once
// The JSON bodies of one model call in the two API styles: OpenAI-compatible chat completions
// and the Messages API. Pure builders; keys come out in byte order (Json).
//
// The Messages body never carries an empty or white-space-only text block (the API rejects
// them): such a block is left out, and a message left with no block is dropped before
// neighbouring messages of the same role are merged. The chat-completions body never carries
// two user messages in a row either: they are joined (the session keeps them apart).
//
// A tool call whose arguments are not one complete JSON object (cut by the output limit or a
// stop) goes out with {} in both styles, never raw. Images go out only as data URLs of the
// types in IMAGE_MEDIA_TYPES (the chat-completions style also passes other addresses).

#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/provider_table.hpp"
#include "store/config.hpp"
#include "store/session_types.hpp"
#include "tools/tool_def.hpp"

namespace pv {

inline constexpr int ANTHROPIC_MAX_TOKENS = 8192;

// The picture types every provider that reads images takes.
inline constexpr std::string_view IMAGE_MEDIA_TYPES[] = {"image/png", "image/jpeg", "image/gif",
                                                         "image/webp"};

// What one picture counts for in a message budget: the providers count a picture by its pixels
// (about 1,600 tokens at most), not by the bytes of its data.
inline constexpr std::size_t IMAGE_BUDGET_BYTES = 6400;

// The bytes one message adds to a request of either style, its fixed overhead aside: the text,
// the tool calls (ids, names, arguments), the id of the call it answers, the reasoning a turn
// that called tools carries back, and each picture at IMAGE_BUDGET_BYTES.
std::size_t message_request_bytes(const Msg& m);

// Whether a call's argument text is one whole JSON object, the only form that is run or sent.
bool complete_tool_arguments(std::string_view args_json);

// {"messages", "model", "stream": true[, "tool_choice": "auto", "tools"]}; tools are the built-in
// definitions followed by the MCP definitions unchanged. Reasoning goes back as the row of the
// config's provider says (WhenPresent for an unknown id).
Json openai_request_body(const AppConfig& config, const std::vector<Msg>& messages,
                         const std::vector<ToolDef>& tools, const std::vector<Json>& mcp_tools);

// {"max_tokens": 8192, "messages", "model", "stream": true[, "system"][, "tools"]}.
Json anthropic_request_body(const AppConfig& config, const std::vector<Msg>& messages,
                            const std::vector<ToolDef>& tools, const std::vector<Json>& mcp_tools);

// One chat-completions message per Msg, in order, consecutive user messages joined.
std::vector<Json> openai_messages_json(const std::vector<Msg>& messages,
                                       ReasoningEcho echo = ReasoningEcho::WhenPresent);
// {"function": {"arguments", "name"}, "id", "type": "function"} per call.
std::vector<Json> openai_tool_calls_json(const std::vector<ToolCallOut>& calls);
// {"function": {"description", "name", "parameters"}, "type": "function"} per definition.
std::vector<Json> openai_tools_json(const std::vector<ToolDef>& tools);
// {"description", "input_schema", "name"} per definition.
std::vector<Json> anthropic_tools_json(const std::vector<ToolDef>& tools);

// A JSON value with its object keys in byte order (the schema of a ToolDef keeps its own order).
Json to_byte_ordered(const OrderedJson& v);

}  // namespace pv
