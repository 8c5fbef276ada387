#include "mcp/mcp_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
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

void log_list_cut(const McpServerConfig& e, const std::vector<Json>& tools, McpListCut cut) {
  // How many more there are is unknown without asking for them.
  const std::string error = cut == McpListCut::Pages
                                ? "tools/list stopped after " + std::to_string(MCP_MAX_LIST_PAGES) +
                                      " pages; the server offered at least one more page, not read"
                                : "tools/list stopped at " + std::to_string(MCP_MAX_LISTING_ITEMS) +
                                      " items or " + std::to_string(MCP_MAX_LISTING_BYTES) +
                                      " bytes of tools; the rest was not read";
  mcp_log(Json{{"error", error},
               {"event", "mcp_tools_list_cut"},
               {"server", e.name},
               {"tools", tools.size()}});
}

// Every page of a listing, within MCP_MAX_LIST_PAGES and the listing's budget (for the sum of
// its pages): past the budget the listing stops and keeps what it read.
Result<std::vector<Json>> read_pages(McpConnection& conn, const std::atomic<bool>* stop,
                                     std::chrono::steady_clock::time_point deadline,
                                     McpListCut& cut) PV_REQUIRES(conn.lock) {
  std::vector<Json> tools;
  Json params = Json::object();
  McpListUsage used;
  for (int page = 1; page <= MCP_MAX_LIST_PAGES; ++page) {
    McpListUsage usage;
    McpRequestOptions options;
    options.stop = stop;
    options.deadline = deadline;
    options.list_budget =
        McpListBudget{MCP_MAX_LISTING_ITEMS - used.items, MCP_MAX_LISTING_BYTES - used.bytes};
    options.usage = &usage;
    Result<Json> reply = mcp_request(conn, "tools/list", std::move(params), options);
    if (!reply) return std::move(reply).take_error();
    if (!reply->is_object()) break;  // no "nextCursor": the listing is complete
    if (auto list = reply->find("tools"); list != reply->end() && list->is_array()) {
      for (Json& t : *list) tools.push_back(std::move(t));
    }
    used.items += usage.items;
    used.bytes += usage.bytes;
    if (usage.cut) {
      cut = McpListCut::Budget;
      break;
    }
    auto cursor = reply->find("nextCursor");
    if (cursor == reply->end() || cursor->is_null()) break;
    if (page == MCP_MAX_LIST_PAGES) {
      cut = McpListCut::Pages;
      break;
    }
    params = Json{{"cursor", std::move(*cursor)}};
  }
  return tools;
}

// The whole listing on a connection whose lock the caller holds: the cache, else every page,
// which then fills the cache (and the map of exported names to listed ones).
Result<const std::vector<Json>*> list_locked(
    const McpServerConfig& e, McpConnection& conn, const std::atomic<bool>* stop,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
    PV_REQUIRES(conn.lock) {
  if (mcp_server_stopped(conn)) return mcp_server_stopped_error();
  if (mcp_server_exited(conn)) return mcp_server_exited_error();
  if (conn.tools_cache) return &*conn.tools_cache;
  McpListCut cut = McpListCut::None;
  Result<std::vector<Json>> read = read_pages(conn, stop, deadline, cut);
  if (!read) return std::move(read).take_error();
  std::vector<Json> tools = std::move(read).value();
  if (cut != McpListCut::None) log_list_cut(e, tools, cut);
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

Json tool_definition(const McpServerConfig& e, const Json& tool, const McpExportedTool& names,
                     bool logged = true) {
  const std::string& exported = names.exported;
  std::string description = mcp_text::TOOL_NO_DESCRIPTION;
  if (auto d = tool.find("description"); d != tool.end() && d->is_string()) {
    const std::string& text = d->get_ref<const std::string&>();
    const std::string_view kept = utf8_first(text, MCP_TOOL_DESCRIPTION_MAX_CHARS);
    description = kept;
    if (kept.size() < text.size()) {
      description += mcp_text::TOOL_DESCRIPTION_CUT;
      if (logged) log_trimmed(e, names.listed, "description", utf8_count(text));
    }
  }
  Json parameters = {{"properties", Json::object()}, {"type", "object"}};
  if (auto s = tool.find("inputSchema"); s != tool.end() && s->is_object()) {
    const std::size_t size = json_dump(*s).size();
    if (size <= MCP_TOOL_SCHEMA_MAX_BYTES) {
      parameters = *s;
    } else {
      parameters["description"] = mcp_text::TOOL_SCHEMA_CUT;
      if (logged) log_trimmed(e, names.listed, "inputSchema", size);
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

McpRequestOptions call_options(const std::atomic<bool>* stop) {
  McpRequestOptions options;
  options.stop = stop;
  options.progress = true;
  return options;
}

bool list_retry(ErrorKind kind) {
  return kind == ErrorKind::Transport || kind == ErrorKind::Timeout;
}

std::atomic<std::int64_t> g_task_start_wait_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(MCP_TASK_START_WAIT).count()};

// The listings of one task's servers. They run on threads of their own, so that the task can
// go on without a server whose start takes long while that start goes on (to its own limit);
// whatever the task left behind stays here until the last of them ends.
struct StartRun {
  std::vector<McpServerConfig> listed;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancel{false};  // the task's stop, passed on while the task waits
  Mutex m;
  CondVar cv;
  std::vector<std::optional<Result<std::vector<Json>>>> results PV_GUARDED_BY(m);
  std::size_t taken PV_GUARDED_BY(m) = 0;
  std::size_t done PV_GUARDED_BY(m) = 0;
  bool abandoned PV_GUARDED_BY(m) = false;  // the task went on: nothing more is started
};

void list_next(const std::shared_ptr<StartRun>& run) {
  for (;;) {
    std::size_t i = 0;
    {
      MutexLock lk(run->m);
      i = run->next++;
      if (i >= run->listed.size() || run->abandoned) return;
      ++run->taken;
    }
    Result<std::vector<Json>> result = fail("");
    try {
      result = list_mcp_tools(run->listed[i], &run->cancel);
    } catch (const std::exception& e) {
      result = fail(e.what());  // never past a thread of ours
    }
    {
      MutexLock lk(run->m);
      run->results[i] = std::move(result);
      ++run->done;
    }
    run->cv.notify_all();
  }
}

// Starts the listings together and waits for them, at most the task's start wait (a stop
// ends them all, and the wait with them).
void await_listings(const std::shared_ptr<StartRun>& run, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  const std::size_t n = run->listed.size();
  if (n == 0) return;
  std::size_t threads = 0;
  for (; threads < std::min(n, MCP_MAX_PARALLEL_STARTS); ++threads) {
    try {
      std::thread(list_next, run).detach();
    } catch (const std::exception&) {
      break;
    }
  }
  if (threads == 0) list_next(run);  // no thread to be had: one after another, here
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(g_task_start_wait_ms.load());
  MutexLock lk(run->m);
  bool stopped = false;
  for (;;) {
    if (run->done == n) return;
    if (stopped && run->done == run->taken) return;
    if (!stopped && stop != nullptr && stop->load()) {
      stopped = true;
      run->abandoned = true;
      run->cancel = true;
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (!stopped && now >= deadline) {
      run->abandoned = true;
      return;
    }
    run->cv.wait_until(lk, std::min(deadline, now + MCP_STOP_POLL));
  }
}

std::string late_notice(const std::vector<const McpServerConfig*>& late) {
  std::string names;
  std::string launcher;
  const auto wait_s = std::chrono::ceil<std::chrono::seconds>(
                          std::chrono::milliseconds(g_task_start_wait_ms.load()))
                          .count();
  for (const McpServerConfig* e : late) {
    if (!names.empty()) names += mcp_text::NAME_SEPARATOR;
    names += e->name;
    if (launcher.empty()) launcher = mcp_launcher_of(*e);
    mcp_log(Json{{"event", "mcp_server_late"}, {"server", e->name}, {"waited_s", wait_s}});
  }
  std::string notice = fill(mcp_text::TASK_SERVERS_LATE, {names});
  if (!launcher.empty()) notice += fill(mcp_text::LAUNCHER_HINT, {launcher});
  return notice;
}

// The room of one request's MCP tools, filled in order while each next tool fits.
class DefinitionBudget {
 public:
  // A quiet budget (the server test's) logs nothing.
  explicit DefinitionBudget(McpToolRoom room, bool logged = true) : room_(room), logged_(logged) {}

  void add_server(const McpServerConfig& e, const std::vector<Json>& tools,
                  std::vector<Json>& defs) {
    // Two tools of one name make the providers refuse every request: the first keeps it (also
    // across two entries whose names give one id, whose calls all go to the first entry).
    const McpExportedTools names = mcp_tool_names(e.id, tools);
    std::vector<const McpExportedTool*> left_out;
    for (const McpExportedTool& d : names.duplicates) left_out.push_back(&d);
    for (const McpExportedTool& kept : names.kept) {
      if (taken_.count(kept.exported) != 0) {
        left_out.push_back(&kept);
        continue;
      }
      Json def;
      std::size_t size = 0;
      if (defs.size() < room_.count) {
        def = tool_definition(e, tools[kept.index], kept, logged_);
        size = json_dump(def).size();
      }
      if (defs.size() >= room_.count || bytes_ + size > room_.bytes) {
        ++cut_total_;
        cut_servers_[e.name] = cut_servers_.value(e.name, 0) + 1;
        continue;
      }
      bytes_ += size;
      taken_.insert(kept.exported);
      defs.push_back(std::move(def));
    }
    for (const McpExportedTool* d : left_out) {
      if (!logged_) break;
      mcp_log(Json{{"error", "exported name already taken: " + d->exported},
                   {"event", "mcp_tool_skipped"},
                   {"server", e.name},
                   {"tool", d->listed}});
    }
  }

  void log_cut(std::size_t offered) {
    if (cut_total_ == 0) return;
    mcp_log(Json{{"byte_limit", room_.bytes},
                 {"bytes", bytes_},
                 {"event", "mcp_tools_cut"},
                 {"left_out", cut_total_},
                 {"limit", room_.count},
                 {"offered", offered},
                 {"servers", std::move(cut_servers_)}});
  }

 private:
  McpToolRoom room_;
  bool logged_;
  std::set<std::string> taken_;
  std::size_t bytes_ = 0;
  std::size_t cut_total_ = 0;
  Json cut_servers_ = Json::object();  // server name -> tools left out
};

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
                                         const std::atomic<bool>* stop, McpListCut* cut,
                                         std::chrono::milliseconds start_limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + start_limit;
  const auto late = [&] {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(start_limit).count();
    return fail(fill(MCP_START_LATE, {std::to_string(seconds)}), ErrorKind::Timeout);
  };
  const std::uint64_t mark = mcp_stop_mark(entry.id);
  Error error;
  for (int attempt = 1; attempt <= MCP_MAX_ATTEMPTS; ++attempt) {
    Result<McpConnectionRef> conn = ensure_mcp_server(entry, mark, stop, deadline);
    if (!conn) {
      if (conn.error_kind() == ErrorKind::Timeout && Clock::now() >= deadline) return late();
      return std::move(conn).take_error();
    }
    Result<std::vector<Json>> listed = [&]() -> Result<std::vector<Json>> {
      MutexLock lk((*conn)->lock);
      Result<const std::vector<Json>*> cached = list_locked(entry, **conn, stop, deadline);
      if (!cached) return std::move(cached).take_error();
      if (cut != nullptr) *cut = (*conn)->tools_cut;
      return **cached;
    }();
    if (listed) return listed;
    if (listed.error_kind() == ErrorKind::Timeout && Clock::now() >= deadline) {
      retire_mcp_connection(entry.id, *conn);
      return late();
    }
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

McpToolRoom mcp_tool_room(std::size_t builtin_count, std::size_t builtin_bytes) {
  return McpToolRoom(MODEL_MAX_TOOLS - std::min(builtin_count, MODEL_MAX_TOOLS),
                     MODEL_TOOLS_MAX_BYTES - std::min(builtin_bytes, MODEL_TOOLS_MAX_BYTES));
}

std::chrono::milliseconds set_mcp_task_start_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_task_start_wait_ms.exchange(wait.count()));
}

McpToolSet mcp_tool_set(const std::atomic<bool>* stop, McpToolRoom room) {
  const std::vector<McpServerConfig> servers = load_mcp_servers();
  auto run = std::make_shared<StartRun>();
  for (const McpServerConfig& e : servers) {
    if (e.trust != "deny" && mcp_server_id_fits(e.id)) run->listed.push_back(e);
  }
  {
    MutexLock lk(run->m);
    run->results.resize(run->listed.size());
  }
  await_listings(run, stop);

  McpToolSet set;
  DefinitionBudget budget(room);
  std::size_t k = 0;
  std::vector<const McpServerConfig*> late;
  for (const McpServerConfig& e : servers) {
    if (e.trust == "deny") continue;
    if (!mcp_server_id_fits(e.id)) {
      mcp_log(Json{{"error", "server id too long for tool names: " + e.id},
                   {"event", "mcp_server_unavailable"},
                   {"server", e.name}});
      continue;
    }
    std::optional<Result<std::vector<Json>>> listed;
    {
      MutexLock lk(run->m);
      listed = std::move(run->results[k++]);
    }
    if (!listed) {
      late.push_back(&e);
      continue;
    }
    Result<std::vector<Json>>& tools = *listed;
    if (!tools) {
      if (tools.error_kind() != ErrorKind::Stopped) {
        mcp_log(Json{
            {"error", tools.error()}, {"event", "mcp_server_unavailable"}, {"server", e.name}});
      }
      continue;
    }
    budget.add_server(e, *tools, set.definitions);
  }
  budget.log_cut(set.definitions.size());
  if (!late.empty() && !(stop != nullptr && stop->load())) set.notice = late_notice(late);
  for (const McpServerConfig* e : late) set.late.push_back(e->name);
  return set;
}

std::vector<Json> mcp_tool_definitions(const std::atomic<bool>* stop, McpToolRoom room) {
  return mcp_tool_set(stop, room).definitions;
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
  // A server that the call starts has the start's limit for its start and first listing.
  const auto start_deadline = std::chrono::steady_clock::now() + mcp_start_limit();
  for (int attempt = 1; attempt <= MCP_MAX_ATTEMPTS; ++attempt) {
    Result<McpConnectionRef> conn = ensure_mcp_server(e, mark, stop, start_deadline);
    if (!conn) return call_failed(e, tool, conn.error());
    Result<Json> reply = [&]() -> Result<Json> {
      MutexLock lk((*conn)->lock);
      // The exported name is only ours: the server gets the name it listed.
      Result<const std::vector<Json>*> tools = list_locked(e, **conn, stop, start_deadline);
      if (!tools) return std::move(tools).take_error();
      const auto listed = (*conn)->listed_names.find(name);
      return mcp_request(
          **conn, "tools/call",
          Json{{"arguments", arguments},
               {"name", listed == (*conn)->listed_names.end() ? tool : listed->second}},
          call_options(stop));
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

Json test_mcp_server(const std::string& name, McpToolRoom room) {
  const std::string_view wanted = trim(name);
  for (const McpServerConfig& e : load_mcp_servers()) {
    if (e.name != wanted) continue;
    McpListCut cut = McpListCut::None;
    Result<std::vector<Json>> tools = list_mcp_tools(e, nullptr, &cut);
    if (!tools) {
      std::string error = tools.error();
      if (const std::string launcher = mcp_launcher_of(e);
          !launcher.empty() && tools.error_kind() == ErrorKind::Timeout)
        error += fill(mcp_text::LAUNCHER_HINT, {launcher});
      return Json{{"error", std::move(error)}, {"name", e.name}, {"ok", false}};
    }
    Json names = Json::array();
    for (const Json& t : *tools) {
      if (names.size() >= MCP_TEST_MAX_NAMES) break;
      if (!t.is_object()) continue;
      if (auto n = t.find("name"); n != t.end() && n->is_string()) names.push_back(*n);
    }
    const std::size_t exported = mcp_tool_names(e.id, *tools).kept.size();
    // The same room the task fills, with this server alone in it.
    std::vector<Json> defs;
    DefinitionBudget budget(room, /*logged=*/false);
    budget.add_server(e, *tools, defs);
    const std::size_t to_model = defs.size();
    Json result = {{"model_tool_count", to_model},
                   {"name", e.name},
                   {"ok", true},
                   {"tool_count", tools->size()},
                   {"tools", std::move(names)}};
    std::string note;
    if (cut == McpListCut::Pages)
      note = fill(mcp_text::TEST_LIST_CUT, {std::to_string(MCP_MAX_LIST_PAGES)});
    if (cut == McpListCut::Budget)
      note = fill(mcp_text::TEST_LIST_TOO_BIG, {std::to_string(tools->size())});
    if (to_model < exported) {
      if (!note.empty()) note += mcp_text::TEST_NOTE_SEPARATOR;
      if (to_model >= room.count) {
        note +=
            fill(mcp_text::TEST_MODEL_CUT, {std::to_string(room.count), std::to_string(to_model)});
      } else {
        note +=
            fill(mcp_text::TEST_BYTES_CUT, {std::to_string(room.bytes), std::to_string(to_model)});
      }
    }
    if (!note.empty()) result["note"] = std::move(note);
    return result;
  }
  return Json{{"error", mcp_text::TEST_NOT_CONFIGURED}, {"ok", false}};
}

}  // namespace pv
