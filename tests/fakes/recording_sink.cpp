/*
 * Keeps every emitted event in a list under one mutex and wakes waiters on each arrival. Readers
 * get copies, so a test can look at events while a task keeps emitting on another thread. wait_for
 * rescans the whole list each time it wakes.
 */
#include "fakes/recording_sink.hpp"

namespace pvtest {

void RecordingSink::emit(pv::Json event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // The notify comes after the lock is released, so a woken waiter can take the mutex at once.
  // notify_all wakes every waiter, and each one checks its own type and count.
  cv_.notify_all();
}

std::vector<pv::Json> RecordingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingSink::types() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // An event with no "type" gives an empty string, so positions here line up with events().
  for (const auto& e : events_) out.push_back(e.value("type", ""));
  return out;
}

std::vector<pv::Json> RecordingSink::of_type(const std::string& type) const {
  std::lock_guard lock(mu_);
  std::vector<pv::Json> out;
  for (const auto& e : events_)
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

std::optional<pv::Json> RecordingSink::wait_for(const std::string& type, std::size_t n,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<pv::Json> found;
  // Each wake counts matches from the start. For n = 2 it returns the second event of that type,
  // whatever other events come between. With n = 0, ++seen never equals n, so the call waits out
  // the full timeout and returns empty.
  cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& e : events_)
      if (e.value("type", "") == type && ++seen == n) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace pvtest
