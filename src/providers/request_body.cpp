#include "providers/request_body.hpp"

#include <optional>
#include <string_view>

#include "base/unicode.hpp"

namespace pv {
namespace {

bool blank(std::string_view s) {
  return trim(s).empty();
}

// The media type of a data URL ("data:{type}[;...],{data}"); none for any other text.
std::optional<std::string_view> data_url_media_type(std::string_view image) {
  if (image.size() < 5 || image.compare(0, 5, "data:") != 0) return std::nullopt;
  const std::string_view rest = image.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, comma);
  return header.substr(0, header.find(';'));
}

bool accepted_media_type(std::string_view media) {
  for (std::string_view t : IMAGE_MEDIA_TYPES)
    if (media == t) return true;
  return false;
}

Json text_block(const std::string& text) {
  return Json{{"text", text}, {"type", "text"}};
}

// A data URL as a base64 image block; nothing when the text is no "data:...,..." address.
bool image_block(const std::string& image, Json& out) {
  const auto media = data_url_media_type(image);
  if (!media || !accepted_media_type(*media)) return false;
  const std::string_view rest = std::string_view(image).substr(5);
  const auto comma = rest.find(',');
  out = Json{{"source",
              {{"data", std::string(rest.substr(comma + 1))},
               {"media_type", std::string(*media)},
               {"type", "base64"}}},
             {"type", "image"}};
  return true;
}

Json tool_input(const std::string& args_json) {
  Json parsed = json_parse_lenient(args_json);
  if (!parsed.is_object()) return Json::object();
  return parsed;
}

// The image parts of a chat-completions user message: data URLs of an accepted type, and
// addresses of any other kind unchanged.
void append_image_parts(Json& parts, const std::vector<std::string>& images) {
  for (const auto& img : images) {
    const auto media = data_url_media_type(img);
    const bool data_url = img.size() >= 5 && img.compare(0, 5, "data:") == 0;
    if (data_url && (!media || !accepted_media_type(*media))) continue;
    parts.push_back(Json{{"image_url", {{"url", img}}}, {"type", "image_url"}});
  }
}

// A user message's content as parts, for joining it with a neighbour.
Json as_parts(Json content) {
  if (content.is_array()) return content;
  Json parts = Json::array();
  const std::string& text = content.get_ref<const std::string&>();
  if (!text.empty()) parts.push_back(text_block(text));
  return parts;
}

// Consecutive user messages (a task that ended before its answer, then the next one) become
// one: some providers refuse two in a row. Plain texts join with a blank line between.
void join_user(Json& into, Json next) {
  Json& a = into["content"];
  Json& b = next["content"];
  if (a.is_string() && b.is_string()) {
    std::string& text = a.get_ref<std::string&>();
    const std::string& more = b.get_ref<const std::string&>();
    if (!text.empty() && !more.empty()) text += "\n\n";
    text += more;
    return;
  }
  Json parts = as_parts(std::move(a));
  for (auto& p : as_parts(std::move(b))) parts.push_back(std::move(p));
  a = std::move(parts);
}

}  // namespace

std::size_t message_request_bytes(const Msg& m) {
  std::size_t n = m.content.size() + m.tool_call_id.size() + m.images.size() * IMAGE_BUDGET_BYTES;
  for (const auto& c : m.tool_calls) n += c.id.size() + c.name.size() + c.args_json.size();
  if (!m.tool_calls.empty()) n += m.reasoning.size();
  return n;
}

bool complete_tool_arguments(std::string_view args_json) {
  return json_parse_lenient(args_json).is_object();
}

Json to_byte_ordered(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_byte_ordered(it.value());
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(to_byte_ordered(e));
      return out;
    }
    case OrderedJson::value_t::string: return v.get<std::string>();
    case OrderedJson::value_t::boolean: return v.get<bool>();
    case OrderedJson::value_t::number_integer: return v.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned: return v.get<std::uint64_t>();
    case OrderedJson::value_t::number_float: return v.get<double>();
    case OrderedJson::value_t::binary:
    case OrderedJson::value_t::discarded:
    case OrderedJson::value_t::null: break;
  }
  return nullptr;
}

std::vector<Json> openai_tool_calls_json(const std::vector<ToolCallOut>& calls) {
  std::vector<Json> out;
  out.reserve(calls.size());
  for (const auto& c : calls)
    out.push_back(Json{
        {"function",
         {{"arguments", complete_tool_arguments(c.args_json) ? c.args_json : std::string("{}")},
          {"name", c.name}}},
        {"id", c.id},
        {"type", "function"}});
  return out;
}

std::vector<Json> openai_messages_json(const std::vector<Msg>& messages, ReasoningEcho echo) {
  std::vector<Json> out;
  out.reserve(messages.size());
  bool last_user = false;
  for (const auto& m : messages) {
    Json v;
    if (m.role == "assistant" && !m.tool_calls.empty()) {
      v = Json{{"content", m.content},
               {"role", "assistant"},
               {"tool_calls", openai_tool_calls_json(m.tool_calls)}};
      // Thinking models want the reasoning of a turn that called tools in every later request.
      if (!m.reasoning.empty() || echo == ReasoningEcho::OnEveryToolTurn)
        v["reasoning_content"] = m.reasoning;
    } else if (m.role == "tool") {
      v = Json{{"content", m.content}, {"role", "tool"}, {"tool_call_id", m.tool_call_id}};
    } else if (m.role == "user" && !m.images.empty()) {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push_back(text_block(m.content));
      append_image_parts(parts, m.images);
      v = Json{{"content", parts.empty() ? Json(m.content) : std::move(parts)}, {"role", "user"}};
    } else {
      v = Json{{"content", m.content}, {"role", m.role}};
    }
    const bool user = m.role == "user";
    if (user && last_user)
      join_user(out.back(), std::move(v));
    else
      out.push_back(std::move(v));
    last_user = user;
  }
  return out;
}

std::vector<Json> openai_tools_json(const std::vector<ToolDef>& tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& t : tools)
    out.push_back(Json{{"function",
                        {{"description", t.description},
                         {"name", t.name},
                         {"parameters", to_byte_ordered(t.parameters)}}},
                       {"type", "function"}});
  return out;
}

std::vector<Json> anthropic_tools_json(const std::vector<ToolDef>& tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& t : tools)
    out.push_back(Json{{"description", t.description},
                       {"input_schema", to_byte_ordered(t.parameters)},
                       {"name", t.name}});
  return out;
}

Json openai_request_body(const AppConfig& config, const std::vector<Msg>& messages,
                         const std::vector<ToolDef>& tools, const std::vector<Json>& mcp_tools) {
  Json body = Json::object();
  const ProviderSpec* row = find_provider(config.provider_id);
  body["messages"] =
      openai_messages_json(messages, row ? row->reasoning_echo : ReasoningEcho::WhenPresent);
  body["model"] = config.model;
  body["stream"] = true;
  std::vector<Json> list = openai_tools_json(tools);
  list.insert(list.end(), mcp_tools.begin(), mcp_tools.end());
  if (!list.empty()) {
    body["tool_choice"] = "auto";
    body["tools"] = std::move(list);
  }
  return body;
}

Json anthropic_request_body(const AppConfig& config, const std::vector<Msg>& messages,
                            const std::vector<ToolDef>& tools, const std::vector<Json>& mcp_tools) {
  std::string system;
  Json merged = Json::array();
  for (const auto& m : messages) {
    if (m.role == "system") {
      if (!system.empty()) system += '\n';
      system += m.content;
      continue;
    }
    Json blocks = Json::array();
    std::string role;
    if (m.role == "assistant") {
      role = "assistant";
      if (!blank(m.content)) blocks.push_back(text_block(m.content));
      for (const auto& c : m.tool_calls)
        blocks.push_back(Json{{"id", c.id},
                              {"input", tool_input(c.args_json)},
                              {"name", c.name},
                              {"type", "tool_use"}});
    } else if (m.role == "tool") {
      role = "user";
      blocks.push_back(
          Json{{"content", m.content}, {"tool_use_id", m.tool_call_id}, {"type", "tool_result"}});
    } else if (m.role == "user") {
      role = "user";
      if (!blank(m.content)) blocks.push_back(text_block(m.content));
      for (const auto& img : m.images) {
        Json block;
        if (image_block(img, block)) blocks.push_back(std::move(block));
      }
    } else {
      continue;
    }
    // An empty content list is as fatal to the request as an empty text block.
    if (blocks.empty()) continue;
    if (!merged.empty() && merged.back()["role"] == role) {
      Json& content = merged.back()["content"];
      for (auto& b : blocks) content.push_back(std::move(b));
    } else {
      merged.push_back(Json{{"content", std::move(blocks)}, {"role", role}});
    }
  }

  Json body = Json::object();
  body["max_tokens"] = ANTHROPIC_MAX_TOKENS;
  body["messages"] = std::move(merged);
  body["model"] = config.model;
  body["stream"] = true;
  if (!system.empty()) body["system"] = system;
  std::vector<Json> list = anthropic_tools_json(tools);
  for (const auto& def : mcp_tools) {
    const Json f = def.is_object() && def.contains("function") ? def["function"] : Json();
    auto member = [&](const char* key) {
      return f.is_object() && f.contains(key) ? f[key] : Json();
    };
    Json params = member("parameters");
    if (!params.is_object()) params = Json{{"properties", Json::object()}, {"type", "object"}};
    list.push_back(Json{{"description", member("description")},
                        {"input_schema", std::move(params)},
                        {"name", member("name")}});
  }
  if (!list.empty()) body["tools"] = std::move(list);
  return body;
}

}  // namespace pv
