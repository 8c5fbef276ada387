// The task commands against the loopback provider with the real agent task: one task at a time,
// a setup removed while a task runs, confirmations answered twice, a stop with no task.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include "agent/run_task.hpp"
#include "fakes/agent_script.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/shell_app.hpp"
#include "fakes/shell_reply.hpp"
#include "shell/commands.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pv::Json;
using pvtest::answer;
using pvtest::ApiStyle;
using pvtest::error_reply;
using pvtest::FakeReply;
using pvtest::ok_reply;
using pvtest::ReplyRecord;

const std::string BUSY = "上一个任务还在进行,先等它完成或点停止";

class TaskCommands : public ::testing::Test {
 protected:
  TaskCommands() {
    auto s = std::make_shared<pv::ShellServices>(*pv::default_shell_services());
    // The real task, on a thread the test can wait for before the temporary home goes.
    s->start_task = [this](pv::AppConfig c, std::string id, std::string text,
                           std::vector<std::string> images, pv::EventSinkPtr sink, pv::PV task_pv,
                           pv::PermissionMode mode) {
      std::lock_guard lock(mu);
      ++started;
      tasks.emplace_back([=]() mutable {
        pv::TaskOptions options;
        options.retry_delay = 5ms;
        options.confirm_timeout = 20s;
        pv::run_task(std::move(c), std::move(id), std::move(text), std::move(images),
                     std::move(sink), std::move(task_pv), mode, options);
      });
    };
    services = s;
  }
  ~TaskCommands() override {
    std::lock_guard lock(mu);
    for (auto& t : tasks) t.join();
  }

  ReplyRecord call(const std::string& name, Json args = Json::object()) {
    return pvtest::call_command(pv::make_command_handler(services), app, pv, name, std::move(args))
        .value_or(ReplyRecord{false, "<none>"});
  }

  void activate() {
    ASSERT_TRUE(call("activate", {{"providerId", "openai"},
                                  {"key", "sk-test"},
                                  {"model", "gpt-4o"},
                                  {"baseUrl", provider.origin() + "/v1"}})
                    .ok);
  }
  void script(std::vector<FakeReply> replies) {
    provider.script("/v1/chat/completions", std::move(replies));
  }
  // An answer that comes late enough for the test's next steps to meet the task still running,
  // also on a busy machine.
  static FakeReply slow(FakeReply r) {
    r.head_delay = 3s;
    return r;
  }
  std::string done_status(std::size_t n = 0) {
    return app->events->of_type("done").at(n)["status"];
  }
  int started_count() {
    std::lock_guard lock(mu);
    return started;
  }

  pvtest::TempHome home;
  pvtest::FakeProvider provider;
  std::shared_ptr<pvtest::FakeApp> app = std::make_shared<pvtest::FakeApp>();
  pv::PV pv = pv::PV::create();
  std::shared_ptr<pv::ShellServices> services;
  std::mutex mu;
  int started = 0;
  std::vector<std::thread> tasks;
};

TEST_F(TaskCommands, OfTwoQuickMessagesFromTwoThreadsOnlyOneStartsATask) {
  activate();
  script({slow(answer(ApiStyle::OpenAi, "第一个回答")), answer(ApiStyle::OpenAi, "标题")});
  std::barrier sync(2);
  ReplyRecord replies[2];
  std::thread a([&] {
    sync.arrive_and_wait();
    replies[0] = call("send_message", {{"sessionId", "s1"}, {"text", "一"}});
  });
  std::thread b([&] {
    sync.arrive_and_wait();
    replies[1] = call("send_message", {{"sessionId", "s2"}, {"text", "二"}});
  });
  a.join();
  b.join();
  std::vector<ReplyRecord> got{replies[0], replies[1]};
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.text < y.text; });
  EXPECT_EQ(got, (std::vector<ReplyRecord>{ok_reply("null"), error_reply(BUSY)}));
  EXPECT_EQ(started_count(), 1);

  ASSERT_TRUE(app->events->wait_for("idle"));
  EXPECT_EQ(done_status(), "completed");
  EXPECT_EQ(app->events->of_type("done").at(0)["text"], "第一个回答");
  // The flag is clear before "idle": the next message is accepted at once.
  EXPECT_EQ(call("send_message", {{"sessionId", "s3"}, {"text", "三"}}), ok_reply("null"));
  ASSERT_TRUE(app->events->wait_for("idle", 2));
  EXPECT_EQ(started_count(), 2);
}

TEST_F(TaskCommands, DeactivateDuringATaskLeavesTheTaskAndRefusesTheNextMessage) {
  activate();
  script({slow(answer(ApiStyle::OpenAi, "照常完成")), answer(ApiStyle::OpenAi, "标题")});
  ASSERT_EQ(call("send_message", {{"sessionId", "s1"}, {"text", "hi"}}), ok_reply("null"));
  EXPECT_EQ(call("deactivate"), ok_reply(R"({"activated":false,"version":"0.4.0"})"));
  EXPECT_EQ(call("send_message", {{"sessionId", "s1"}, {"text", "again"}}),
            error_reply("还没激活:先粘贴 API Key"));
  ASSERT_TRUE(app->events->wait_for("idle"));
  EXPECT_EQ(done_status(), "completed");
  EXPECT_EQ(app->events->of_type("done").at(0)["text"], "照常完成");
  EXPECT_EQ(started_count(), 1);
}

TEST_F(TaskCommands, AConfirmationAnsweredTwiceTakesTheFirstAnswer) {
  activate();
  pvtest::write_file(home.home() + "/old.txt", "旧");
  script({answer(ApiStyle::OpenAi, "", {{"c1", "trash_path", R"({"path":"~/old.txt"})"}}),
          answer(ApiStyle::OpenAi, "放进废纸篓了。"), answer(ApiStyle::OpenAi, "清理")});
  ASSERT_EQ(call("send_message", {{"sessionId", "s1"}, {"text", "删掉 old.txt"}, {"mode", "ask"}}),
            ok_reply("null"));
  auto confirm = app->events->wait_for("confirm");
  ASSERT_TRUE(confirm);
  const std::string id = (*confirm)["id"];

  // A mistyped answer is refused and the task keeps waiting.
  EXPECT_EQ(call("resolve_confirm", {{"id", id}, {"approve", "true"}}),
            error_reply("命令 resolve_confirm 的参数 approve 缺失或类型不对"));
  {
    pv::MutexLock lock(pv.pending_confirms->mutex);
    EXPECT_EQ(pv.pending_confirms->map.count(id), 1u);
  }
  EXPECT_EQ(call("resolve_confirm", {{"id", id}, {"approve", true}}), ok_reply("null"));
  EXPECT_EQ(call("resolve_confirm", {{"id", id}, {"approve", false}}), ok_reply("null"));
  ASSERT_TRUE(app->events->wait_for("idle"));
  EXPECT_TRUE(app->events->of_type("tool_end").at(0)["ok"]);
  EXPECT_FALSE(pvtest::exists(home.home() + "/old.txt"));
  EXPECT_EQ(done_status(), "completed");
  pv::MutexLock lock(pv.pending_confirms->mutex);
  EXPECT_TRUE(pv.pending_confirms->map.empty());
}

TEST_F(TaskCommands, AStopWithoutATaskDoesNotStopTheNextOne) {
  activate();
  script({answer(ApiStyle::OpenAi, "完成了"), answer(ApiStyle::OpenAi, "标题")});
  EXPECT_EQ(call("stop_task"), ok_reply("null"));
  EXPECT_TRUE(pv.stop_flag->load());
  EXPECT_FALSE(pv.busy_flag->load());
  ASSERT_EQ(call("send_message", {{"sessionId", "s1"}, {"text", "hi"}}), ok_reply("null"));
  ASSERT_TRUE(app->events->wait_for("idle"));
  EXPECT_EQ(done_status(), "completed");
  EXPECT_FALSE(pv.stop_flag->load());
}

TEST_F(TaskCommands, AStopDuringATaskEndsItStopped) {
  activate();
  FakeReply stalled = answer(ApiStyle::OpenAi, "很长的回答,很长的回答");
  // The first half of the text, then a stall longer than a busy machine takes from there to the
  // stop; the stop cuts it short.
  stalled.stall_at = stalled.body.find("data: ", 1);
  stalled.stall = 60s;
  stalled.keepalive = 50ms;
  script({stalled});
  ASSERT_EQ(call("send_message", {{"sessionId", "s1"}, {"text", "hi"}}), ok_reply("null"));
  ASSERT_TRUE(app->events->wait_for("delta"));
  EXPECT_EQ(call("stop_task"), ok_reply("null"));
  ASSERT_TRUE(app->events->wait_for("idle"));
  EXPECT_EQ(done_status(), "stopped");
}

}  // namespace
