#include "mcp/mcp_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_texts_client.hpp"

namespace pv {
namespace {

using mcp_text::fill;

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string tool_prefix(std::string_view id) {
  return std::string(MCP_TOOL_PREFIX) + std::string(id) + "__";
}

// The whole listing on a connection whose lock the caller holds: the cache, else every page,
// which then fills the cache (and the map of exported names to listed ones).
Result<const std::vector<Json>*> list_locked(const McpServerConfig& e, McpConnection& conn,
                                             const std::atomic<bool>* stop) PV_REQUIRES(conn.lock) {
  if (mcp_server_stopped(conn)) return mcp_server_stopped_error();
  if (mcp_server_exited(conn)) return mcp_server_exited_error();
  if (conn.tools_cache) return &*conn.tools_cache;
  std::vector<Json> tools;
  Json params = Json::object();
  bool cut = false;
  for (int page = 1; page <= MCP_MAX_LIST_PAGES; ++page) {
    Result<Json> reply =
        mcp_request(conn, "tools/list", std::move(params), McpRequestOptions{stop, false});
    if (!reply) return std::move(reply).take_error();
    if (!reply->is_object()) break;  // no "nextCursor": the listing is complete
    if (auto list = reply->find("tools"); list != reply->end() && list->is_array()) {
      for (Json& t : *list) tools.push_back(std::move(t));
    }
    auto cursor = reply->find("nextCursor");
    if (cursor == reply->end() || cursor->is_null()) break;
    if (page == MCP_MAX_LIST_PAGES) {
      cut = true;
      break;
    }
    params = Json{{"cursor", std::move(*cursor)}};
  }
  if (cut) {
    // How many more there are is unknown without asking for them.
    mcp_log(Json{{"error", "tools/list stopped after " + std::to_string(MCP_MAX_LIST_PAGES) +
                               " pages; the server offered at least one more page, not read"},
                 {"event", "mcp_tools_list_cut"},
                 {"server", e.name},
                 {"tools", tools.size()}});
  }
  conn.listed_names.clear();
  for (const Json& t : tools) {
    auto n = t.is_object() ? t.find("name") : t.end();
    if (t.is_object() && n != t.end() && n->is_string()) {
      // The first listed tool with an exported name is the one that was offered.
      conn.listed_names.emplace(mcp_exported_name(e.id, n->get_ref<const std::string&>()),
                                n->get<std::string>());
    }
  }
  conn.tools_cut = cut;
  conn.tools_cache = std::move(tools);
  return &*conn.tools_cache;
}

// A failure on a connection, with the end of the server's standard error when it has ended;
// a connection given up or ended leaves the map.
Error failure_on(const McpServerConfig& e, const McpConnectionRef& conn, Error error) {
  if (mcp_server_given_up(*conn) || mcp_server_exited(*conn)) retire_mcp_connection(e.id, conn);
  return fail(mcp_failure_text(*conn, std::move(error.text)), error.kind);
}

void log_trimmed(const McpServerConfig& e, const std::string& tool, const char* what,
                 std::size_t size) {
  mcp_log(Json{{"event", "mcp_tool_trimmed"},
               {"server", e.name},
               {"size", size},
               {"tool", tool},
               {"what", what}});
}

Json tool_definition(const McpServerConfig& e, const Json& tool, const McpExportedTool& names) {
  const std::string& exported = names.exported;
  std::string description = mcp_text::TOOL_NO_DESCRIPTION;
  if (auto d = tool.find("description"); d != tool.end() && d->is_string()) {
    const std::string& text = d->get_ref<const std::string&>();
    const std::string_view kept = utf8_first(text, MCP_TOOL_DESCRIPTION_MAX_CHARS);
    description = kept;
    if (kept.size() < text.size()) {
      description += mcp_text::TOOL_DESCRIPTION_CUT;
      log_trimmed(e, names.listed, "description", utf8_count(text));
    }
  }
  Json parameters = {{"properties", Json::object()}, {"type", "object"}};
  if (auto s = tool.find("inputSchema"); s != tool.end() && s->is_object()) {
    const std::size_t size = json_dump(*s).size();
    if (size <= MCP_TOOL_SCHEMA_MAX_BYTES) {
      parameters = *s;
    } else {
      parameters["description"] = mcp_text::TOOL_SCHEMA_CUT;
      log_trimmed(e, names.listed, "inputSchema", size);
    }
  }
  return Json{{"function",
               {{"description", fill(mcp_text::TOOL_DESCRIPTION, {e.name, e.trust, description})},
                {"name", exported},
                {"parameters", std::move(parameters)}}},
              {"type", "function"}};
}

McpCallResult call_failed(const McpServerConfig& e, const std::string& tool,
                          const std::string& error) {
  mcp_log(Json{
      {"error", error}, {"event", "mcp_tool_call_failed"}, {"server", e.name}, {"tool", tool}});
  return {false, fill(mcp_text::CALL_FAILED, {e.name, tool, error})};
}

bool list_retry(ErrorKind kind) {
  return kind == ErrorKind::Transport || kind == ErrorKind::Timeout;
}

}  // namespace

std::string mcp_tool_part(std::string_view listed) {
  std::string out;
  std::size_t i = 0;
  while (i < listed.size()) {
    const unsigned char c = static_cast<unsigned char>(listed[i]);
    if (c < 0x80) {
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
      out += kept ? static_cast<char>(c) : '_';
      ++i;
    } else {
      utf8_next(listed, i);  // one '_' per character, whatever its length
      out += '_';
    }
  }
  return out.empty() ? "tool" : out;
}

std::string mcp_exported_name(std::string_view id, std::string_view listed) {
  std::string name = tool_prefix(id) + mcp_tool_part(listed);
  if (name.size() <= MCP_TOOL_NAME_MAX) return name;
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(fnv1a64(listed) & 0xffffffffU));
  name.resize(MCP_TOOL_NAME_MAX - 9);
  name += '_';
  name += hash;
  return name;
}

bool mcp_server_id_fits(std::string_view id) {
  return tool_prefix(id).size() + MCP_TOOL_PART_MIN <= MCP_TOOL_NAME_MAX;
}

McpExportedTools mcp_tool_names(std::string_view id, const std::vector<Json>& tools) {
  McpExportedTools names;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json& t = tools[i];
    if (!t.is_object()) continue;
    auto n = t.find("name");
    if (n == t.end() || !n->is_string()) continue;
    McpExportedTool entry{mcp_exported_name(id, n->get_ref<const std::string&>()),
                          n->get<std::string>(), i};
    if (seen.insert(entry.exported).second) {
      names.kept.push_back(std::move(entry));
    } else {
      names.duplicates.push_back(std::move(entry));
    }
  }
  return names;
}

Result<std::vector<Json>> list_mcp_tools(const McpServerConfig& entry,
                                         const std::atomic<bool>* stop, bool* cut) {
  const std::uint64_t mark = mcp_stop_mark(entry.id);
  Error error;
  for (int attempt = 1; attempt <= MCP_MAX_ATTEMPTS; ++attempt) {
    Result<McpConnectionRef> conn = ensure_mcp_server(entry, mark, stop);
    if (!conn) return std::move(conn).take_error();
    Result<std::vector<Json>> listed = [&]() -> Result<std::vector<Json>> {
      MutexLock lk((*conn)->lock);
      Result<const std::vector<Json>*> cached = list_locked(entry, **conn, stop);
      if (!cached) return std::move(cached).take_error();
      if (cut != nullptr) *cut = (*conn)->tools_cut;
      return **cached;
    }();
    if (listed) return listed;
    const bool retry = list_retry(listed.error_kind());
    if (!retry || attempt == MCP_MAX_ATTEMPTS) {
      if (retry) retire_mcp_connection(entry.id, *conn);
      return failure_on(entry, *conn, std::move(listed).take_error());
    }
    retire_mcp_connection(entry.id, *conn);
    error = std::move(listed).take_error();
  }
  return error;
}

std::vector<Json> mcp_tool_definitions(const std::atomic<bool>* stop, std::size_t room) {
  const std::vector<McpServerConfig> servers = load_mcp_servers();
  // Listed at the same time: a server that is slow to start costs a task its own wait only.
  std::vector<const McpServerConfig*> listed;
  for (const McpServerConfig& e : servers) {
    if (e.trust != "deny" && mcp_server_id_fits(e.id)) listed.push_back(&e);
  }
  std::vector<std::optional<Result<std::vector<Json>>>> results(listed.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < listed.size(); i = next++) {
      try {
        results[i] = list_mcp_tools(*listed[i], stop);
      } catch (const std::exception& e) {
        results[i] = Result<std::vector<Json>>(fail(e.what()));  // never past a thread of ours
      }
    }
  };
  std::vector<std::thread> workers;
  const std::size_t extra = std::min(listed.size(), MCP_MAX_PARALLEL_STARTS);
  for (std::size_t w = 1; w < extra; ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::exception&) {
      break;  // the calling thread lists the rest
    }
  }
  work();
  for (std::thread& t : workers) t.join();

  std::vector<Json> defs;
  std::set<std::string> taken;
  std::size_t k = 0;
  std::size_t cut_total = 0;
  Json cut_servers = Json::object();  // server name -> tools left out past the room
  for (const McpServerConfig& e : servers) {
    if (e.trust == "deny") continue;
    if (!mcp_server_id_fits(e.id)) {
      mcp_log(Json{{"error", "server id too long for tool names: " + e.id},
                   {"event", "mcp_server_unavailable"},
                   {"server", e.name}});
      continue;
    }
    Result<std::vector<Json>>& tools = *results[k++];
    if (!tools) {
      if (tools.error_kind() != ErrorKind::Stopped) {
        mcp_log(Json{
            {"error", tools.error()}, {"event", "mcp_server_unavailable"}, {"server", e.name}});
      }
      continue;
    }
    // Two tools of one name make the providers refuse every request: the first keeps it (also
    // across two entries whose names give one id, whose calls all go to the first entry).
    const McpExportedTools names = mcp_tool_names(e.id, *tools);
    std::vector<const McpExportedTool*> left_out;
    for (const McpExportedTool& d : names.duplicates) left_out.push_back(&d);
    for (const McpExportedTool& kept : names.kept) {
      if (taken.count(kept.exported) != 0) {
        left_out.push_back(&kept);
        continue;
      }
      if (defs.size() >= room) {
        ++cut_total;
        cut_servers[e.name] = cut_servers.value(e.name, 0) + 1;
        continue;
      }
      taken.insert(kept.exported);
      defs.push_back(tool_definition(e, (*tools)[kept.index], kept));
    }
    for (const McpExportedTool* d : left_out) {
      mcp_log(Json{{"error", "exported name already taken: " + d->exported},
                   {"event", "mcp_tool_skipped"},
                   {"server", e.name},
                   {"tool", d->listed}});
    }
  }
  if (cut_total > 0) {
    mcp_log(Json{{"event", "mcp_tools_cut"},
                 {"left_out", cut_total},
                 {"limit", room},
                 {"offered", defs.size()},
                 {"servers", std::move(cut_servers)}});
  }
  return defs;
}

std::string mcp_call_body(const Json& r) {
  if (r.is_object()) {
    if (auto content = r.find("content");
        content != r.end() && content->is_array() && !content->empty()) {
      std::string body;
      bool first = true;
      for (const Json& item : *content) {
        if (!first) body += '\n';
        first = false;
        auto text = item.is_object() ? item.find("text") : item.end();
        if (item.is_object() && text != item.end() && text->is_string()) {
          body += text->get_ref<const std::string&>();
        } else {
          body += json_dump(item);
        }
      }
      return body;
    }
  }
  return json_dump(r);
}

std::string mcp_call_status(const Json& r) {
  if (r.is_object()) {
    if (auto e = r.find("isError"); e != r.end() && e->is_boolean() && e->get<bool>())
      return "error";
  }
  return "ok";
}

McpCallResult call_mcp_tool(const std::string& name, const Json& arguments,
                            const std::atomic<bool>* stop) {
  const auto parsed = parse_mcp_tool_name(name);
  if (!parsed) return {false, fill(mcp_text::BAD_TOOL_NAME, {name})};
  const std::string& tool = parsed->tool;
  const std::optional<McpServerConfig> found = find_mcp_server(parsed->id);
  if (!found) return {false, fill(mcp_text::NO_SERVER, {parsed->id})};
  const McpServerConfig& e = *found;
  if (e.trust == "deny") return {false, fill(mcp_text::SERVER_DENIED, {e.name})};

  const std::uint64_t mark = mcp_stop_mark(e.id);
  for (int attempt = 1; attempt <= MCP_MAX_ATTEMPTS; ++attempt) {
    Result<McpConnectionRef> conn = ensure_mcp_server(e, mark, stop);
    if (!conn) return call_failed(e, tool, conn.error());
    Result<Json> reply = [&]() -> Result<Json> {
      MutexLock lk((*conn)->lock);
      // The exported name is only ours: the server gets the name it listed.
      Result<const std::vector<Json>*> tools = list_locked(e, **conn, stop);
      if (!tools) return std::move(tools).take_error();
      const auto listed = (*conn)->listed_names.find(name);
      return mcp_request(
          **conn, "tools/call",
          Json{{"arguments", arguments},
               {"name", listed == (*conn)->listed_names.end() ? tool : listed->second}},
          McpRequestOptions{stop, true});
    }();
    if (reply) {
      const std::string status = mcp_call_status(*reply);
      return {status == "ok",
              fill(mcp_text::CALL_RESULT, {status, e.name, tool, mcp_call_body(*reply)})};
    }
    const bool retry = reply.error_kind() == ErrorKind::Transport;
    if (retry) retire_mcp_connection(e.id, *conn);
    if (!retry || attempt == MCP_MAX_ATTEMPTS)
      return call_failed(e, tool, failure_on(e, *conn, std::move(reply).take_error()).text);
  }
  return call_failed(e, tool, "");  // not reached
}

Json test_mcp_server(const std::string& name, std::size_t room) {
  const std::string_view wanted = trim(name);
  for (const McpServerConfig& e : load_mcp_servers()) {
    if (e.name != wanted) continue;
    bool cut = false;
    Result<std::vector<Json>> tools = list_mcp_tools(e, nullptr, &cut);
    if (!tools) return Json{{"error", tools.error()}, {"name", e.name}, {"ok", false}};
    Json names = Json::array();
    for (const Json& t : *tools) {
      if (names.size() >= MCP_TEST_MAX_NAMES) break;
      if (!t.is_object()) continue;
      if (auto n = t.find("name"); n != t.end() && n->is_string()) names.push_back(*n);
    }
    const std::size_t exported = mcp_tool_names(e.id, *tools).kept.size();
    const std::size_t to_model = std::min(exported, room);
    Json result = {{"model_tool_count", to_model},
                   {"name", e.name},
                   {"ok", true},
                   {"tool_count", tools->size()},
                   {"tools", std::move(names)}};
    std::string note;
    if (cut) note = fill(mcp_text::TEST_LIST_CUT, {std::to_string(MCP_MAX_LIST_PAGES)});
    if (to_model < exported) {
      if (!note.empty()) note += mcp_text::TEST_NOTE_SEPARATOR;
      note += fill(mcp_text::TEST_MODEL_CUT, {std::to_string(room), std::to_string(to_model)});
    }
    if (!note.empty()) result["note"] = std::move(note);
    return result;
  }
  return Json{{"error", mcp_text::TEST_NOT_CONFIGURED}, {"ok", false}};
}

}  // namespace pv
