/*
 * Records the answers given on a command's reply. It counts every answer but keeps only the first
 * one and the thread that gave it. call_command makes a fresh reply, hands it to the handler, and
 * blocks in wait until the first answer arrives or the limit passes.
 */
#include "fakes/shell_reply.hpp"

#include <ostream>

namespace pvtest {

std::ostream& operator<<(std::ostream& os, const ReplyRecord& r) {
  return os << (r.ok ? "ok(" : "error(") << r.text << ")";
}

void RecordingReply::ok(pv::Json value) {
  // Both ok forms store the compact dump, so tests compare exact text; the ordered form keeps its
  // keys in insertion order.
  record({true, pv::json_dump(value)});
}
void RecordingReply::ok_ordered(pv::OrderedJson value) {
  record({true, pv::json_dump(value)});
}
void RecordingReply::error(std::string text) {
  record({false, std::move(text)});
}

void RecordingReply::record(ReplyRecord r) {
  std::lock_guard lock(mu_);
  ++answers_;
  // Later answers only raise the count. first() stays the first answer, and a double reply shows
  // as answers() == 2.
  if (!first_) {
    first_ = std::move(r);
    thread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
}

int RecordingReply::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

std::optional<ReplyRecord> RecordingReply::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

std::optional<ReplyRecord> RecordingReply::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Gives an empty optional if no answer came within the limit.
  cv_.wait_for(lock, limit, [this] { return first_.has_value(); });
  return first_;
}

}  // namespace pvtest

namespace pvtest {

std::thread::id RecordingReply::answered_on() const {
  std::lock_guard lock(mu_);
  return thread_;
}

std::optional<ReplyRecord> call_command(const pv::CommandHandler& handler,
                                        const pv::AppHandlePtr& app, const pv::PV& pv,
                                        const std::string& name, pv::Json args,
                                        std::chrono::milliseconds limit) {
  auto reply = std::make_shared<RecordingReply>();
  handler(app, pv, name, std::move(args), reply);
  return reply->wait(limit);
}

}  // namespace pvtest
