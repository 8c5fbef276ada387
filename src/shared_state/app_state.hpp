#pragma once
// The program's one piece of shared state and the emitter a task reports through. Both are
// handed to the agent task by the shell's send_message; they sit below both, so the agent
// includes them without depending on the shell.
//
// PV is a cheap handle: copies share the same stop flag, busy flag and map of confirmations
// that wait for the user. A confirmation is a one-shot channel (a promise of one bool) filed
// under its tool-call id; the map's mutex is held only to insert, remove or answer one entry,
// never while someone waits on a channel.

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "base/thread_annotations.hpp"

namespace pv {

// The sending end of a confirmation. Destroying it without a value closes the channel, which
// the waiter sees as a refusal.
using ConfirmSender = std::promise<bool>;

struct PendingConfirms {
  Mutex mutex;
  std::unordered_map<std::string, ConfirmSender> map PV_GUARDED_BY(mutex);
};

struct PV {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> busy_flag;
  std::shared_ptr<PendingConfirms> pending_confirms;

  // Both flags clear, no confirmations.
  static PV create();
};

// Where a task's UI events go. emit takes one JSON object whose "type" names the event; it
// never fails and never waits for the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(Json event) = 0;
};
using EventSinkPtr = std::shared_ptr<EventSink>;

// Answers the confirmation filed under id, if any: removes it and sends approve through it.
// A channel whose waiter has gone ignores the answer; an unknown id does nothing.
void resolve_confirm(const PV& pv, std::string_view id, bool approve);

// "s" followed by the milliseconds since 1970 of the system clock. Touches no file.
std::string session_new();

}  // namespace pv
