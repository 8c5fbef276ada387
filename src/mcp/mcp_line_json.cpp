#include "mcp/mcp_line_json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <utility>

#include "mcp/mcp_wire.hpp"

namespace pv {

static_assert(MCP_LINE_PADDING >= simdjson::SIMDJSON_PADDING);

namespace {

// A parser that grew past this for a long line gives its buffers back afterwards.
constexpr std::size_t KEPT_CAPACITY = std::size_t{1} << 20;

// The element as the program's JSON, as nlohmann's own parser makes it (integers that are not
// negative are unsigned); `items` counts the values made.
Json to_json(simdjson::dom::element e, std::size_t& items) {
  ++items;
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Json out = Json::array();
      const simdjson::dom::array array = e.get_array().value_unsafe();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(std::min<std::size_t>(array.size(), 65536));  // size() saturates
      for (simdjson::dom::element v : array) elements.push_back(to_json(v, items));
      return out;
    }
    case simdjson::dom::element_type::OBJECT: {
      Json out = Json::object();
      const simdjson::dom::object object = e.get_object().value_unsafe();
      auto& members = out.get_ref<Json::object_t&>();
      // A key given twice keeps its last value, as the program's parser does.
      for (simdjson::dom::key_value_pair kv : object)
        members.insert_or_assign(std::string(kv.key), to_json(kv.value, items));
      return out;
    }
    case simdjson::dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) return Json(static_cast<std::uint64_t>(v));
      return Json(v);
    }
    case simdjson::dom::element_type::UINT64: return Json(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: return Json(e.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING:
      return Json(std::string(e.get_string().value_unsafe()));
    case simdjson::dom::element_type::BOOL: return Json(e.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE: break;
  }
  return Json(nullptr);
}

// Whether the message is the reply (no "method", an "id" of the number n) to request n.
bool is_reply_to(simdjson::dom::object msg, std::uint64_t n) {
  if (!msg["method"].error()) return false;
  simdjson::dom::element id;
  if (msg["id"].get(id)) return false;
  if (id.type() == simdjson::dom::element_type::UINT64) return id.get_uint64().value_unsafe() == n;
  if (id.type() == simdjson::dom::element_type::INT64) {
    const std::int64_t v = id.get_int64().value_unsafe();
    return v >= 0 && static_cast<std::uint64_t>(v) == n;
  }
  return false;
}

// Whether a tool of `items` values and `bytes` bytes still fits; if so it is counted in.
bool take_within(McpListBudget budget, McpListUsage& usage, std::size_t items, std::size_t bytes) {
  if (usage.items + items > budget.items || usage.bytes + bytes > budget.bytes) {
    usage.cut = true;
    return false;
  }
  usage.items += items;
  usage.bytes += bytes;
  return true;
}

// The tools of a listing reply while they fit the budget; those past it are not made at all.
Json budgeted_tools(simdjson::dom::array tools, McpListBudget budget, McpListUsage& usage) {
  Json out = Json::array();
  for (simdjson::dom::element t : tools) {
    std::size_t items = 0;
    Json tool = to_json(t, items);
    if (!take_within(budget, usage, items, json_dump(tool).size())) break;
    out.push_back(std::move(tool));
  }
  return out;
}

// A reply to a listing, its "result"."tools" kept within the budget.
Json budgeted_reply(simdjson::dom::object msg, McpListBudget budget, McpListUsage& usage) {
  Json out = Json::object();
  std::size_t items = 0;
  for (simdjson::dom::key_value_pair kv : msg) {
    simdjson::dom::object result;
    if (kv.key != "result" || kv.value.get(result)) {
      out[std::string(kv.key)] = to_json(kv.value, items);
      continue;
    }
    Json r = Json::object();
    for (simdjson::dom::key_value_pair rk : result) {
      simdjson::dom::array tools;
      if (rk.key == "tools" && !rk.value.get(tools)) {
        r["tools"] = budgeted_tools(tools, budget, usage);
      } else {
        r[std::string(rk.key)] = to_json(rk.value, items);
      }
    }
    out["result"] = std::move(r);
  }
  return out;
}

// The values of a tree, counted as to_json counts them.
std::size_t value_count(const Json& v) {
  std::size_t n = 1;
  if (v.is_structured()) {
    for (const Json& child : v) n += value_count(child);
  }
  return n;
}

// The same cut on a tree made by the fallback parser.
void trim_tools(Json& msg, McpListBudget budget, McpListUsage& usage) {
  auto result = msg.find("result");
  if (result == msg.end() || !result->is_object()) return;
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return;
  Json kept = Json::array();
  for (Json& t : *tools) {
    if (!take_within(budget, usage, value_count(t), json_dump(t).size())) break;
    kept.push_back(std::move(t));
  }
  *tools = std::move(kept);
}

}  // namespace

struct McpLineParser::Impl {
  simdjson::dom::parser parser;
};

McpLineParser::McpLineParser() : impl_(std::make_unique<Impl>()) {}
McpLineParser::~McpLineParser() = default;

McpLine McpLineParser::parse(std::string_view text, std::optional<std::uint64_t> budget_id,
                             McpListBudget budget) {
  McpLine line;
  simdjson::dom::parser& p = impl_->parser;
  if (p.capacity() < text.size() || p.max_depth() != JSON_MAX_DEPTH) {
    if (p.allocate(std::max(text.size(), std::size_t{4096}), JSON_MAX_DEPTH)) return line;
  }
  simdjson::dom::element root;
  const simdjson::error_code error = p.parse(text.data(), text.size(), false).get(root);
  if (error == simdjson::DEPTH_ERROR) {
    line.end = McpLine::End::TooDeep;
  } else if (error) {
    // What simdjson refuses and the program reads all the same: a lone surrogate escape (a
    // JavaScript peer that cut a string inside an emoji), an integer past 64 bits.
    line.value = json_parse_lenient(text);
    if (!line.value.is_discarded()) {
      line.end = McpLine::End::Parsed;
      if (budget_id && is_mcp_reply_to(line.value, *budget_id))
        trim_tools(line.value, budget, line.usage);
    }
  } else {
    simdjson::dom::object msg;
    std::size_t items = 0;
    if (budget_id && !root.get(msg) && is_reply_to(msg, *budget_id)) {
      line.value = budgeted_reply(msg, budget, line.usage);
    } else {
      line.value = to_json(root, items);
    }
    line.end = McpLine::End::Parsed;
  }
  if (p.capacity() > KEPT_CAPACITY) impl_->parser = simdjson::dom::parser();
  return line;
}

}  // namespace pv
