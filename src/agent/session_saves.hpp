#pragma once
// How a task hears of the saves of its session: the observer it registers with the session
// store. The first save that fails after one that worked sends a "save_failed" event; the
// first that works again sends a "status" notice. Saves of a session deleted while the task
// runs are dropped by the store and not reported to the page.

#include "shared_state/app_state.hpp"
#include "store/session_store.hpp"

namespace pv {

SaveObserver task_save_observer(EventSinkPtr sink);

}  // namespace pv
