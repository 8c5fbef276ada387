#include "agent/session_saves.hpp"

#include "base/text.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "agent/agent_texts.hpp"

namespace pv {

SaveObserver task_save_observer(EventSinkPtr sink) {
  // Saves of one session come one at a time, but from whichever thread runs the task.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  return [sink = std::move(sink), failing](SaveOutcome outcome, const std::string& error) {
    if (!sink || outcome == SaveOutcome::Dropped) return;
    if (outcome == SaveOutcome::Failed) {
      if (failing->exchange(true)) return;
      sink->emit(Json{{"type", "save_failed"}, {"text", fill(SAVE_FAILED_TEMPLATE, {error})}});
    } else if (failing->exchange(false)) {
      sink->emit(Json{{"type", "status"}, {"text", std::string(SAVE_RECOVERED_TEXT)}});
    }
  };
}

}  // namespace pv
