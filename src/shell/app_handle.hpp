#pragma once
// What the commands and tasks need of the running application, whatever shows the page: the
// window (GTK) or a test host. Events go to the page on a named channel; window operations are
// called on the UI thread only.

#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "platform/reply.hpp"
#include "shared_state/app_state.hpp"

namespace pv {

inline constexpr const char* PV_CHANNEL = "pv";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends one event to the page; any thread; never waits for the page, never fails.
  virtual void emit(const std::string& channel, Json payload) = 0;
  virtual void minimize_main_window() = 0;
  // Ends the application with this exit code once the current command has returned.
  virtual void exit(int code) = 0;
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

// The handler of the program's own commands: name, argument object, reply.
using CommandHandler = std::function<void(const AppHandlePtr& app, const PV& pv,
                                          const std::string& name, Json args, ReplyPtr reply)>;

// The application's event sink: every value becomes one event on "pv"; errors are dropped.
EventSinkPtr make_pv_emitter(AppHandlePtr app);

}  // namespace pv
