#pragma once
// A reply channel that keeps what it was answered, for tests of the commands: the reply as the
// exact bytes the page would parse (records in their declared order), how often it was answered,
// and a wait for a reply that a task gives later.

#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/reply.hpp"
#include "shell/app_handle.hpp"
#include "support/testkit.hpp"

namespace pvtest {

struct ReplyRecord {
  bool ok = false;
  std::string text;  // the value's compact JSON, or the error text

  bool operator==(const ReplyRecord&) const = default;
};

// Prints as ok(...) or error(...) in test failures.
std::ostream& operator<<(std::ostream& os, const ReplyRecord& r);

class RecordingReply final : public pv::Reply {
 public:
  void ok(pv::Json value) override;
  void ok_ordered(pv::OrderedJson value) override;
  void error(std::string text) override;

  // Every answer counts, so a second one shows.
  int answers() const;
  std::optional<ReplyRecord> first() const;
  // The first answer, waiting for it up to the limit (by default one a busy machine never
  // needs, longer in the slower builds).
  std::optional<ReplyRecord> wait(
      std::chrono::milliseconds limit = pvtest::scaled(std::chrono::seconds(30)));
  // The thread that gave the first answer.
  std::thread::id answered_on() const;

 private:
  void record(ReplyRecord r);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int answers_ = 0;
  std::optional<ReplyRecord> first_;
  std::thread::id thread_;
};

// Hands one call to a command handler and waits up to limit for its first answer.
std::optional<ReplyRecord> call_command(
    const pv::CommandHandler& handler, const pv::AppHandlePtr& app, const pv::PV& pv,
    const std::string& name, pv::Json args,
    std::chrono::milliseconds limit = pvtest::scaled(std::chrono::seconds(30)));

inline ReplyRecord ok_reply(std::string json) {
  return {true, std::move(json)};
}
inline ReplyRecord error_reply(std::string text) {
  return {false, std::move(text)};
}

}  // namespace pvtest
