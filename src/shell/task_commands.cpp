#include "shell/task_commands.hpp"

#include <exception>
#include <thread>

#include "agent/run_task.hpp"
#include "base/heap.hpp"
#include "base/thread_annotations.hpp"
#include "shell/command_texts.hpp"

namespace pv {

namespace {
constinit Mutex started_mutex;
std::string started_session PV_GUARDED_BY(started_mutex);  // of the task send_message started last
}  // namespace

PermissionMode mode_from_text(const std::optional<std::string>& mode) {
  if (!mode) return PermissionMode::Ask;
  for (const PermissionModeRow& row : PERMISSION_MODES)
    if (*mode == row.id || (!row.alias.empty() && *mode == row.alias)) return row.mode;
  return PermissionMode::Ask;
}

void start_agent_task(AppConfig config, std::string session_id, std::string text,
                      std::vector<std::string> images, EventSinkPtr sink, PV pv,
                      PermissionMode mode) {
  std::thread([config = std::move(config), session_id = std::move(session_id),
               text = std::move(text), images = std::move(images), sink = std::move(sink),
               pv = std::move(pv), mode]() mutable {
    try {
      run_task(std::move(config), std::move(session_id), std::move(text), std::move(images),
               std::move(sink), std::move(pv), mode);
    } catch (...) {
      // run_task ends every run with its own end sequence; the flag may already belong to a
      // newer task, so nothing is touched here. This only keeps the process alive.
    }
    // The task's session, requests and tool results are freed: a big session's cost goes with
    // the task rather than staying in this thread's heap.
    release_free_heap();
  }).detach();
}

Status send_message(const TaskStarter& start, const AppHandlePtr& app, const PV& pv,
                    std::string session_id, std::string text,
                    const std::optional<std::string>& mode,
                    std::optional<std::vector<std::string>> images) {
  PV task_pv = pv;
  std::optional<AppConfig> config = load_config();
  if (!config) return fail(std::string(NOT_ACTIVATED_SEND));
  bool expected = false;
  if (!pv.busy_flag->compare_exchange_strong(expected, true)) return fail(std::string(TASK_BUSY));
  const PermissionMode permission = mode_from_text(mode);
  {
    const MutexLock lock(started_mutex);
    started_session = session_id;
  }
  std::vector<std::string> image_list = images ? std::move(*images) : std::vector<std::string>{};
  try {
    EventSinkPtr sink = make_pv_emitter(app);
    start(std::move(*config), std::move(session_id), std::move(text), std::move(image_list),
          std::move(sink), std::move(task_pv), permission);
  } catch (...) {
    // No task owns the flag: release it, or every later message would be refused.
    pv.busy_flag->store(false);
    throw;
  }
  return {};
}

std::optional<std::string> running_task_session(const PV& pv) {
  if (!pv.busy_flag->load()) return std::nullopt;
  const MutexLock lock(started_mutex);
  return started_session;
}

void stop_task(const PV& pv) {
  pv.stop_flag->store(true, std::memory_order_release);
}

}  // namespace pv
