/*
 * Creates the shared handle, answers a waiting confirmation by tool-call id under the map's mutex,
 * and names new sessions from the clock.
 */
#include "shared_state/app_state.hpp"

#include "platform/clock.hpp"

namespace pv {

PV PV::create() {
  return PV{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
            std::make_shared<PendingConfirms>()};
}

void resolve_confirm(const PV& pv, std::string_view id, bool approve) {
  MutexLock lock(pv.pending_confirms->mutex);
  auto& map = pv.pending_confirms->map;
  auto it = map.find(std::string(id));
  if (it == map.end()) return;
  // The sender is moved out and erased before answering, so a repeated id finds nothing and each
  // channel is answered at most once.
  ConfirmSender sender = std::move(it->second);
  map.erase(it);
  try {
    sender.set_value(approve);
  } catch (const std::future_error&) {
    // Already answered or abandoned: nothing waits for this value.
  }
}

std::string session_new() {
  return "s" + std::to_string(unix_millis());
}

}  // namespace pv
