#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include "agent/agent_texts.hpp"
#include "agent/run_task.hpp"
#include "base/utf8.hpp"
#include "fakes/agent_script.hpp"
#include "fakes/mcp_servers.hpp"
#include "mcp/mcp_connection.hpp"
#include "providers/model_list.hpp"
#include "providers/provider_table.hpp"
#include "store/data_dir.hpp"
#include "store/session_json.hpp"
#include "store/session_store.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pv::Json;
using pv::PermissionMode;
using pvtest::AgentHarness;
using pvtest::ApiStyle;
using pvtest::FakeReply;
using pvtest::ScriptedCall;
using Strings = std::vector<std::string>;

Strings repeat(const Strings& unit, int n) {
  Strings out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An answer that streams up to its end and then waits, so a stop can come mid-stream.
FakeReply stalled(ApiStyle style, const std::string& text,
                  const std::vector<ScriptedCall>& calls = {}) {
  FakeReply r = pvtest::answer(style, text, calls);
  r.stall_at = style == ApiStyle::OpenAi ? r.body.rfind("data: {\"choices\"")
                                         : r.body.find("event: message_delta");
  r.stall = 20s;
  return r;
}

// An answer whose connection drops after its first text piece.
FakeReply dropped(ApiStyle style, const std::string& text) {
  FakeReply r = pvtest::answer(style, text);
  const std::string marker = style == ApiStyle::OpenAi ? "data: " : "event: content_block_delta";
  r.drop_at = r.body.find(marker, r.body.find(marker) + 1);
  return r;
}

// An error the provider sends inside a 2xx stream, in the style's own shape.
std::string stream_error_line(ApiStyle style, const std::string& message) {
  const Json err{{"message", message}};
  if (style == ApiStyle::OpenAi) return pvtest::sse_data({pv::json_dump(Json{{"error", err}})});
  return "event: error\ndata: " + pv::json_dump(Json{{"type", "error"}, {"error", err}}) + "\n\n";
}

FakeReply body_reply(std::string body) {
  FakeReply r;
  r.body = std::move(body);
  r.gap = std::chrono::milliseconds(0);
  return r;
}

// A 200 stream whose data lines are none of them readable, up to its end marker.
FakeReply unreadable() {
  return body_reply("data: {\"choices\":[\n\ndata: not json\n\ndata: {]}\n\ndata: [DONE]\n\n");
}

// A session of 30 messages large enough to be compacted.
void seed_long_session() {
  pv::Session s{"s1", "旧对话", "2025-01-01 10:00", {}, {}};
  for (int i = 0; i < 30; ++i)
    s.msgs.push_back(pv::Msg{
        i % 2 ? "assistant" : "user", std::to_string(i) + std::string(9000, 'x'), {}, "", {}});
  pv::save_session(s);
}

struct Scenario {
  const char* name;
  PermissionMode mode;
  std::function<std::vector<FakeReply>(ApiStyle)> replies;
  Strings events;
  std::string status;
  Strings trace;
  std::function<void(AgentHarness&)> setup = nullptr;
  std::function<void(AgentHarness&)> during = nullptr;
  std::function<void(AgentHarness&)> check = nullptr;
};

const ScriptedCall READ_NOTE{"c_read", "read_file", R"({"path":"~/note.txt"})"};
const ScriptedCall READ_MISSING{"", "read_file", R"({"path":"~/missing.txt"})"};
const ScriptedCall TRASH_OLD{"c1", "trash_path", R"({"path":"~/old.txt"})"};

ScriptedCall write_call(const std::string& id) {
  return {id, "write_file", R"({"path":"~/)" + id + R"(.txt","content":"x"})"};
}

std::vector<FakeReply> many(const FakeReply& r, int n) {
  return std::vector<FakeReply>(n, r);
}

Json event(const AgentHarness& h, const std::string& type, std::size_t i = 0) {
  const auto all = h.sink->of_type(type);
  if (i >= all.size()) throw std::out_of_range("no " + type + " event " + std::to_string(i));
  return all[i];
}

std::vector<Scenario> scenarios() {
  using pvtest::answer;
  std::vector<Scenario> out;

  out.push_back(
      {"plain answer",
       PermissionMode::Ask,
       [](ApiStyle s) {
         return std::vector{answer(s, "你好,我是皮沃。"), answer(s, "「打招呼」")};
       },
       {"delta", "delta", "done", "idle", "title"},
       "completed",
       {"user", "done"},
       nullptr,
       nullptr,
       [](AgentHarness& h) {
         EXPECT_EQ(
             pv::json_dump(event(h, "done")),
             R"({"plan_ready":false,"status":"completed","text":"你好,我是皮沃。","type":"done"})");
         EXPECT_EQ(h.session()->title, "打招呼");
         EXPECT_EQ(h.session()->msgs.size(), 2u);
         EXPECT_FALSE(h.session()->msgs.back().stopped) << "only a stop marks the answer";
       }});

  out.push_back(
      {"multi-step task with file tools",
       PermissionMode::Auto,
       [](ApiStyle s) {
         return std::vector{
             answer(s, "",
                    {{"c1", "write_file", R"({"path":"~/报告.md","content":"第一版"})"},
                     {"c2", "read_file", R"({"path":"~/报告.md"})"}}),
             answer(s, "",
                    {{"c3", "edit_file", R"({"path":"~/报告.md","old":"第一版","new":"第二版"})"}}),
             answer(s, "报告在主目录里。"), answer(s, "写报告")};
       },
       {"tool_start", "output", "tool_end", "tool_start", "tool_end", "tool_start", "output",
        "tool_end", "delta", "delta", "done", "idle", "title"},
       "completed",
       {"user", "tool_start", "tool_end", "tool_start", "tool_end", "tool_start", "tool_end",
        "done"},
       nullptr,
       nullptr,
       [](AgentHarness& h) {
         EXPECT_EQ(pvtest::read_file(h.home.home() + "/报告.md"), "第二版");
         EXPECT_EQ(event(h, "output"), (Json{{"type", "output"},
                                             {"kind", "file"},
                                             {"path", h.home.home() + "/报告.md"},
                                             {"label", "报告.md"}}));
         for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(event(h, "tool_end", i)["ok"]) << i;
         const auto s = h.session();
         ASSERT_EQ(s->msgs.size(), 7u);
         EXPECT_EQ(s->msgs[3].tool_call_id, "c2");
         EXPECT_NE(s->msgs[3].content.find("第一版"), std::string::npos);
         // The next request carries the results.
         EXPECT_NE(pv::json_dump(h.chat_requests().at(1)).find("第一版"), std::string::npos);
       }});

  out.push_back({"ask answered yes",
                 PermissionMode::Ask,
                 [](ApiStyle s) {
                   return std::vector{answer(s, "", {TRASH_OLD}), answer(s, "放进废纸篓了。"),
                                      answer(s, "清理")};
                 },
                 {"tool_start", "confirm", "tool_end", "delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "tool_start", "tool_end", "done"},
                 [](AgentHarness& h) { pvtest::write_file(h.home.home() + "/old.txt", "旧"); },
                 [](AgentHarness& h) {
                   auto c = h.sink->wait_for("confirm");
                   ASSERT_TRUE(c);
                   EXPECT_EQ((*c)["id"], "c1");
                   EXPECT_EQ((*c)["detail"], "{\n  \"path\": \"~/old.txt\"\n}");
                   pv::resolve_confirm(h.pv, "c1", true);
                 },
                 [](AgentHarness& h) {
                   EXPECT_TRUE(event(h, "tool_end")["ok"]);
                   EXPECT_FALSE(pvtest::exists(h.home.home() + "/old.txt"));
                   pv::MutexLock lock(h.pv.pending_confirms->mutex);
                   EXPECT_TRUE(h.pv.pending_confirms->map.empty());
                 }});

  auto refused_check = [](AgentHarness& h) {
    const Json end = event(h, "tool_end");
    EXPECT_FALSE(end["ok"]);
    EXPECT_TRUE(end["denied"]);
    EXPECT_EQ(end["preview"], std::string(pv::USER_REFUSED_HEAD) +
                                  event(h, "tool_start")["summary"].get<std::string>() +
                                  std::string(pv::USER_REFUSED_TAIL));
    EXPECT_TRUE(pvtest::exists(h.home.home() + "/old.txt"));
    pv::MutexLock lock(h.pv.pending_confirms->mutex);
    EXPECT_TRUE(h.pv.pending_confirms->map.empty());
  };
  out.push_back({"ask answered no",
                 PermissionMode::Ask,
                 [](ApiStyle s) {
                   return std::vector{answer(s, "", {TRASH_OLD}), answer(s, "好的,不删了。"),
                                      answer(s, "清理")};
                 },
                 {"tool_start", "confirm", "tool_end", "delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "tool_start", "tool_end", "done"},
                 [](AgentHarness& h) { pvtest::write_file(h.home.home() + "/old.txt", "旧"); },
                 [](AgentHarness& h) {
                   ASSERT_TRUE(h.sink->wait_for("confirm"));
                   pv::resolve_confirm(h.pv, "c1", false);
                 },
                 refused_check});
  out.push_back({"ask left unanswered",
                 PermissionMode::Ask,
                 [](ApiStyle s) {
                   return std::vector{answer(s, "", {TRASH_OLD}), answer(s, "好的,不删了。"),
                                      answer(s, "清理")};
                 },
                 {"tool_start", "confirm", "tool_end", "delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "tool_start", "tool_end", "done"},
                 [](AgentHarness& h) {
                   pvtest::write_file(h.home.home() + "/old.txt", "旧");
                   h.options.confirm_timeout = 50ms;
                 },
                 nullptr,
                 refused_check});

  out.push_back({"a stop refuses a waiting confirmation",
                 PermissionMode::Ask,
                 [](ApiStyle s) {
                   return std::vector{answer(s, "", {TRASH_OLD, READ_NOTE})};
                 },
                 {"tool_start", "confirm", "tool_end", "tool_end", "done", "idle"},
                 "stopped",
                 {"user", "tool_start", "tool_end", "done"},
                 [](AgentHarness& h) {
                   pvtest::write_file(h.home.home() + "/old.txt", "旧");
                   h.options.confirm_timeout = pvtest::scaled(120s);
                 },
                 [](AgentHarness& h) {
                   ASSERT_TRUE(h.sink->wait_for("confirm"));
                   h.pv.stop_flag->store(true);
                   // The refusal comes well before the confirmation's own limit.
                   const bool refused =
                       h.sink->wait_for("tool_end", 1, pvtest::scaled(20s)).has_value();
                   pv::resolve_confirm(h.pv, "c1", true);  // a late click on 允许
                   ASSERT_TRUE(refused) << "the stop waited for the confirmation's limit";
                 },
                 [](AgentHarness& h) {
                   for (std::size_t i = 0; i < 2; ++i) {
                     EXPECT_FALSE(event(h, "tool_end", i)["ok"]) << i;
                     EXPECT_TRUE(event(h, "tool_end", i)["denied"]) << i;
                     EXPECT_EQ(event(h, "tool_end", i)["preview"], pv::STOPPED_TOOL_TEXT) << i;
                   }
                   EXPECT_TRUE(pvtest::exists(h.home.home() + "/old.txt"));
                   {
                     pv::MutexLock lock(h.pv.pending_confirms->mutex);
                     EXPECT_TRUE(h.pv.pending_confirms->map.empty());
                   }
                   const auto s = h.session();
                   ASSERT_EQ(s->msgs.size(), 4u);
                   EXPECT_EQ(s->msgs[2].tool_call_id, "c1");
                   EXPECT_EQ(s->msgs[2].content, pv::STOPPED_TOOL_TEXT);
                   EXPECT_EQ(event(h, "done")["text"], pv::TASK_STOPPED_TEXT);
                 }});

  out.push_back({"an unknown tool fails without asking",
                 PermissionMode::Ask,
                 [](ApiStyle s) {
                   return std::vector{answer(s, "", {{"c1", "no_such_tool", "{}"}}),
                                      answer(s, "没有这个工具。"), answer(s, "工具")};
                 },
                 {"tool_start", "tool_end", "delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "tool_start", "tool_end", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   const Json end = event(h, "tool_end");
                   EXPECT_FALSE(end["ok"]);
                   EXPECT_FALSE(end["denied"]);
                   EXPECT_EQ(end["preview"], "工具失败: 未知工具: no_such_tool");
                   EXPECT_EQ(h.session()->msgs.at(2).content, "工具失败: 未知工具: no_such_tool");
                 }});

  // A name the model was never offered counts as the gate decides it: refused in plan mode...
  out.push_back({"unknown names refused in plan mode meet the refusal limit", PermissionMode::Plan,
                 [](ApiStyle s) {
                   return std::vector{answer(s, "",
                                             {{"u1", "no_such_tool", "{}"},
                                              {"u2", "no_such_tool", "{}"},
                                              {"u3", "no_such_tool", "{}"},
                                              {"u4", "no_such_tool", "{}"}})};
                 },
                 concat({repeat({"tool_start", "tool_end"}, 3), {"done", "idle"}}), "failed",
                 concat({{"user"}, repeat({"tool_start", "tool_end"}, 3), {"done"}}), nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   EXPECT_EQ(event(h, "done")["text"], pv::TASK_FAILED_TEXT);
                   EXPECT_TRUE(event(h, "tool_end", 2)["denied"]);
                   EXPECT_EQ(h.chat_requests().size(), 1u);
                 }});
  // ...and let through in auto mode, where it ends a run of refusals as an allowed call does.
  out.push_back(
      {"an unknown name let through in auto mode ends a run of refusals", PermissionMode::Auto,
       [](ApiStyle s) {
         // The guard of the program's own files refuses it in every mode.
         auto refused = [](const char* id) {
           return ScriptedCall{id, "run_shell", R"({"command":"echo x >> ~/.pivora/memory.md"})"};
         };
         return std::vector{
             answer(s, "",
                    {refused("r1"), refused("r2"), {"u1", "no_such_tool", "{}"}, refused("r3")}),
             answer(s, "好了。"), answer(s, "标题")};
       },
       concat({repeat({"tool_start", "tool_end"}, 4), {"delta", "delta", "done", "idle", "title"}}),
       "completed", concat({{"user"}, repeat({"tool_start", "tool_end"}, 4), {"done"}}), nullptr,
       nullptr,
       [](AgentHarness& h) {
         EXPECT_FALSE(event(h, "tool_end", 2)["denied"]);
         EXPECT_TRUE(event(h, "tool_end", 3)["denied"]);
       }});

  out.push_back(
      {"three refusals in a row", PermissionMode::Plan,
       [](ApiStyle s) {
         return std::vector{answer(
             s, "", {write_call("w1"), write_call("w2"), write_call("w3"), write_call("w4")})};
       },
       concat({repeat({"tool_start", "tool_end"}, 3), {"done", "idle"}}), "failed",
       concat({{"user"}, repeat({"tool_start", "tool_end"}, 3), {"done"}}), nullptr, nullptr,
       [](AgentHarness& h) {
         EXPECT_EQ(event(h, "done")["text"], pv::TASK_FAILED_TEXT);
         const auto s = h.session();  // the load repairs the call never processed
         ASSERT_EQ(s->msgs.size(), 6u);
         for (const auto& m : s->msgs) {
           if (m.role == "tool") {
             EXPECT_EQ(m.content == pv::INTERRUPTED_TOOL_TEXT, m.tool_call_id == "w4");
           }
         }
         EXPECT_FALSE(pvtest::exists(h.home.home() + "/w1.txt"));
       }});

  out.push_back(
      {"five refusals in all", PermissionMode::Plan,
       [](ApiStyle s) {
         return std::vector{answer(s, "", {write_call("w1"), write_call("w2"), READ_NOTE}),
                            answer(s, "",
                                   {write_call("w3"),
                                    write_call("w4"),
                                    {"c_r2", "read_file", R"({"path":"~/note.txt"})"},
                                    write_call("w5"),
                                    write_call("w6")})};
       },
       concat({repeat({"tool_start", "tool_end"}, 7), {"done", "idle"}}), "failed",
       concat({{"user"}, repeat({"tool_start", "tool_end"}, 7), {"done"}}),
       [](AgentHarness& h) { pvtest::write_file(h.home.home() + "/note.txt", "笔记"); }, nullptr,
       [](AgentHarness& h) {
         EXPECT_TRUE(event(h, "tool_end", 2)["ok"]);
         EXPECT_EQ(event(h, "tool_end", 6)["id"], "w5");
         EXPECT_EQ(h.chat_requests().size(), 2u);
       }});

  out.push_back({"stop during a stream",
                 PermissionMode::Auto,
                 [](ApiStyle s) { return std::vector{stalled(s, "这是一段会被打断的回答")}; },
                 {"delta", "delta", "done", "idle"},
                 "stopped",
                 {"user", "done"},
                 nullptr,
                 [](AgentHarness& h) {
                   ASSERT_TRUE(h.sink->wait_for("delta", 2));
                   h.pv.stop_flag->store(true);
                 },
                 [](AgentHarness& h) {
                   EXPECT_EQ(event(h, "done")["text"], "(已停止)");
                   const auto s = h.session();
                   ASSERT_EQ(s->msgs.size(), 2u);
                   EXPECT_EQ(s->msgs[1].content, "这是一段会被打断的回答");
                   EXPECT_FALSE(s->msgs[0].stopped);
                   EXPECT_TRUE(s->msgs[1].stopped) << "a reopened conversation shows the stop";
                   EXPECT_EQ(h.chat_requests().size(), 1u);  // no retry, no title
                 }});

  out.push_back({"stop during a stream with a tool call",
                 PermissionMode::Auto,
                 [](ApiStyle s) { return std::vector{stalled(s, "先读文件", {READ_NOTE})}; },
                 {"delta", "delta", "tool_end", "done", "idle"},
                 "stopped",
                 {"user", "done"},
                 nullptr,
                 [](AgentHarness& h) {
                   ASSERT_TRUE(h.sink->wait_for("delta", 2));
                   h.pv.stop_flag->store(true);
                 },
                 [](AgentHarness& h) {
                   EXPECT_EQ(event(h, "tool_end"), (Json{{"type", "tool_end"},
                                                         {"id", "c_read"},
                                                         {"ok", false},
                                                         {"denied", true},
                                                         {"preview", "(用户已停止任务,未执行)"}}));
                   const auto s = h.session();
                   ASSERT_EQ(s->msgs.size(), 3u);
                   EXPECT_EQ(s->msgs[1].tool_calls.at(0).id, "c_read");
                   EXPECT_EQ(s->msgs[2].content, pv::STOPPED_TOOL_TEXT);
                 }});

  out.push_back({"stop during a tool",
                 PermissionMode::Auto,
                 [](ApiStyle s) {
                   // The shell runs long enough for the stop to come while it runs.
                   return std::vector{
                       answer(s, "",
                              {{"c1", "run_shell", R"({"command":"sleep 2; echo 完"})"},
                               READ_NOTE,
                               {"c3", "list_dir", "not json"}})};
                 },
                 {"tool_start", "tool_end", "tool_end", "tool_end", "done", "idle"},
                 "stopped",
                 {"user", "tool_start", "tool_end", "done"},
                 nullptr,
                 [](AgentHarness& h) {
                   ASSERT_TRUE(h.sink->wait_for("tool_start"));
                   h.pv.stop_flag->store(true);
                 },
                 [](AgentHarness& h) {
                   EXPECT_TRUE(event(h, "tool_end", 0)["ok"]);
                   EXPECT_EQ(event(h, "tool_end", 0)["exit_code"], 0);
                   for (std::size_t i = 1; i < 3; ++i) {
                     EXPECT_TRUE(event(h, "tool_end", i)["denied"]);
                     EXPECT_EQ(event(h, "tool_end", i)["preview"], pv::STOPPED_TOOL_TEXT);
                     EXPECT_FALSE(event(h, "tool_end", i).contains("exit_code")) << i;
                   }
                   const auto s = h.session();
                   ASSERT_EQ(s->msgs.size(), 5u);
                   EXPECT_TRUE(s->msgs.back().stopped);
                   EXPECT_EQ(std::count_if(s->msgs.begin(), s->msgs.end(),
                                           [](const pv::Msg& m) { return m.stopped; }),
                             1);
                 }});

  // The model reads the result as it always did; the row learns the code beside it.
  out.push_back(
      {"a command that fails reports its exit code",
       PermissionMode::Auto,
       [](ApiStyle s) {
         return std::vector{
             answer(s, "", {{"c1", "run_shell", R"({"command":"echo 装不上 >&2; exit 2"})"}}),
             answer(s, "没装上。"), answer(s, "「装软件」")};
       },
       {"tool_start", "tool_end", "delta", "delta", "done", "idle", "title"},
       "completed",
       {"user", "tool_start", "tool_end", "done"},
       nullptr,
       nullptr,
       [](AgentHarness& h) {
         const Json end = event(h, "tool_end");
         EXPECT_EQ(end["ok"], true);
         EXPECT_EQ(end["exit_code"], 2);
         EXPECT_EQ(end["preview"], "[stderr]\n装不上\n[exit=2]");
         EXPECT_EQ(h.session()->msgs.at(2).content, "[stderr]\n装不上\n[exit=2]");
       }});

  out.push_back(
      {"stop before a step's model call",
       PermissionMode::Auto,
       [](ApiStyle s) {
         FakeReply summary = answer(s, "早先的对话摘要。");
         summary.head_delay = 20s;  // the stop cuts it short
         return std::vector{summary};
       },
       {"status", "compact", "done", "idle"},
       "stopped",
       {"user", "compact", "stream_error", "done"},
       [](AgentHarness&) { seed_long_session(); },
       [](AgentHarness& h) {
         ASSERT_TRUE(h.sink->wait_for("status"));
         h.pv.stop_flag->store(true);
       },
       [](AgentHarness& h) {
         const auto trace = h.trace();
         EXPECT_EQ(trace.at(2)["data"], (Json{{"step", 0}, {"attempt", 0}, {"err", "已停止"}}));
         EXPECT_EQ(h.chat_requests().size(), 1u);  // the summary only
       }});

  out.push_back({"503 then a good answer",
                 PermissionMode::Auto,
                 [](ApiStyle s) {
                   auto r = many(pvtest::http_error(503), 3);
                   r.push_back(answer(s, "第二次的回答"));
                   r.push_back(answer(s, "重试"));
                   return r;
                 },
                 {"status", "delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "stream_error", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   EXPECT_EQ(event(h, "status")["text"], pv::RETRY_STATUS_TEXT);
                   EXPECT_EQ(h.session()->msgs.at(1).content, "第二次的回答");
                   EXPECT_EQ(h.trace().at(1)["data"]["attempt"], 0);
                 }});

  // A refusal by the provider is named as one, not as a network fault; the retry stays.
  struct Refusal {
    const char* name;
    int status;
    int attempts;  // the model call's own tries: it retries 429
  };
  for (const Refusal& f : {Refusal{"HTTP 401 then a good answer", 401, 1},
                           Refusal{"HTTP 403 then a good answer", 403, 1},
                           Refusal{"HTTP 404 then a good answer", 404, 1},
                           Refusal{"HTTP 429 three times then a good answer", 429, 3}}) {
    const int status = f.status, attempts = f.attempts;
    out.push_back({f.name,
                   PermissionMode::Auto,
                   [status, attempts](ApiStyle s) {
                     auto r = many(pvtest::http_error(status, R"({"error":"refused"})"), attempts);
                     r.push_back(answer(s, "第二次的回答"));
                     r.push_back(answer(s, "重试"));
                     return r;
                   },
                   {"status", "delta", "delta", "done", "idle", "title"},
                   "completed",
                   {"user", "stream_error", "done"},
                   nullptr,
                   nullptr,
                   [status](AgentHarness& h) {
                     EXPECT_EQ(event(h, "status")["text"],
                               "服务商拒绝了请求(HTTP " + std::to_string(status) + "),重试中…");
                     EXPECT_EQ(h.session()->msgs.at(1).content, "第二次的回答");
                   }});
  }

  out.push_back({"a broken stream then a good answer",
                 PermissionMode::Auto,
                 [](ApiStyle s) {
                   return std::vector{dropped(s, "第一次半截的回答"), answer(s, "第二次完整回答"),
                                      answer(s, "重试")};
                 },
                 {"delta", "discard", "status", "delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "stream_error", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   EXPECT_EQ(h.session()->msgs.at(1).content, "第二次完整回答");
                   EXPECT_EQ(event(h, "done")["text"], "第二次完整回答");
                   // The page is told to drop exactly what the broken attempt showed.
                   EXPECT_EQ(event(h, "discard"), (Json{{"type", "discard"},
                                                        {"text", event(h, "delta", 0)["text"]},
                                                        {"think", ""}}));
                 }});

  out.push_back({"a broken stream twice",
                 PermissionMode::Auto,
                 [](ApiStyle s) { return many(dropped(s, "半截的回答"), 2); },
                 {"delta", "discard", "status", "delta", "delta", "error", "done", "idle"},
                 "failed",
                 {"user", "stream_error", "stream_error", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   // What the last attempt showed stays on the page and in the session, marked.
                   const std::string shown = event(h, "delta", 1)["text"];
                   EXPECT_FALSE(shown.empty());
                   EXPECT_EQ(event(h, "delta", 2)["text"], pv::CUT_ANSWER_MARK);
                   EXPECT_EQ(h.sink->of_type("discard").size(), 1u);
                   const auto s = h.session();
                   ASSERT_EQ(s->msgs.size(), 2u);
                   EXPECT_EQ(s->msgs[1].role, "assistant");
                   EXPECT_EQ(s->msgs[1].content, shown + std::string(pv::CUT_ANSWER_MARK));
                   EXPECT_EQ(s->msgs[1].error, event(h, "error")["text"]);
                   EXPECT_EQ(event(h, "done")["text"], event(h, "error")["text"]);
                 }});

  out.push_back({"an in-stream error and nothing else, twice",
                 PermissionMode::Auto,
                 [](ApiStyle s) { return many(body_reply(stream_error_line(s, "Overloaded")), 2); },
                 {"delta", "discard", "status", "delta", "delta", "error", "done", "idle"},
                 "failed",
                 {"user", "stream_error", "stream_error", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   // Shown live as it came, then the failure with its cause.
                   EXPECT_EQ(event(h, "delta", 0)["text"], "\n[模型流错误: Overloaded]");
                   EXPECT_EQ(event(h, "error")["text"], "模型调用失败: 模型流错误: Overloaded");
                   EXPECT_EQ(event(h, "done")["text"], event(h, "error")["text"]);
                   EXPECT_EQ(h.trace().at(1)["data"]["err"], "模型流错误: Overloaded");
                   ASSERT_EQ(h.session()->msgs.size(), 2u);
                   EXPECT_EQ(h.session()->msgs[1].content,
                             "\n[模型流错误: Overloaded]\n\n(回答被截断)");
                 }});

  out.push_back({"an in-stream error after some text",
                 PermissionMode::Auto,
                 [](ApiStyle s) {
                   return std::vector{body_reply(pvtest::answer_stream(s, "先说一半") +
                                                 stream_error_line(s, "Overloaded")),
                                      answer(s, "半句")};
                 },
                 {"delta", "delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   const std::string stored = h.session()->msgs.at(1).content;
                   EXPECT_EQ(stored, "先说一半\n[模型流错误: Overloaded]");
                   std::string shown;
                   for (const Json& d : h.sink->of_type("delta"))
                     shown += d["text"].get<std::string>();
                   EXPECT_EQ(shown, stored);
                   EXPECT_EQ(event(h, "done")["text"], stored);
                 }});

  out.push_back({"an unreadable stream then a good answer",
                 PermissionMode::Auto,
                 [](ApiStyle s) {
                   return std::vector{unreadable(), answer(s, "第二次的回答"), answer(s, "重试")};
                 },
                 {"status", "delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "stream_error", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   EXPECT_EQ(h.trace().at(1)["data"]["err"], "模型没有返回任何可用内容");
                   ASSERT_EQ(h.session()->msgs.size(), 2u);
                   EXPECT_EQ(h.session()->msgs.at(1).content, "第二次的回答");
                 }});

  out.push_back({"two unreadable streams",
                 PermissionMode::Auto,
                 [](ApiStyle) { return many(unreadable(), 2); },
                 {"status", "error", "done", "idle"},
                 "failed",
                 {"user", "stream_error", "stream_error", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   EXPECT_EQ(event(h, "error")["text"], "模型调用失败: 模型没有返回任何可用内容");
                   EXPECT_EQ(event(h, "done")["text"], event(h, "error")["text"]);
                   EXPECT_EQ(h.chat_requests().size(), 2u);
                   EXPECT_EQ(h.session()->msgs.size(), 1u);
                 }});

  out.push_back({"two failures",
                 PermissionMode::Auto,
                 [](ApiStyle) { return many(pvtest::http_error(503), 6); },
                 {"status", "error", "done", "idle"},
                 "failed",
                 {"user", "stream_error", "stream_error", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   const std::string text = event(h, "error")["text"];
                   EXPECT_EQ(text.rfind("模型调用失败: HTTP 503 Service Unavailable: ", 0), 0u)
                       << text;
                   EXPECT_EQ(event(h, "done")["text"], text);
                   EXPECT_EQ(h.chat_requests().size(), 6u);
                   EXPECT_EQ(h.session()->msgs.size(), 1u);
                 }});

  out.push_back({"tool calls in all 40 steps", PermissionMode::Auto,
                 [](ApiStyle s) { return std::vector{answer(s, "", {READ_MISSING})}; },
                 concat({repeat({"tool_start", "tool_end"}, 40), {"done", "idle"}}), "failed",
                 concat({{"user"}, repeat({"tool_start", "tool_end"}, 40), {"done"}}), nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   EXPECT_EQ(h.chat_requests().size(), 40u);
                   // The provider numbers calls afresh in every answer; the session keeps ids
                   // unique.
                   const auto s = h.session();
                   ASSERT_EQ(s->msgs.size(), 81u);
                   for (std::size_t step = 0; step < 40; ++step) {
                     const std::string id = "call_" + std::to_string(step);
                     EXPECT_EQ(s->msgs[1 + 2 * step].tool_calls.at(0).id, id);
                     EXPECT_EQ(s->msgs[2 + 2 * step].tool_call_id, id);
                     EXPECT_EQ(event(h, "tool_start", step)["id"], id);
                   }
                 }});

  out.push_back({"honesty gate fires once",
                 PermissionMode::Auto,
                 [](ApiStyle s) {
                   return std::vector{answer(s, "已完成整理。"), answer(s, "已完成整理。"),
                                      answer(s, "整理")};
                 },
                 {"delta", "delta", "status", "delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "honesty_gate", "done"},
                 nullptr,
                 nullptr,
                 [](AgentHarness& h) {
                   EXPECT_EQ(event(h, "status")["text"], pv::HONESTY_STATUS_TEXT);
                   const auto s = h.session();
                   ASSERT_EQ(s->msgs.size(), 4u);
                   EXPECT_EQ(s->msgs[2].content, pv::HONESTY_REPROMPT);
                   EXPECT_NE(pv::json_dump(h.chat_requests().at(1)).find("[系统校验]"),
                             std::string::npos);
                   EXPECT_EQ(s->title, "整理");
                 }});

  out.push_back({"no honesty gate in plan mode",
                 PermissionMode::Plan,
                 [](ApiStyle s) {
                   return std::vector{answer(s, "已完成。"), answer(s, "标题")};
                 },
                 {"delta", "delta", "done", "idle", "title"},
                 "completed",
                 {"user", "done"}});

  out.push_back(
      {"no honesty gate after a successful call",
       PermissionMode::Auto,
       [](ApiStyle s) {
         return std::vector{answer(s, "", {READ_NOTE}), answer(s, "已完成。"), answer(s, "标题")};
       },
       {"tool_start", "tool_end", "delta", "delta", "done", "idle", "title"},
       "completed",
       {"user", "tool_start", "tool_end", "done"},
       [](AgentHarness& h) { pvtest::write_file(h.home.home() + "/note.txt", "笔记"); }});

  out.push_back(
      {"honesty gate in the last step fails the task", PermissionMode::Auto,
       [](ApiStyle s) {
         auto r = many(answer(s, "", {READ_MISSING}), 39);
         r.push_back(answer(s, "已完成。"));
         return r;
       },
       concat(
           {repeat({"tool_start", "tool_end"}, 39), {"delta", "delta", "status", "done", "idle"}}),
       "failed",
       concat({{"user"}, repeat({"tool_start", "tool_end"}, 39), {"honesty_gate", "done"}}),
       nullptr, nullptr,
       [](AgentHarness& h) {
         EXPECT_EQ(event(h, "done")["text"], pv::TASK_FAILED_TEXT);
         EXPECT_EQ(h.chat_requests().size(), 40u);
       }});

  out.push_back({"compaction of a long session",
                 PermissionMode::Auto,
                 [](ApiStyle s) {
                   return std::vector{answer(s, "早先讨论了很多。"), answer(s, "接着来。")};
                 },
                 {"status", "compact", "delta", "delta", "done", "idle"},
                 "completed",
                 {"user", "compact", "done"},
                 [](AgentHarness&) { seed_long_session(); },
                 nullptr,
                 [](AgentHarness& h) {
                   // Sixteen kept messages of 9 KB would be past half the trigger: thirteen
                   // and the new one are not.
                   EXPECT_EQ(event(h, "compact")["folded"], 17);
                   EXPECT_EQ(event(h, "status")["text"], pv::COMPACT_STATUS_TEXT);
                   const auto s = h.session();
                   ASSERT_EQ(s->msgs.size(), 16u);
                   EXPECT_EQ(s->msgs[0].content, "[此前对话摘要]\n早先讨论了很多。");
                   EXPECT_EQ(s->msgs[1].content.substr(0, 2), "17");
                   EXPECT_EQ(s->msgs[14].content, "继续");
                   EXPECT_EQ(s->title, "旧对话");
                   const std::string summary_request = pv::json_dump(h.chat_requests().at(0));
                   EXPECT_NE(summary_request.find("用户: 0xxx"), std::string::npos);
                   EXPECT_EQ(summary_request.find("\"tools\""), std::string::npos);
                 }});

  out.push_back(
      {"the plan tool",
       PermissionMode::Plan,
       [](ApiStyle s) {
         return std::vector{
             answer(s, "",
                    {{"c1", "update_plan",
                      R"({"steps":["查资料",{"text":"写报告","status":"in_progress"}]})"}}),
             answer(s, "计划如上,确认后执行。"), answer(s, "计划")};
       },
       {"tool_start", "plan", "tool_end", "delta", "delta", "done", "idle", "title"},
       "completed",
       {"user", "done"},
       nullptr,
       nullptr,
       [](AgentHarness& h) {
         EXPECT_EQ(event(h, "tool_start")["summary"], "更新计划");
         EXPECT_EQ(event(h, "tool_end")["preview"],
                   "计划已更新(0/2 完成)。继续执行,完成一步就再调用 update_plan 把它标 done。");
         EXPECT_TRUE(event(h, "done")["plan_ready"]);
         EXPECT_EQ(h.session()->plan,
                   (std::vector<pv::PlanStep>{{"查资料", "pending"}, {"写报告", "in_progress"}}));
       }});
  return out;
}

class Scenarios : public ::testing::TestWithParam<ApiStyle> {};

TEST_P(Scenarios, EventsStatusSessionAndTrace) {
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    AgentHarness h(GetParam());
    if (sc.setup) sc.setup(h);
    h.script(sc.replies(h.style));
    h.start("继续", sc.mode);
    if (sc.during) sc.during(h);
    h.join();
    EXPECT_EQ(h.event_types(), sc.events);
    const auto done = h.sink->of_type("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["status"], sc.status);
    EXPECT_EQ(h.sink->of_type("idle").at(0), (Json{{"type", "idle"}, {"status", sc.status}}));
    EXPECT_EQ(h.trace_kinds(), sc.trace);
    EXPECT_FALSE(h.pv.busy_flag->load());
    ASSERT_TRUE(h.session());
    EXPECT_EQ(h.session()->msgs.at(0).role, "user");
    try {
      if (sc.check) sc.check(h);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothStyles, Scenarios,
                         ::testing::Values(ApiStyle::OpenAi, ApiStyle::Anthropic),
                         [](const auto& info) {
                           return std::string(pvtest::style_name(info.param));
                         });

}  // namespace

namespace {

class RunTaskEdges : public ::testing::TestWithParam<ApiStyle> {};

TEST_P(RunTaskEdges, AutoRoutingUsesTheModelList) {
  AgentHarness h(GetParam());
  pvtest::ScopedEnv env;
  env.set(h.style == ApiStyle::OpenAi ? "PIVORA_ORIGIN_OPENAI" : "PIVORA_ORIGIN_ANTHROPIC",
          h.provider.origin());
  FakeReply list;
  list.content_type = "application/json";
  list.body =
      h.style == ApiStyle::OpenAi
          ? R"({"data":[{"id":"gpt-4o-mini"},{"id":"gpt-4o"},{"id":"text-embedding-3-small"}]})"
          : R"({"data":[{"id":"claude-3-5-haiku-20241022"},{"id":"claude-sonnet-4-20250514"}]})";
  h.provider.script("/v1/models", {list});
  h.config.model = "auto";
  h.script({pvtest::answer(h.style, "好的。"), pvtest::answer(h.style, "分析")});

  for (const char* text : {"帮我分析一下这个方案", "打开微信"}) {
    SCOPED_TRACE(text);
    h.sink->clear();
    h.run(text, PermissionMode::Auto, {}, std::string("s_") + (text[0] == '\xe5' ? "a" : "b"));
    const Json model = event(h, "model");
    EXPECT_EQ(h.event_types().front(), "model");
    const bool strong = std::string(text).find("分析") != std::string::npos;
    EXPECT_EQ(model["tier"], strong ? "强" : "快");
    EXPECT_TRUE(model["auto"]);
    const std::string picked = model["model"];
    EXPECT_EQ(picked, pv::pick_model_for_tier(h.config.provider_id,
                                              pv::fetch_models(h.config.provider_id, "k"), strong));
    EXPECT_NE(picked, "auto");
    // The task's model call and the trace use the pick; the stored setup is not touched.
    EXPECT_EQ(h.chat_requests().back()["model"], picked);
    const auto trace = h.trace();
    const auto route = std::find_if(trace.rbegin(), trace.rend(),
                                    [](const Json& r) { return r["kind"] == "auto_route"; });
    ASSERT_NE(route, trace.rend());
    EXPECT_EQ((*route)["data"], (Json{{"picked", picked}, {"strong", strong}}));
    EXPECT_EQ(h.config.model, "auto");
  }
  // "Auto" is not "auto": no routing.
  h.config.model = "Auto";
  h.sink->clear();
  h.run("打开微信", PermissionMode::Auto, {}, "s_c");
  EXPECT_TRUE(h.sink->of_type("model").empty());
  EXPECT_EQ(h.chat_requests().back()["model"], "Auto");
}

TEST_P(RunTaskEdges, ImagesDroppedForAModelThatCannotReadThem) {
  AgentHarness h(GetParam());
  const std::string image = "data:image/png;base64,iVBORw0KGgo=";
  // The Messages-style row reads images with every model; of the other row, this one cannot.
  const bool drops = h.style == ApiStyle::OpenAi;
  if (drops) h.config.model = "gpt-3.5-turbo";
  h.script({pvtest::answer(h.style, "看到了。"), pvtest::answer(h.style, "看图")});
  h.run("这张图里是什么", PermissionMode::Auto, {image});
  const auto status = h.sink->of_type("status");
  const auto s = h.session();
  ASSERT_TRUE(s);
  if (drops) {
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["text"], pv::IMAGE_DROPPED_TEXT);
    EXPECT_TRUE(s->msgs[0].images.empty());
    EXPECT_EQ(pv::json_dump(h.chat_requests().at(0)).find("iVBORw0KGgo"), std::string::npos);
  } else {
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(s->msgs[0].images, (Strings{image}));
    EXPECT_NE(pv::json_dump(h.chat_requests().at(0)).find("iVBORw0KGgo"), std::string::npos);
  }
}

TEST_P(RunTaskEdges, TitleOnlyAfterTheFirstCompletedExchange) {
  AgentHarness h(GetParam());
  // A failed first task makes no title, and no later task makes one.
  h.script(many(pvtest::http_error(503), 6));
  h.run("整理一下下载文件夹里的所有文件吧谢谢你啦朋友再见了再见了再见了");  // 30 characters
  EXPECT_TRUE(h.sink->of_type("title").empty());
  EXPECT_EQ(h.session()->title,
            "整理一下下载文件夹里的所有文件吧谢谢你啦朋友再见");  // the first 24 characters
  h.sink->clear();
  h.script({pvtest::answer(h.style, "好的。"), pvtest::answer(h.style, "标题")});
  h.run("再试一次");
  EXPECT_EQ(h.event_types(), (Strings{"delta", "delta", "done", "idle"}));
  EXPECT_EQ(h.chat_requests().size(), 7u);

  // A title that comes back while a newer task runs is dropped.
  AgentHarness g(GetParam());
  FakeReply slow_title = pvtest::answer(g.style, "慢标题");
  // Long enough for the next task to start first, also on a busy machine.
  slow_title.head_delay = pvtest::scaled(2s);
  g.script({pvtest::answer(g.style, "好的。"), slow_title});
  g.start("第一条消息");
  ASSERT_TRUE(g.sink->wait_for("idle"));
  g.pv.busy_flag->store(true);  // send_message of the next task claims it
  g.join();
  EXPECT_TRUE(g.sink->of_type("title").empty());
  EXPECT_EQ(g.session()->title, "第一条消息");
}

// Compaction folds what is sent, never what is stored: the folded turns stay in the session (and
// in its search), the request starts at the summary, and the title is made once, from the
// user's first message, also by a first task that compacted.
TEST_P(RunTaskEdges, CompactionKeepsTheFoldedTurnsAndTheTitleIsMadeOnce) {
  AgentHarness h(GetParam());
  std::vector<FakeReply> replies;
  const std::string long_text(25000, 'x');
  for (int i = 0; i < 10; ++i)
    replies.push_back(pvtest::answer(
        h.style, long_text, {{"p" + std::to_string(i), "update_plan", R"({"steps":["一"]})"}}));
  replies.push_back(pvtest::answer(h.style, "早先的摘要"));
  replies.push_back(pvtest::answer(h.style, "好的,就这些。"));
  replies.push_back(pvtest::answer(h.style, "整理桌面"));
  replies.push_back(pvtest::answer(h.style, "第二个回答"));
  h.script(replies);
  h.run("第一个任务 zebra");

  ASSERT_EQ(h.sink->of_type("compact").size(), 1u);
  const std::size_t folded = event(h, "compact")["folded"];
  auto s = h.session();
  ASSERT_TRUE(s);
  const auto stored = pv::load_folded(s->id);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), folded);
  EXPECT_EQ(stored->front().content, "第一个任务 zebra");
  EXPECT_EQ(s->msgs.front().content, "[此前对话摘要]\n早先的摘要");
  EXPECT_EQ(stored->size() + s->msgs.size() - 1, 1u + 2 * 10 + 1);
  EXPECT_EQ(pv::session_value(*s)["folded_count"], folded);  // what a reopened page gets
  ASSERT_EQ(h.sink->of_type("title").size(), 1u);
  EXPECT_EQ(event(h, "title")["title"], "整理桌面");
  const std::string title_request = pv::json_dump(h.chat_requests().back());
  EXPECT_NE(title_request.find("第一个任务 zebra"), std::string::npos);
  EXPECT_EQ(title_request.find("此前对话摘要"), std::string::npos);
  const auto hits = pv::sessions_search("ZEBRA");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].snippet, "第一个任务 zebra");

  h.sink->clear();
  h.run("第二个任务");
  EXPECT_TRUE(h.sink->of_type("title").empty());
  EXPECT_EQ(h.session()->title, "整理桌面");
  EXPECT_EQ(h.chat_requests().size(), replies.size());
  EXPECT_EQ(pv::json_dump(h.chat_requests().back()).find("zebra"), std::string::npos);
  EXPECT_EQ(*pv::load_folded(s->id), *stored);

  // A session compacted before the folded turns were kept has lost its first exchange: no title.
  AgentHarness old(GetParam());
  pv::save_session(
      pv::Session{"s1",
                  "旧标题",
                  "c",
                  {pv::new_msg("user", "[此前对话摘要]\n旧的摘要"), pv::new_msg("assistant", "嗯")},
                  {}});
  old.script({pvtest::answer(old.style, "好的。"), pvtest::answer(old.style, "新标题")});
  old.run("接着来");
  EXPECT_TRUE(old.sink->of_type("title").empty());
  EXPECT_EQ(old.session()->title, "旧标题");
}

TEST_P(RunTaskEdges, AnUnexpectedErrorStillEndsTheTask) {
  AgentHarness h(GetParam());
  h.options.model_call = [](auto&&...) -> pv::Result<pv::StreamResult> {
    throw std::runtime_error("内部错误");
  };
  h.run("你好");
  EXPECT_EQ(h.event_types(), (Strings{"error", "done", "idle"}));
  EXPECT_EQ(event(h, "error")["text"], "内部错误");
  EXPECT_EQ(event(h, "done")["status"], "failed");
  EXPECT_FALSE(h.pv.busy_flag->load());
  EXPECT_EQ(h.trace_kinds(), (Strings{"user", "done"}));
  ASSERT_EQ(h.session()->msgs.size(), 1u);
  EXPECT_EQ(h.session()->msgs[0].error, "内部错误");
}

TEST_P(RunTaskEdges, AFailedModelCallEndsWithItsOwnError) {
  struct Case {
    const char* name;
    std::function<std::vector<FakeReply>(ApiStyle)> replies;
    bool refused_port;  // the endpoint refuses the connection
    std::string error_head;
  };
  const Case cases[] = {
      {"500 twice", [](ApiStyle) { return many(pvtest::http_error(500), 6); }, false,
       "模型调用失败: HTTP 500 Internal Server Error: "},
      {"401",
       [](ApiStyle) { return std::vector{pvtest::http_error(401, R"({"error":"bad key"})")}; },
       false, "模型调用失败: HTTP 401 Unauthorized: "},
      {"refused connection", [](ApiStyle) { return std::vector<FakeReply>{}; }, true,
       "模型调用失败: 连接失败: "},
      {"dropped stream twice", [](ApiStyle s) { return many(dropped(s, "半截的回答"), 2); }, false,
       "模型调用失败: 流中断: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h(GetParam());
    if (c.refused_port) h.config.base_url = "http://127.0.0.1:9/v1";
    h.script(c.replies(h.style));
    h.run("你好");
    const Json done = event(h, "done");
    EXPECT_EQ(done["status"], "failed");
    const std::string error = event(h, "error")["text"];
    EXPECT_EQ(error.rfind(c.error_head, 0), 0u) << error;
    EXPECT_EQ(done["text"], error);
    EXPECT_EQ(h.trace().back()["data"]["text"], error);
    // The last message keeps the error it ended with, for the reopened conversation: the
    // question, or the cut answer that the page still shows.
    const bool cut = std::string(c.name) == "dropped stream twice";
    ASSERT_EQ(h.session()->msgs.size(), cut ? 2u : 1u);
    EXPECT_EQ(h.session()->msgs.back().error, error);
  }
}

TEST_P(RunTaskEdges, AModelCallEndsAsAStopByTheKindOfItsErrorNotItsText) {
  struct Case {
    const char* name;
    pv::Error error;
    Strings events;
    const char* status;
  };
  const Case cases[] = {
      {"a stop in other words",
       pv::fail("请求已取消", pv::ErrorKind::Stopped),
       {"done", "idle"},
       "stopped"},
      {"a failure in the words of a stop",
       pv::fail("已停止"),
       {"status", "error", "done", "idle"},
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h(GetParam());
    h.options.model_call = [&c](auto&&...) -> pv::Result<pv::StreamResult> { return c.error; };
    h.run("你好");
    EXPECT_EQ(h.event_types(), c.events);
    EXPECT_EQ(event(h, "done")["status"], c.status);
  }
}

TEST_P(RunTaskEdges, TheFallbackWindowSendsTheNewestStep) {
  AgentHarness h(GetParam());
  // Six reads of a big file fill the window past its budget in every step.
  std::string big;
  for (int i = 0; i < 800; ++i) big += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  pvtest::write_file(h.home.home() + "/big.txt", big);
  auto reads = [](const std::string& prefix) {
    std::vector<ScriptedCall> calls;
    for (int i = 1; i <= 6; ++i)
      calls.push_back({prefix + std::to_string(i), "read_file", R"({"path":"~/big.txt"})"});
    return calls;
  };
  h.script({pvtest::answer(h.style, "", reads("a")), pvtest::answer(h.style, "", reads("b")),
            pvtest::answer(h.style, "读完了。"), pvtest::answer(h.style, "读文件")});
  h.run("把大文件读两遍");
  EXPECT_EQ(event(h, "done")["status"], "completed");
  const auto requests = h.chat_requests();
  ASSERT_EQ(requests.size(), 4u);  // three steps and the title
  for (std::size_t step : {1u, 2u}) {
    SCOPED_TRACE(step);
    const std::string body = pv::json_dump(requests[step]);
    const std::string newest = step == 1 ? "a1" : "b1";
    const std::string older = step == 1 ? "b1" : "a1";
    EXPECT_NE(body.find("把大文件读两遍"), std::string::npos);
    EXPECT_NE(body.find("\"" + newest + "\""), std::string::npos);
    EXPECT_EQ(body.find("\"" + older + "\""), std::string::npos);
  }
  EXPECT_EQ(h.session()->msgs.size(), 16u);
}

TEST_P(RunTaskEdges, AConfirmationTimesOutUnderLoad) {
  AgentHarness h(GetParam());
  pvtest::write_file(h.home.home() + "/old.txt", "旧");
  h.options.confirm_timeout = 300ms;
  h.script({pvtest::answer(h.style, "", {TRASH_OLD}), pvtest::answer(h.style, "好的,不删了。")});
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(4u, std::thread::hardware_concurrency()); ++i)
    load.emplace_back([&busy] {
      volatile unsigned long n = 0;
      while (busy.load(std::memory_order_relaxed)) n = n + 1;
    });
  h.start("清理", PermissionMode::Ask);
  const auto confirm = h.sink->wait_for("confirm");
  const auto asked = std::chrono::steady_clock::now();
  const auto end = h.sink->wait_for("tool_end", 1, pvtest::scaled(30s));
  const auto waited = std::chrono::steady_clock::now() - asked;
  busy = false;
  for (auto& t : load) t.join();
  h.join();
  ASSERT_TRUE(confirm);
  ASSERT_TRUE(end);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, pvtest::scaled(20s));
  EXPECT_TRUE((*end)["denied"]);
  EXPECT_TRUE(pvtest::exists(h.home.home() + "/old.txt"));
}

TEST_P(RunTaskEdges, TheRequestNamesOnlyThisPlatform) {
  AgentHarness h(GetParam());
  h.script({pvtest::answer(h.style, "好的。"), pvtest::answer(h.style, "你好")});
  h.run("你好");
  const Json request = h.chat_requests().at(0);
  // The system prompt and the tool descriptions, as the request carries them in either style.
  std::string told = h.style == ApiStyle::OpenAi
                         ? request["messages"][0]["content"].get<std::string>()
                         : request["system"].get<std::string>();
  for (const Json& t : request["tools"])
    told += "\n" + (t.contains("function") ? t["function"]["description"] : t["description"])
                       .get<std::string>();
  EXPECT_NE(told.find("Linux"), std::string::npos);
  EXPECT_NE(told.find("(bash)"), std::string::npos);
  for (const char* other :
       {"Mac", "zsh", "Windows", "PowerShell", "\u2318", "\u2325", "Spotlight", "Safari"})
    EXPECT_EQ(told.find(other), std::string::npos) << other;
}

TEST_P(RunTaskEdges, RecordedProviderStreams) {
  const std::string dir = pvtest::sse_fixtures_dir();
  if (dir.empty()) GTEST_SKIP() << "the recorded streams are not there";
  AgentHarness h(GetParam());
  const bool openai = h.style == ApiStyle::OpenAi;
  auto recorded = [&](const std::string& file) {
    FakeReply r;
    r.body = pvtest::read_file(dir + "/" + file);
    return r;
  };
  // A recorded tool call to a tool this program does not have, then a recorded plain answer.
  h.script({recorded(openai ? "openai-one-tool-call.sse" : "anthropic-tool-use.sse"),
            recorded(openai ? "openai-text.sse" : "anthropic-basic-text.sse"),
            pvtest::answer(h.style, "天气")});
  h.run("巴黎天气怎么样");
  const auto types = h.event_types();
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (Strings{"done", "idle", "title"}));
  const Json end = event(h, "tool_end");
  EXPECT_FALSE(end["ok"]);
  EXPECT_FALSE(end["denied"]);
  EXPECT_EQ(end["preview"].get<std::string>().rfind("工具失败: 未知工具: ", 0), 0u);
  const auto s = h.session();
  ASSERT_EQ(s->msgs.size(), 4u);
  EXPECT_EQ(s->msgs[1].tool_calls.at(0).id,
            openai ? "call_c91SqDXlYFuETYv8mUHzz6pp" : "toolu_01NRLabsLyVHZPKxbKvkfSMn");
  EXPECT_EQ(s->msgs[2].tool_call_id, s->msgs[1].tool_calls.at(0).id);
  EXPECT_FALSE(s->msgs[3].content.empty());
  EXPECT_EQ(event(h, "done")["text"], s->msgs[3].content);
  EXPECT_EQ(event(h, "done")["status"], "completed");
}

TEST_P(RunTaskEdges, ToolsOfARealMcpServer) {
  const std::string node = pvtest::node_program();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  AgentHarness h(GetParam());
  pvtest::write_mcp_servers({pvtest::mcp_entry(
      "everything", node, {pvtest::mcp_package_script("server-everything")}, "ask")});
  h.script(
      {pvtest::answer(h.style, "", {{"m1", "mcp__everything__echo", R"({"message":"来自测试"})"}}),
       pvtest::answer(h.style, "回声收到。"), pvtest::answer(h.style, "回声")});
  h.run("用 echo 说句话", PermissionMode::Auto);
  const auto pids = pvtest::read_mcp_pids();
  pv::shutdown_mcp_servers();
  for (int pgid : pids) EXPECT_TRUE(pvtest::process_group_gone(pgid));

  const auto trace = h.trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[1]["kind"], "mcp_tools");
  EXPECT_GT(trace[1]["data"]["count"].get<int>(), 0);
  // The MCP tools went out with the built-in ones.
  EXPECT_NE(pv::json_dump(h.chat_requests().at(0)).find("mcp__everything__echo"),
            std::string::npos);
  EXPECT_EQ(h.event_types(),
            (Strings{"tool_start", "tool_end", "delta", "delta", "done", "idle", "title"}));
  const Json end = event(h, "tool_end");
  EXPECT_TRUE(end["ok"]);
  EXPECT_NE(end["preview"].get<std::string>().find("来自测试"), std::string::npos) << end;
}

TEST_P(RunTaskEdges, ArgumentsNestedTooDeepReadAsMalformedOnes) {
  AgentHarness h(GetParam());
  const std::string deep =
      R"({"path":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  h.script(
      {pvtest::answer(h.style, "", {{"c1", "read_file", deep}, {"c2", "read_file", R"({"path":)"}}),
       pvtest::answer(h.style, "读不了。"), pvtest::answer(h.style, "读文件")});
  h.run("读文件", PermissionMode::Auto);
  EXPECT_EQ(event(h, "done")["status"], "completed");
  const auto s = h.session();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->msgs.size(), 5u);
  EXPECT_EQ(s->msgs[2].content, s->msgs[3].content);
  std::vector<Json> starts;
  for (const Json& r : h.trace())
    if (r["kind"] == "tool_start") starts.push_back(r["data"]["args"]);
  EXPECT_EQ(starts, (std::vector<Json>{Json::object(), Json::object()}));
  // The stored call goes out again with the next request.
  ASSERT_EQ(h.chat_requests().size(), 3u);
  EXPECT_NE(pv::json_dump(h.chat_requests()[1]).find(s->msgs[2].content), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothStyles, RunTaskEdges,
                         ::testing::Values(ApiStyle::OpenAi, ApiStyle::Anthropic),
                         [](const auto& info) {
                           return std::string(pvtest::style_name(info.param));
                         });

TEST(ToolCallIds, RepeatedIdsGetFreshOnes) {
  std::vector<pv::Msg> session{
      {"user", "u", {}, "", {}},
      {"assistant", "", {{"call_0", "read_file", "{}"}, {"call_2", "read_file", "{}"}}, "", {}},
      {"tool", "r", {}, "call_0", {}},
      {"tool", "r", {}, "call_2", {}},
      {"tool", "orphan", {}, "call_1", {}}};
  std::vector<pv::ToolCallOut> calls{{"call_0", "a", "{}"},
                                     {"toolu_x", "b", "{}"},
                                     {"toolu_x", "c", "{}"},
                                     {"call_3", "d", "{}"},
                                     {"call_2", "e", "{}"}};
  pv::make_tool_call_ids_unique(session, calls);
  Strings ids;
  for (const auto& c : calls) ids.push_back(c.id);
  // call_0, call_1 and call_2 stand in the session; call_3 is taken by the answer itself.
  EXPECT_EQ(ids, (Strings{"call_3", "toolu_x", "call_4", "call_5", "call_6"}));

  std::vector<pv::ToolCallOut> fresh{{"call_0", "a", "{}"}, {"id", "b", "{}"}};
  pv::make_tool_call_ids_unique({}, fresh);
  EXPECT_EQ(fresh[0].id, "call_0");
  EXPECT_EQ(fresh[1].id, "id");
}

}  // namespace
