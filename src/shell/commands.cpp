#include "shell/commands.hpp"

#include <array>
#include <exception>
#include <utility>
#include <variant>

#include "agent/run_task.hpp"
#include "base/utf8.hpp"
#include "mcp/mcp_commands.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_tools.hpp"
#include "platform/blocking_pool.hpp"
#include "shell/command_runtime.hpp"
#include "shell/command_texts.hpp"
#include "shell/pool_commands.hpp"
#include "shell/setup_commands.hpp"
#include "shell/task_commands.hpp"
#include "shell/update.hpp"
#include "skills/skill_commands.hpp"
#include "store/command_records.hpp"
#include "store/data_dir.hpp"
#include "store/session_json.hpp"
#include "store/session_store.hpp"
#include "tools/tool_definitions.hpp"

namespace pv {

// ---- argument kinds

CommandArgs::CommandArgs(std::string_view command, const Json& args)
    : command_(command), args_(args) {}

const Json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

Error CommandArgs::bad(std::string_view key) const {
  return fail(fill(BAD_ARGUMENT, {command_, key}));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_string()) return bad(key);
  return utf8_lossy(v->get_ref<const std::string&>());
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::optional<std::string>{};
  if (!v->is_string()) return bad(key);
  return std::optional<std::string>(utf8_lossy(v->get_ref<const std::string&>()));
}

Result<bool> CommandArgs::flag(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_boolean()) return bad(key);
  return v->get<bool>();
}

Result<std::optional<std::vector<std::string>>> CommandArgs::optional_texts(
    std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return bad(key);
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return bad(key);
    out.push_back(utf8_lossy(e.get_ref<const std::string&>()));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// ---- the bodies

namespace {

struct Call {
  const ShellServices& services;
  const AppHandlePtr& app;
  const PV& pv;
  const CommandArgs& args;
  std::uint64_t job;  // the pool job's number; 0 inline
};

// Records (probe results) keep their declared key order; everything else is byte-ordered.
using Answer = std::variant<Json, OrderedJson>;
using Outcome = Result<Answer>;
using Body = Outcome (*)(const Call&);

#define PV_ARG(var, expr)                                     \
  auto var##_read = (expr);                                   \
  if (!var##_read) return std::move(var##_read).take_error(); \
  auto var = std::move(*var##_read)

Outcome from(Result<Json> r) {
  if (!r) return std::move(r).take_error();
  return Answer(std::move(*r));
}

Outcome from(Status s) {
  if (!s) return std::move(s).take_error();
  return Answer(Json(nullptr));
}

Outcome body_get_state(const Call& c) {
  Json state = get_state();
  // The key screen says where the key is kept.
  state["data_dir"] = data_dir_shown();
  // A page loaded while a task runs (a reload) picks the task up again.
  if (std::optional<std::string> running = running_task_session(c.pv))
    state["running_session"] = std::move(*running);
  return Answer(std::move(state));
}

Outcome body_activate(const Call& c) {
  PV_ARG(provider_id, c.args.text("providerId"));
  PV_ARG(key, c.args.text("key"));
  PV_ARG(model, c.args.text("model"));
  PV_ARG(base_url, c.args.optional_text("baseUrl"));
  return from(activate(provider_id, key, model, base_url));
}

Outcome body_set_model(const Call& c) {
  PV_ARG(model, c.args.text("model"));
  return from(set_model(model));
}

Outcome body_deactivate(const Call&) {
  return Answer(deactivate());
}

Outcome body_detect_key(const Call& c) {
  PV_ARG(key, c.args.text("key"));
  return Answer(probe_results_json(detect_key(c.services.probe_key, key)));
}

Outcome body_list_models(const Call& c) {
  return Answer(Json(list_models(c.services.fetch_models)));
}

Outcome body_send_message(const Call& c) {
  PV_ARG(session_id, c.args.text("sessionId"));
  PV_ARG(text, c.args.text("text"));
  PV_ARG(mode, c.args.optional_text("mode"));
  PV_ARG(images, c.args.optional_texts("images"));
  return from(send_message(c.services.start_task, c.app, c.pv, std::move(session_id),
                           std::move(text), mode, std::move(images)));
}

Outcome body_stop_task(const Call& c) {
  stop_task(c.pv);
  return Answer(Json(nullptr));
}

Outcome body_resolve_confirm(const Call& c) {
  PV_ARG(id, c.args.text("id"));
  PV_ARG(approve, c.args.flag("approve"));
  resolve_confirm(c.pv, id, approve);
  return Answer(Json(nullptr));
}

Outcome body_open_target(const Call& c) {
  PV_ARG(target, c.args.text("target"));
  return from(open_target_command(c.services.open_target, target, c.job));
}

Outcome body_mcp_test(const Call& c) {
  PV_ARG(name, c.args.text("name"));
  return Answer(mcp_test_command(c.services.test_mcp_server, name, c.job));
}

Outcome body_skill_install_git(const Call& c) {
  PV_ARG(url, c.args.text("url"));
  return from(skill_install_git_command(c.services.install_skill, url, c.job));
}

Outcome body_check_update(const Call& c) {
  return from(c.services.check_update());
}

Outcome body_download_update(const Call& c) {
  PV_ARG(url, c.args.text("url"));
  return from(c.services.download_update(url));
}

Outcome body_access_modes(const Call&) {
  return Answer(access_modes_json());
}

Outcome body_session_new(const Call&) {
  return Answer(Json(session_new()));
}

// The three bodies that read session files run on the task runtime: a folder of big sessions
// takes seconds to read, which would hold the window.
Outcome body_session_load(const Call& c) {
  PV_ARG(id, c.args.text("id"));
  PV_ARG(part, c.args.optional_text("part"));
  if (part && *part == "folded") {
    // The folded messages, asked for when the user opens them.
    auto folded = load_folded(id);
    if (!folded) return fail(folded.error());
    return Answer(Json{{"folded", folded_value(*folded)}, {"id", id}});
  }
  auto read = read_session(id);
  if (read && *read) return Answer(session_value(**read));
  Json none{{"id", id}, {"msgs", Json::array()}};
  // The page says why the conversation cannot be shown; the file stays as it is.
  if (!read) none["unreadable"] = read.error();
  return Answer(std::move(none));
}

Outcome body_sessions_list(const Call&) {
  return Answer(session_summaries_json(sessions_list()));
}

Outcome body_sessions_search(const Call& c) {
  PV_ARG(query, c.args.text("query"));
  return Answer(session_summaries_json(sessions_search(query)));
}

Outcome body_session_delete(const Call& c) {
  PV_ARG(id, c.args.text("id"));
  session_delete(id);
  return Answer(Json(nullptr));
}

Outcome body_skills_list(const Call&) {
  return Answer(Json(list_skills()));
}

Outcome body_skills_search(const Call& c) {
  PV_ARG(query, c.args.text("query"));
  return Answer(Json(search_skills(query)));
}

Outcome body_skill_set_enabled(const Call& c) {
  PV_ARG(id, c.args.text("id"));
  PV_ARG(on, c.args.flag("on"));
  return from(set_skill_enabled(id, on));
}

Outcome body_skill_remove(const Call& c) {
  PV_ARG(id, c.args.text("id"));
  return from(remove_skill(id));
}

Outcome mcp_outcome(Result<McpListResult> r) {
  if (!r) return std::move(r).take_error();
  return Answer(to_json(*r));
}

Outcome body_mcp_list(const Call&) {
  return Answer(to_json(list_mcp_servers()));
}

Outcome body_mcp_save(const Call& c) {
  PV_ARG(name, c.args.text("name"));
  PV_ARG(command, c.args.text("command"));
  PV_ARG(args, c.args.text("args"));
  PV_ARG(trust, c.args.text("trust"));
  return mcp_outcome(save_mcp_server(name, command, args, trust));
}

Outcome body_mcp_remove(const Call& c) {
  PV_ARG(name, c.args.text("name"));
  return mcp_outcome(remove_mcp_server(name));
}

Outcome body_win_minimize(const Call& c) {
  c.app->minimize_main_window();
  return Answer(Json(nullptr));
}

Outcome body_win_close(const Call& c) {
  c.services.shutdown_mcp();
  c.app->exit(0);
  return Answer(Json(nullptr));
}

#undef PV_ARG

enum class CommandRun {
  Inline,   // on the caller's (UI) thread, before invoke_dispatch returns
  Task,     // on the command runtime
  Pool,     // on the command pool: waits on a child process
  Confirm,  // on the confirmation lane: never queued behind the slow commands
};

struct CommandInfo {
  std::string_view name;
  CommandRun run;
};

struct Entry {
  CommandInfo info;
  Body body;
};

constexpr auto ENTRIES = std::to_array<Entry>({
    {{"get_state", CommandRun::Inline}, body_get_state},
    {{"activate", CommandRun::Inline}, body_activate},
    {{"set_model", CommandRun::Inline}, body_set_model},
    {{"deactivate", CommandRun::Inline}, body_deactivate},
    {{"detect_key", CommandRun::Task}, body_detect_key},
    {{"list_models", CommandRun::Task}, body_list_models},
    {{"send_message", CommandRun::Inline}, body_send_message},
    {{"stop_task", CommandRun::Inline}, body_stop_task},
    {{"resolve_confirm", CommandRun::Confirm}, body_resolve_confirm},
    {{"open_target", CommandRun::Pool}, body_open_target},
    {{"mcp_test", CommandRun::Pool}, body_mcp_test},
    {{"skill_install_git", CommandRun::Pool}, body_skill_install_git},
    {{"check_update", CommandRun::Task}, body_check_update},
    {{"download_update", CommandRun::Task}, body_download_update},
    {{"access_modes", CommandRun::Inline}, body_access_modes},
    {{"session_new", CommandRun::Inline}, body_session_new},
    {{"session_load", CommandRun::Task}, body_session_load},
    {{"sessions_list", CommandRun::Task}, body_sessions_list},
    {{"sessions_search", CommandRun::Task}, body_sessions_search},
    {{"session_delete", CommandRun::Inline}, body_session_delete},
    {{"skills_list", CommandRun::Inline}, body_skills_list},
    {{"skills_search", CommandRun::Inline}, body_skills_search},
    {{"skill_set_enabled", CommandRun::Inline}, body_skill_set_enabled},
    {{"skill_remove", CommandRun::Inline}, body_skill_remove},
    {{"mcp_list", CommandRun::Inline}, body_mcp_list},
    {{"mcp_save", CommandRun::Inline}, body_mcp_save},
    {{"mcp_remove", CommandRun::Inline}, body_mcp_remove},
    {{"win_minimize", CommandRun::Inline}, body_win_minimize},
    {{"win_close", CommandRun::Inline}, body_win_close},
});
static_assert(ENTRIES.size() == 29);  // a command more or less changes what the page may call

const Entry* find_entry(std::string_view name) {
  for (const auto& e : ENTRIES)
    if (e.info.name == name) return &e;
  return nullptr;
}

// Reads the arguments, runs the body and answers once; an escaping exception is answered too.
void run_and_answer(const Entry& entry, const ShellServices& services, const AppHandlePtr& app,
                    const PV& pv, const Json& args, Reply& reply, std::uint64_t job) {
  const std::string_view name = entry.info.name;
  Outcome outcome = fail("");
  try {
    const CommandArgs reader(name, args);
    outcome = entry.body(Call{services, app, pv, reader, job});
  } catch (...) {
    outcome = fail(fill(COMMAND_FAULT, {name, exception_text(std::current_exception())}));
  }
  if (!outcome) return reply.error(outcome.error());
  try {
    if (auto* ordered = std::get_if<OrderedJson>(&*outcome))
      reply.ok_ordered(std::move(*ordered));
    else
      reply.ok(std::get<Json>(std::move(*outcome)));
  } catch (...) {
    // The channel itself failed to take the value (a reply is answered at most once, so this
    // only reaches a reply that was not answered yet).
    reply.error(fill(COMMAND_FAULT, {name, exception_text(std::current_exception())}));
  }
}

}  // namespace

std::shared_ptr<const ShellServices> default_shell_services() {
  static const std::shared_ptr<const ShellServices> services = [] {
    auto s = std::make_shared<ShellServices>();
    s->start_task = start_agent_task;
    s->probe_key = [](std::string key, const ProviderSpec& row) {
      return probe_provider_key(std::move(key), row);
    };
    s->fetch_models = [](std::string_view id, std::string_view key) {
      return fetch_models(id, key);
    };
    s->open_target = open_target_json;
    s->test_mcp_server = [](const std::string& name) {
      return test_mcp_server(name, mcp_room_after_builtins());
    };
    s->install_skill = [](const std::string& url) { return install_skill_from_git(url); };
    s->check_update = []() -> Result<Json> { return update_info_json(check_update()); };
    s->download_update = [](const std::string& url) -> Result<Json> {
      Result<std::string> r = download_update(url);
      if (!r) return std::move(r).take_error();
      return Json(std::move(*r));
    };
    s->shutdown_mcp = shutdown_mcp_servers;
    return s;
  }();
  return services;
}

bool invoke_dispatch(const std::shared_ptr<const ShellServices>& services, const AppHandlePtr& app,
                     const PV& pv, const std::string& name, Json args, ReplyPtr reply) {
  const Entry* entry = find_entry(name);
  if (entry == nullptr) return false;
  if (entry->info.run == CommandRun::Inline) {
    run_and_answer(*entry, *services, app, pv, args, *reply, 0);
    return true;
  }
  CommandRuntime& runtime = entry->info.run == CommandRun::Task      ? CommandRuntime::tasks()
                            : entry->info.run == CommandRun::Confirm ? CommandRuntime::confirms()
                                                                     : CommandRuntime::pool();
  auto posted =
      runtime.post([entry, services, app, pv, args = std::move(args), reply](std::uint64_t job) {
        run_and_answer(*entry, *services, app, pv, args, *reply, job);
      });
  if (!posted) reply->error(fill(COMMAND_FAULT, {name, posted.error()}));
  return true;
}

bool invoke_dispatch(const AppHandlePtr& app, const PV& pv, const std::string& name, Json args,
                     ReplyPtr reply) {
  return invoke_dispatch(default_shell_services(), app, pv, name, std::move(args),
                         std::move(reply));
}

CommandHandler make_command_handler(std::shared_ptr<const ShellServices> services) {
  return [services = std::move(services)](const AppHandlePtr& app, const PV& pv,
                                          const std::string& name, Json args, ReplyPtr reply) {
    if (!invoke_dispatch(services, app, pv, name, std::move(args), reply))
      reply->error(fill(UNKNOWN_COMMAND, {name}));
  };
}

}  // namespace pv
