// The reply queue between a server's reader thread and the one waiting request: which message
// is the reply, and what a refused line or a stop does to the wait.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mcp/mcp_wire.hpp"

namespace pv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t AWAITED = 3;

struct Waited {
  McpReplyQueue::Wait wait;
  Json reply;
  std::string reason;
};

// The outcome of a wait that has no time to spare: only what was queued before it counts.
Waited wait_now(McpReplyQueue& q) {
  Waited w;
  w.wait = q.wait_reply(w.reply, 0ms, nullptr, w.reason, nullptr);
  return w;
}

TEST(McpReplyQueue, OnlyTheFirstReplyToTheAwaitedIdIsTaken) {
  struct Case {
    const char* name;
    std::vector<Json> pushed;
    std::optional<Json> reply;  // none: the wait times out
  };
  const Json reply3 = {{"id", 3}, {"jsonrpc", "2.0"}, {"result", {{"n", 1}}}};
  const Case cases[] = {
      {"the reply", {reply3}, reply3},
      // A late reply to an earlier request is a sign of life, not the reply.
      {"late reply", {{{"id", 2}, {"result", 1}}}, std::nullopt},
      // The server's own request that happens to carry the id.
      {"server request", {{{"id", 3}, {"method", "ping"}}}, std::nullopt},
      {"notification", {{{"method", "notifications/progress"}}}, std::nullopt},
      {"negative id", {{{"id", -3}, {"result", 1}}}, std::nullopt},
      {"not an object", {Json::array({3})}, std::nullopt},
      {"first of two", {reply3, {{"id", 3}, {"result", 2}}}, reply3},
      {"after a late one", {{{"id", 2}, {"result", 1}}, reply3}, reply3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpReplyQueue q;
    q.await(AWAITED);
    for (const Json& m : c.pushed) q.push(m);
    const Waited w = wait_now(q);
    if (c.reply) {
      ASSERT_EQ(w.wait, McpReplyQueue::Wait::Message);
      EXPECT_EQ(w.reply, *c.reply);
    } else {
      EXPECT_EQ(w.wait, McpReplyQueue::Wait::Timeout);
    }
  }
}

TEST(McpReplyQueue, RefusedLineFailsOnlyTheRequestItAnswers) {
  McpReplyQueue q;
  q.await(AWAITED);
  q.refuse(AWAITED + 1, "too big");
  q.refuse(std::nullopt, "too big");
  EXPECT_EQ(wait_now(q).wait, McpReplyQueue::Wait::Timeout);

  q.await(AWAITED);
  q.refuse(AWAITED, "too big");
  Waited w = wait_now(q);
  EXPECT_EQ(w.wait, McpReplyQueue::Wait::Refused);
  EXPECT_EQ(w.reason, "too big");
}

TEST(McpReplyQueue, StopGiveUpAndCloseEndTheWaitBeforeAQueuedReply) {
  struct Case {
    const char* name;
    void (*end)(McpReplyQueue&);
    McpReplyQueue::Wait wait;
    const char* reason;
  };
  const Case cases[] = {
      {"stop", [](McpReplyQueue& q) { q.stop(); }, McpReplyQueue::Wait::Stopped, ""},
      {"give up", [](McpReplyQueue& q) { q.give_up("gone"); }, McpReplyQueue::Wait::GivenUp,
       "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpReplyQueue q;
    q.await(AWAITED);
    q.push({{"id", AWAITED}, {"result", 1}});
    c.end(q);
    const Waited w = wait_now(q);
    EXPECT_EQ(w.wait, c.wait);
    EXPECT_EQ(w.reason, c.reason);
  }
  // A reader that ended still hands over the reply it queued before.
  McpReplyQueue q;
  q.await(AWAITED);
  q.push({{"id", AWAITED}, {"result", 1}});
  q.close();
  EXPECT_EQ(wait_now(q).wait, McpReplyQueue::Wait::Message);
  q.await(AWAITED);
  EXPECT_EQ(wait_now(q).wait, McpReplyQueue::Wait::Closed);
}

}  // namespace
}  // namespace pv
