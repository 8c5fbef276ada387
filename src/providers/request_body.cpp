#include "providers/request_body.hpp"

#include <string_view>

#include "base/unicode.hpp"

namespace pv {
namespace {

bool blank(std::string_view s) { return trim(s).empty(); }

Json text_block(const std::string& text) { return Json{{"text", text}, {"type", "text"}}; }

// A data URL as a base64 image block; nothing when the text is no "data:...,..." address.
bool image_block(const std::string& image, Json& out) {
  if (image.size() < 5 || image.compare(0, 5, "data:") != 0) return false;
  const std::string_view rest = std::string_view(image).substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view header = rest.substr(0, comma);
  const std::string_view media = header.substr(0, header.find(';'));
  out = Json{{"source", {{"data", std::string(rest.substr(comma + 1))},
                         {"media_type", std::string(media)},
                         {"type", "base64"}}},
             {"type", "image"}};
  return true;
}

Json tool_input(const std::string& args_json) {
  Json parsed = json_parse_lenient(args_json);
  if (parsed.is_discarded()) return Json::object();
  return parsed;
}

}  // namespace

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
    case OrderedJson::value_t::string:
      return v.get<std::string>();
    case OrderedJson::value_t::boolean:
      return v.get<bool>();
    case OrderedJson::value_t::number_integer:
      return v.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
      return v.get<double>();
    case OrderedJson::value_t::binary:
    case OrderedJson::value_t::discarded:
    case OrderedJson::value_t::null:
      break;
  }
  return nullptr;
}

std::vector<Json> openai_tool_calls_json(const std::vector<ToolCallOut>& calls) {
  std::vector<Json> out;
  out.reserve(calls.size());
  for (const auto& c : calls)
    out.push_back(Json{{"function", {{"arguments", c.args_json}, {"name", c.name}}},
                       {"id", c.id},
                       {"type", "function"}});
  return out;
}

std::vector<Json> openai_messages_json(const std::vector<Msg>& messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.role == "assistant" && !m.tool_calls.empty()) {
      out.push_back(Json{{"content", m.content},
                         {"role", "assistant"},
                         {"tool_calls", openai_tool_calls_json(m.tool_calls)}});
    } else if (m.role == "tool") {
      out.push_back(Json{{"content", m.content}, {"role", "tool"}, {"tool_call_id", m.tool_call_id}});
    } else if (m.role == "user" && !m.images.empty()) {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push_back(text_block(m.content));
      for (const auto& img : m.images)
        parts.push_back(Json{{"image_url", {{"url", img}}}, {"type", "image_url"}});
      out.push_back(Json{{"content", std::move(parts)}, {"role", "user"}});
    } else {
      out.push_back(Json{{"content", m.content}, {"role", m.role}});
    }
  }
  return out;
}

std::vector<Json> openai_tools_json(const std::vector<ToolDef>& tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& t : tools)
    out.push_back(Json{{"function", {{"description", t.description},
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
  body["messages"] = openai_messages_json(messages);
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
        blocks.push_back(
            Json{{"id", c.id}, {"input", tool_input(c.args_json)}, {"name", c.name}, {"type", "tool_use"}});
    } else if (m.role == "tool") {
      role = "user";
      blocks.push_back(Json{{"content", m.content}, {"tool_use_id", m.tool_call_id}, {"type", "tool_result"}});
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
    auto member = [&](const char* key) { return f.is_object() && f.contains(key) ? f[key] : Json(); };
    Json params = member("parameters");
    if (!params.is_object()) params = Json{{"properties", Json::object()}, {"type", "object"}};
    list.push_back(
        Json{{"description", member("description")}, {"input_schema", std::move(params)}, {"name", member("name")}});
  }
  if (!list.empty()) body["tools"] = std::move(list);
  return body;
}

}  // namespace pv
