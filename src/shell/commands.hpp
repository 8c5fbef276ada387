#pragma once
// The page's commands: matching the name, reading the arguments by kind, running the body
// inline (on the UI thread, in the order the calls arrive), as a task on the command runtime
// (bodies that wait on the network or a lock), on the command pool (bodies that wait on a child
// process) or on the confirmation lane (resolve_confirm), and answering each handled call
// exactly once.
//
// The neighbours whose work is slow or external are reached through ShellServices, so that
// tests can put a scripted provider, opener or a failing body in their place.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "providers/model_list.hpp"
#include "shell/app_handle.hpp"
#include "store/config.hpp"
#include "store/permission_mode.hpp"

namespace pv {

// Reads a command's arguments by key. Each kind fails, with the shell's text naming the
// command and the key, when a required key is absent or null, and for any value of another
// JSON type. Keys that nobody reads are ignored; an argument value that is not an object counts
// as an empty object. Texts are decoded lossily.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& args);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;

 private:
  Error bad(std::string_view key) const;
  const Json* find(std::string_view key) const;

  std::string command_;
  const Json& args_;
};

// Starts one agent task on a thread of its own and returns at once; throws when it cannot.
using TaskStarter = std::function<void(AppConfig config, std::string session_id, std::string text,
                                       std::vector<std::string> images, EventSinkPtr sink, PV pv,
                                       PermissionMode mode)>;
using KeyProbe = std::function<ProbeResult(std::string key, const ProviderSpec& row)>;
using ModelFetch =
    std::function<std::vector<std::string>(std::string_view provider_id, std::string_view key)>;

struct ShellServices {
  TaskStarter start_task;
  KeyProbe probe_key;
  ModelFetch fetch_models;
  std::function<Result<std::string>(const std::string& target)> open_target;
  std::function<Json(const std::string& name)> test_mcp_server;
  std::function<Result<std::string>(const std::string& url)> install_skill;
  std::function<Result<Json>()> check_update;
  std::function<Result<Json>(const std::string& url)> download_update;
  // The program's end for win_close, after the MCP servers are stopped.
  std::function<void()> shutdown_mcp;
};

// The real neighbours.
std::shared_ptr<const ShellServices> default_shell_services();

// Handles one page call: true for the names of the table (the call is answered, now or by its
// task), false for any other name (the call is left unanswered to the caller).
bool invoke_dispatch(const std::shared_ptr<const ShellServices>& services, const AppHandlePtr& app,
                     const PV& pv, const std::string& name, Json args, ReplyPtr reply);
bool invoke_dispatch(const AppHandlePtr& app, const PV& pv, const std::string& name, Json args,
                     ReplyPtr reply);

// The window's handler of the program's own commands: invoke_dispatch, and the shell's refusal
// naming the command for any other name.
CommandHandler make_command_handler(
    std::shared_ptr<const ShellServices> services = default_shell_services());

}  // namespace pv
