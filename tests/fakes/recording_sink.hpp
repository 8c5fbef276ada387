#pragma once
// An event sink that keeps every event a task sent, for tests to read back. Thread-safe: a
// test thread may wait for an event (a "confirm", say) while the task runs on another.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared_state/app_state.hpp"
#include "support/testkit.hpp"

namespace pvtest {

class RecordingSink final : public pv::EventSink {
 public:
  void emit(pv::Json event) override;

  std::vector<pv::Json> events() const;
  // The "type" of every event, in order.
  std::vector<std::string> types() const;
  // The events of one type, in order.
  std::vector<pv::Json> of_type(const std::string& type) const;
  // Waits until the n-th (1-based) event of this type has arrived; nothing on time-out (by
  // default a limit a busy machine never needs, longer in the slower builds).
  std::optional<pv::Json> wait_for(
      const std::string& type, std::size_t n = 1,
      std::chrono::milliseconds timeout = pvtest::scaled(std::chrono::seconds(30)));
  void clear();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pv::Json> events_;
};

}  // namespace pvtest
