// The command dispatcher with a recording reply channel: name matching, argument kinds, where
// each command runs, replies as bytes, exceptions in bodies, and the task and pool runtimes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fakes/shell_app.hpp"
#include "fakes/shell_reply.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "shell/command_runtime.hpp"
#include "shell/commands.hpp"
#include "store/command_records.hpp"
#include "store/config.hpp"
#include "store/session_json.hpp"
#include "store/session_store.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pv::Json;
using pv::PermissionMode;
using pvtest::error_reply;
using pvtest::ok_reply;
using pvtest::RecordingReply;
using pvtest::ReplyRecord;

struct StartedTask {
  pv::AppConfig config;
  std::string session_id;
  std::string text;
  std::vector<std::string> images;
  PermissionMode mode;
};

// Every file of a folder with its bytes, to show that a refused call changed nothing.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file())
      files[it->path().string()] = pvtest::read_file(it->path().string());
    else
      files[it->path().string()] = "<dir>";
  }
  return files;
}

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    auto s = std::make_shared<pv::ShellServices>(*pv::default_shell_services());
    s->start_task = [this](pv::AppConfig c, std::string id, std::string text,
                           std::vector<std::string> images, pv::EventSinkPtr, pv::PV,
                           PermissionMode mode) {
      std::lock_guard lock(mu);
      started.push_back({std::move(c), std::move(id), std::move(text), std::move(images), mode});
    };
    s->probe_key = [this](std::string key, const pv::ProviderSpec& row) {
      {
        std::lock_guard lock(mu);
        probed.push_back(row.id + "|" + key);
      }
      pv::ProbeResult r{row.id, row.label, false, {}, "", "HTTP 401"};
      if (accepting.count(row.id))
        r = {row.id, row.label, true, {row.id + "-max"}, row.id + "-max", ""};
      return r;
    };
    s->fetch_models = [this](std::string_view id, std::string_view key) {
      std::lock_guard lock(mu);
      fetched.push_back(std::string(id) + "|" + std::string(key));
      return std::vector<std::string>{"m-a", "m-b"};
    };
    s->open_target = [](const std::string& t) -> pv::Result<std::string> {
      if (t == "bad") return pv::fail("打开 bad 失败: no");
      return "已打开 " + t;
    };
    s->test_mcp_server = [](const std::string& name) {
      return Json{{"name", name}, {"ok", true}, {"tool_count", 12}, {"tools", {"a", "b"}}};
    };
    s->install_skill = [](const std::string& url) -> pv::Result<std::string> {
      if (url == "bad") return pv::fail("地址包含非法字符");
      return std::string("已安装 1 个技能:x");
    };
    s->shutdown_mcp = [this] {
      ++shutdowns;
      pv::default_shell_services()->shutdown_mcp();
    };
    services = s;
  }

  // Dispatches and waits for the answer; an unhandled name gets the handler's refusal.
  ReplyRecord call(const std::string& name, Json args = Json::object()) {
    auto r =
        pvtest::call_command(pv::make_command_handler(services), app, pv, name, std::move(args));
    EXPECT_TRUE(r) << name << " was not answered";
    return r.value_or(ReplyRecord{false, "<none>"});
  }

  void activate(const std::string& provider = "openai") {
    ASSERT_TRUE(call("activate", {{"providerId", provider}, {"key", "sk-1"}, {"model", "m"}}).ok);
  }

  pvtest::TempHome home;
  std::shared_ptr<pvtest::FakeApp> app = std::make_shared<pvtest::FakeApp>();
  pv::PV pv = pv::PV::create();
  std::shared_ptr<pv::ShellServices> services;

  std::mutex mu;
  std::vector<StartedTask> started;
  std::vector<std::string> probed;
  std::vector<std::string> fetched;
  std::set<std::string> accepting;
  std::atomic<int> shutdowns{0};
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether text is the pattern with its one "N" replaced by a decimal job number.
bool matches_with_job_number(const std::string& text, const std::string& pattern) {
  const auto n = pattern.find('N');
  if (n == std::string::npos) return text == pattern;
  const std::string head = pattern.substr(0, n), tail = pattern.substr(n + 1);
  if (text.size() <= head.size() + tail.size()) return false;
  if (text.compare(0, head.size(), head) != 0) return false;
  if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
  return all_digits(
      std::string_view(text).substr(head.size(), text.size() - head.size() - tail.size()));
}

Json sample_args(std::string_view name) {
  static const std::map<std::string_view, Json> args{
      {"activate", {{"providerId", "openai"}, {"key", "k"}, {"model", "m"}}},
      {"set_model", {{"model", "m2"}}},
      {"detect_key", {{"key", "k"}}},
      {"send_message", {{"sessionId", "s1"}, {"text", "hi"}}},
      {"resolve_confirm", {{"id", "c1"}, {"approve", true}}},
      {"open_target", {{"target", "x"}}},
      {"mcp_test", {{"name", "x"}}},
      {"skill_install_git", {{"url", "x"}}},
      {"download_update", {{"url", "x"}}},
      {"session_load", {{"id", "s1"}}},
      {"sessions_search", {{"query", "q"}}},
      {"session_delete", {{"id", "s1"}}},
      {"skills_search", {{"query", "q"}}},
      {"skill_set_enabled", {{"id", "web-research"}, {"on", false}}},
      {"skill_remove", {{"id", "nope"}}},
      {"mcp_save", {{"name", "n"}, {"command", "c"}, {"args", ""}, {"trust", "ask"}}},
      {"mcp_remove", {{"name", "n"}}},
  };
  auto it = args.find(name);
  return it == args.end() ? Json::object() : it->second;
}

TEST_F(Dispatch, EveryCommandIsAnsweredExactlyOnceOnItsOwnThread) {
  // The page's commands and whether each is answered inline; the others wait on the
  // network, a lock, a child process or the confirmation lane.
  struct Case {
    std::string name;
    bool answered_inline;
  };
  const Case cases[] = {
      {"get_state", true},        {"activate", true},          {"set_model", true},
      {"deactivate", true},       {"detect_key", false},       {"list_models", false},
      {"send_message", true},     {"stop_task", true},         {"resolve_confirm", false},
      {"open_target", false},     {"mcp_test", false},         {"skill_install_git", false},
      {"check_update", false},    {"download_update", false},  {"access_modes", true},
      {"session_new", true},      {"session_load", false},     {"sessions_list", false},
      {"sessions_search", false}, {"session_delete", true},    {"skills_list", true},
      {"skills_search", true},    {"skill_set_enabled", true}, {"skill_remove", true},
      {"mcp_list", true},         {"mcp_save", true},          {"mcp_remove", true},
      {"win_minimize", true},     {"win_close", true},
  };
  for (const auto& [name, answered_inline] : cases) {
    auto reply = std::make_shared<RecordingReply>();
    ASSERT_TRUE(pv::invoke_dispatch(services, app, pv, name, sample_args(name), reply)) << name;
    if (answered_inline) {
      // Inline: answered before invoke_dispatch returned, on the caller's thread.
      EXPECT_EQ(reply->answers(), 1) << name;
      EXPECT_EQ(reply->answered_on(), std::this_thread::get_id()) << name;
    } else {
      ASSERT_TRUE(reply->wait()) << name;
      EXPECT_NE(reply->answered_on(), std::this_thread::get_id()) << name;
    }
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(reply->answers(), 1) << name;
    pv.busy_flag->store(false);
  }
  EXPECT_EQ(app->exit_codes(), std::vector<int>{0});
}

// The commands that read session files do not hold the caller (the window's thread) while a
// file is slow to read: here a writer of that session holds its lock. The file is written as
// another process would: a save of this process would leave the listing its summary, and the
// listing would not read the file at all.
TEST_F(Dispatch, SessionReadsDoNotHoldTheCaller) {
  pvtest::write_file(pv::sessions_dir() + "/s5.json",
                     pv::write_session(pv::Session{"s5", "慢的", "2024-01-01 10:00", {}, {}}));
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    pv::SessionLock lock("s5");
    holding.set_value();
    // Let go on the test's word, or after a while when the call held the test itself.
    release.get_future().wait_for(10s);
  });
  holding.get_future().wait();
  const std::pair<std::string, Json> calls[] = {
      {"sessions_list", Json::object()},
      {"sessions_search", {{"query", "慢"}}},
      {"session_load", {{"id", "s5"}}},
  };
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (const auto& [name, args] : calls) {
    replies.push_back(std::make_shared<RecordingReply>());
    ASSERT_TRUE(pv::invoke_dispatch(services, app, pv, name, args, replies.back()));
    EXPECT_EQ(replies.back()->answers(), 0) << name << " was answered while the file was held";
  }
  release.set_value();
  holder.join();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto r = replies[i]->wait();
    ASSERT_TRUE(r) << calls[i].first;
    EXPECT_NE(r->text.find("慢的"), std::string::npos) << calls[i].first << ": " << r->text;
  }
}

TEST_F(Dispatch, NamesMatchOnlyWholeAndInTheirOwnCase) {
  activate();
  const std::vector<std::string> names{"Deactivate",
                                       "DEACTIVATE",
                                       "deactivate ",
                                       " deactivate",
                                       "deactivate\n",
                                       "win_close ",
                                       "Win_Close",
                                       "",
                                       "winClose",
                                       "plugin:win_close",
                                       std::string("deactivate\0x", 12)};
  for (const auto& name : names) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_FALSE(pv::invoke_dispatch(services, app, pv, name, Json::object(), reply)) << name;
    EXPECT_EQ(reply->answers(), 0) << name;
    EXPECT_EQ(call(name), error_reply("未知命令: " + name)) << name;
  }
  EXPECT_TRUE(pv::load_config()) << "a near-miss name ran deactivate";
  EXPECT_TRUE(app->exit_codes().empty());
  EXPECT_EQ(shutdowns.load(), 0);
}

TEST_F(Dispatch, ArgumentsOfTheWrongKindAreRefusedBeforeTheBodyRuns) {
  activate();
  struct Case {
    std::string name;
    Json args;
    std::string key;
  };
  const Json ok_send{{"sessionId", "s1"}, {"text", "hi"}};
  auto send_with = [&](const char* k, Json v) {
    Json a = ok_send;
    a[k] = std::move(v);
    return a;
  };
  const std::vector<Case> cases{
      // text
      {"activate", Json::object(), "providerId"},
      {"activate", {{"providerId", nullptr}, {"key", "k"}, {"model", "m"}}, "providerId"},
      {"activate", {{"providerId", "openai"}, {"key", 5}, {"model", "m"}}, "key"},
      {"activate", {{"providerId", "openai"}, {"key", "k"}, {"model", {"m"}}}, "model"},
      {"sessions_search", {{"query", 5}}, "query"},
      {"session_load", {{"id", true}}, "id"},
      {"session_delete", nullptr, "id"},
      {"mcp_save", {{"name", "n"}, {"command", "c"}, {"args", ""}}, "trust"},
      {"set_model", {{"model", Json::object()}}, "model"},
      // optional text
      {"activate",
       {{"providerId", "openai"}, {"key", "k"}, {"model", "m"}, {"baseUrl", 5}},
       "baseUrl"},
      {"send_message", send_with("mode", 3), "mode"},
      {"send_message", send_with("mode", Json::array()), "mode"},
      // flag
      {"skill_set_enabled", {{"id", "web-research"}, {"on", "true"}}, "on"},
      {"skill_set_enabled", {{"id", "web-research"}, {"on", 1}}, "on"},
      {"skill_set_enabled", {{"id", "web-research"}}, "on"},
      // optional list of texts
      {"send_message", send_with("images", {1}), "images"},
      {"send_message", send_with("images", "data:image/png;base64,AA"), "images"},
      {"send_message", send_with("images", {"data:a", nullptr}), "images"},
      {"send_message", {{"text", "hi"}}, "sessionId"},
      // task and pool commands refuse from their task
      {"resolve_confirm", {{"id", "c1"}, {"approve", "true"}}, "approve"},
      {"detect_key", Json::object(), "key"},
      {"download_update", {{"url", 1}}, "url"},
      {"open_target", {{"target", 7}}, "target"},
      {"mcp_test", {{"name", nullptr}}, "name"},
      {"skill_install_git", {{"url", {"x"}}}, "url"},
  };
  const auto before = snapshot(home.data());
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.args),
              error_reply("命令 " + c.name + " 的参数 " + c.key + " 缺失或类型不对"))
        << c.name << " " << c.args;
    EXPECT_FALSE(pv.busy_flag->load()) << c.name << " " << c.args;
  }
  EXPECT_EQ(snapshot(home.data()), before);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(probed.empty());
}

TEST_F(Dispatch, UnreadKeysAndAMissingArgumentObjectChangeNothing) {
  const std::string state =
      Json{{"activated", false}, {"data_dir", home.data()}, {"version", "0.4.0"}}.dump();
  for (const Json& args : {Json::object(), Json(nullptr), Json{{"x", 1}, {"key", "k"}},
                           Json::array({1, 2}), Json("text")})
    EXPECT_EQ(call("get_state", args), ok_reply(state)) << args;
  EXPECT_EQ(call("access_modes", nullptr), call("access_modes", {{"mode", "plan"}}));
}

TEST_F(Dispatch, RepliesAreTheBodiesOutcomesByteForByte) {
  pv::Session s{"s5", "t", "2024-01-01 10:00", {pv::Msg{"user", "hi", {}, "", {}}}, {}};
  pv::save_session(s);
  const std::string data = home.data();

  struct Case {
    std::string name;
    Json args;
    ReplyRecord expected;
  };
  const std::vector<Case> cases{
      // The mode list of the records, written as they write it.
      {"access_modes", {}, ok_reply(pv::json_dump(pv::access_modes_json()))},
      {"get_state",
       {},
       ok_reply(Json{{"activated", false}, {"data_dir", data}, {"version", "0.4.0"}}.dump())},
      {"deactivate", {}, ok_reply(R"({"activated":false,"version":"0.4.0"})")},
      {"set_model", {{"model", "x"}}, error_reply("未激活")},
      {"list_models", {}, ok_reply("[]")},
      {"send_message",
       {{"sessionId", "s1"}, {"text", "hi"}},
       error_reply("还没激活:先粘贴 API Key")},
      {"stop_task", {}, ok_reply("null")},
      {"resolve_confirm", {{"id", "never-asked"}, {"approve", true}}, ok_reply("null")},
      {"session_load",
       {{"id", "s5"}},
       ok_reply(
           R"({"created":"2024-01-01 10:00","id":"s5","msgs":[{"content":"hi","images":[],"role":"user",)"
           R"("tool_call_id":"","tool_calls":[]}],"plan":[],"title":"t"})")},
      {"session_load", {{"id", "../s5"}}, ok_reply(R"({"id":"../s5","msgs":[]})")},
      {"session_load", {{"id", " s5"}}, ok_reply(R"({"id":" s5","msgs":[]})")},
      {"session_load", {{"id", "s404"}}, ok_reply(R"({"id":"s404","msgs":[]})")},
      {"session_load", {{"id", ""}}, ok_reply(R"({"id":"","msgs":[]})")},
      {"sessions_search", {{"query", "nothing-like-this"}}, ok_reply("[]")},
      {"sessions_list",
       {},
       ok_reply(R"([{"count":1,"created":"2024-01-01 10:00","id":"s5","title":"t"}])")},
      {"session_delete", {{"id", "s5"}}, ok_reply("null")},
      {"sessions_list", {}, ok_reply("[]")},
      {"skill_set_enabled", {{"id", "../a"}, {"on", true}}, error_reply("非法技能 id")},
      {"skill_remove", {{"id", "a b"}}, error_reply("非法技能 id")},
      {"mcp_list",
       {},
       ok_reply(R"({"config_error":null,"config_path":")" + data + R"(/mcp.json","servers":[]})")},
      {"mcp_remove", {{"name", "nope"}}, error_reply("没有这个 MCP server")},
      {"mcp_save",
       {{"name", " "}, {"command", "x"}, {"args", ""}, {"trust", "ask"}},
       error_reply("名字不能为空")},
      // No feed is set and no check offered this address.
      {"check_update", {}, ok_reply(R"({"update":false})")},
      {"download_update", {{"url", "https://example.com/a.deb"}}, error_reply("更新地址不合法")},
      {"open_target", {{"target", "~/报告.md"}}, ok_reply(R"("已打开 ~/报告.md")")},
      {"open_target", {{"target", "bad"}}, error_reply("打开 bad 失败: no")},
      {"skill_install_git",
       {{"url", "https://github.com/a/b"}},
       ok_reply(R"("已安装 1 个技能:x")")},
      {"skill_install_git", {{"url", "bad"}}, error_reply("地址包含非法字符")},
      {"mcp_test",
       {{"name", "srv"}},
       ok_reply(R"({"name":"srv","ok":true,"tool_count":12,"tools":["a","b"]})")},
      {"win_minimize", {}, ok_reply("null")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.name, c.args), c.expected) << c.name << " " << c.args;
  EXPECT_FALSE(pvtest::exists(data + "/sessions/s5.json"));
  EXPECT_TRUE(pv.stop_flag->load());
  EXPECT_EQ(app->minimized.load(), 1);
  EXPECT_TRUE(app->exit_codes().empty());
}

TEST_F(Dispatch, SessionNewAnswersTheClockInMilliseconds) {
  const auto before = pv::unix_millis();
  const ReplyRecord r = call("session_new", nullptr);
  const auto after = pv::unix_millis();
  ASSERT_TRUE(r.ok);
  ASSERT_GE(r.text.size(), 4u);
  ASSERT_EQ(r.text.substr(0, 2), "\"s") << r.text;
  ASSERT_EQ(r.text.back(), '"') << r.text;
  const std::string digits = r.text.substr(2, r.text.size() - 3);
  ASSERT_TRUE(all_digits(digits) && digits[0] != '0') << r.text;
  const auto ms = std::stoull(digits);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_FALSE(pvtest::exists(home.data() + "/sessions/s" + digits + ".json"));
}

TEST_F(Dispatch, WinCloseStopsTheServersDeletesThePidFileAndExitsZero) {
  pvtest::write_file(home.data() + "/mcp.pids", "999999\n");
  EXPECT_EQ(call("win_close"), ok_reply("null"));
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_FALSE(pvtest::exists(home.data() + "/mcp.pids"));
  EXPECT_EQ(app->exit_codes(), std::vector<int>{0});
}

TEST_F(Dispatch, ExceptionsInBodiesAreAnsweredWithTheirText) {
  activate();
  struct Case {
    std::string name;
    Json args;
    std::function<void(pv::ShellServices&)> break_it;
    std::string expected;  // a pattern; N stands for the pool job's number
    bool ok = false;
  };
  const std::vector<Case> cases{
      {"list_models",
       {},
       [&](auto& s) {
         s.fetch_models = [](auto, auto) -> std::vector<std::string> {
           throw std::runtime_error("boom");
         };
       },
       "命令 list_models 内部错误: boom"},
      {"detect_key",
       {{"key", "k"}},
       [&](auto& s) {
         s.probe_key = [](std::string, const pv::ProviderSpec& row) -> pv::ProbeResult {
           if (row.id == "ark") throw std::runtime_error("boom");
           return {};
         };
       },
       "命令 detect_key 内部错误: boom"},
      {"check_update",
       {},
       [](auto& s) { s.check_update = []() -> pv::Result<Json> { throw 42; }; },
       "命令 check_update 内部错误: unknown exception"},
      {"win_close",
       {},
       [&](auto& s) { s.shutdown_mcp = [] { throw std::runtime_error("boom"); }; },
       "命令 win_close 内部错误: boom"},
      {"open_target",
       {{"target", "x"}},
       [&](auto& s) {
         s.open_target = [](const std::string&) -> pv::Result<std::string> {
           throw std::runtime_error("boom");
         };
       },
       "打开线程崩溃: 任务 N (open_target) 因未处理的异常结束: boom"},
      {"skill_install_git",
       {{"url", "x"}},
       [&](auto& s) {
         s.install_skill = [](const std::string&) -> pv::Result<std::string> {
           throw std::logic_error("bad clone");
         };
       },
       "安装线程崩溃: 任务 N (skill_install_git) 因未处理的异常结束: bad clone"},
      {"mcp_test",
       {{"name", "x"}},
       [&](auto& s) {
         s.test_mcp_server = [](const std::string&) -> Json { throw std::runtime_error("boom"); };
       },
       R"({"error":"测试线程崩溃: 任务 N (mcp_test) 因未处理的异常结束: boom","ok":false})",
       true},
  };
  const auto healthy = services;
  for (const auto& c : cases) {
    auto broken = std::make_shared<pv::ShellServices>(*healthy);
    c.break_it(*broken);
    services = broken;
    const ReplyRecord r = call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_TRUE(matches_with_job_number(r.text, c.expected)) << c.name << ": " << r.text;
  }
  services = healthy;
  EXPECT_TRUE(app->exit_codes().empty()) << "win_close exited although its shutdown failed";
}

TEST_F(Dispatch, AStarterThatThrowsLeavesTheBusyFlagFree) {
  activate();
  auto broken = std::make_shared<pv::ShellServices>(*services);
  broken->start_task = [](auto&&...) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const auto healthy = services;
  services = broken;
  const ReplyRecord r = call("send_message", {{"sessionId", "s1"}, {"text", "hi"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("命令 send_message 内部错误: ", 0), 0u) << r.text;
  EXPECT_FALSE(pv.busy_flag->load());
  services = healthy;
  EXPECT_EQ(call("send_message", {{"sessionId", "s1"}, {"text", "hi"}}), ok_reply("null"));
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(Dispatch, ModeTextsMapToPermissionModes) {
  activate();
  struct Case {
    Json mode;  // discarded: the key is left out
    PermissionMode expected;
  };
  const std::vector<Case> cases{
      {Json(Json::value_t::discarded), PermissionMode::Ask},
      {nullptr, PermissionMode::Ask},
      {"ask", PermissionMode::Ask},
      {"standard", PermissionMode::Ask},
      {"", PermissionMode::Ask},
      {"accept_edits", PermissionMode::AcceptEdits},
      {"plan", PermissionMode::Plan},
      {"readonly", PermissionMode::Plan},
      {"Plan", PermissionMode::Ask},
      {" plan", PermissionMode::Ask},
      {"auto", PermissionMode::Auto},
      {"full", PermissionMode::Auto},
      {"Auto", PermissionMode::Ask},
      {" auto", PermissionMode::Ask},
      {"auto ", PermissionMode::Ask},
      {"bypass", PermissionMode::Bypass},
      {"yolo", PermissionMode::Ask},
  };
  for (const auto& c : cases) {
    Json args{{"sessionId", "s9"}, {"text", "hi"}};
    if (!c.mode.is_discarded()) args["mode"] = c.mode;
    ASSERT_EQ(call("send_message", args), ok_reply("null")) << c.mode;
    pv.busy_flag->store(false);
  }
  ASSERT_EQ(started.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(started[i].mode, cases[i].expected) << cases[i].mode;
}

TEST_F(Dispatch, SendMessageHandsTheSetupTextAndImagesToTheTask) {
  ASSERT_TRUE(call("activate", {{"providerId", "qwen"},
                                {"key", " sk-q "},
                                {"model", "qwen-max"},
                                {"baseUrl", "https://proxy.example/v1"}})
                  .ok);
  const std::vector<Json> image_args{Json(Json::value_t::discarded), nullptr, Json::array(),
                                     Json{"data:image/png;base64,AA", "data:image/jpeg;base64,BB"}};
  for (const Json& images : image_args) {
    Json args{{"sessionId", "s42"}, {"text", ""}};
    if (!images.is_discarded()) args["images"] = images;
    ASSERT_EQ(call("send_message", args), ok_reply("null"));
    EXPECT_TRUE(pv.busy_flag->load()) << "the started task owns the flag";
    pv.busy_flag->store(false);
  }
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[0].config,
            (pv::AppConfig{"qwen", "sk-q", "qwen-max", "https://proxy.example/v1", "通义千问"}));
  EXPECT_EQ(started[0].session_id, "s42");
  EXPECT_EQ(started[0].text, "");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(started[i].images.empty()) << i;
  EXPECT_EQ(started[3].images,
            (std::vector<std::string>{"data:image/png;base64,AA", "data:image/jpeg;base64,BB"}));
}

TEST_F(Dispatch, SendMessageChecksTheSetupBeforeTheBusyFlag) {
  pv.busy_flag->store(true);
  EXPECT_EQ(call("send_message", {{"sessionId", "s1"}, {"text", "hi"}}),
            error_reply("还没激活:先粘贴 API Key"));
  activate();
  EXPECT_EQ(call("send_message", {{"sessionId", "s1"}, {"text", "hi"}}),
            error_reply("上一个任务还在进行,先等它完成或点停止"));
  EXPECT_TRUE(pv.busy_flag->load()) << "the running task still owns the flag";
  EXPECT_TRUE(started.empty());
}

TEST_F(Dispatch, GetStateNamesTheRunningTasksSessionOnlyWhileItRuns) {
  activate();
  const std::string idle = call("get_state", {}).text;
  EXPECT_EQ(idle.find("running_session"), std::string::npos) << idle;
  ASSERT_EQ(call("send_message", {{"sessionId", "s77"}, {"text", "hi"}}), ok_reply("null"));
  const ReplyRecord running = call("get_state", {});
  ASSERT_TRUE(running.ok);
  EXPECT_EQ(Json::parse(running.text).value("running_session", ""), "s77") << running.text;
  // A refused second message does not take the running task's place.
  EXPECT_FALSE(call("send_message", {{"sessionId", "s78"}, {"text", "hi"}}).ok);
  EXPECT_EQ(Json::parse(call("get_state", {}).text).value("running_session", ""), "s77");
  pv.busy_flag->store(false);  // the task's end
  EXPECT_EQ(call("get_state", {}).text, idle);
}

TEST_F(Dispatch, ATaskCommandsArgumentFailureArrivesAfterDispatchReturned) {
  // A reply that waits, up to a limit, for invoke_dispatch to have returned before it records.
  struct GatedReply final : pv::Reply {
    std::atomic<bool> returned{false};
    std::promise<std::pair<bool, std::string>> seen;
    void ok(Json v) override { record(pv::json_dump(v)); }
    void error(std::string t) override { record(std::move(t)); }
    void record(std::string t) {
      (void)pvtest::eventually([this] { return returned.load(); }, pvtest::scaled(20s));
      seen.set_value({returned.load(), std::move(t)});
    }
  };
  auto reply = std::make_shared<GatedReply>();
  auto answer = reply->seen.get_future();
  ASSERT_TRUE(pv::invoke_dispatch(services, app, pv, "resolve_confirm",
                                  {{"id", "c1"}, {"approve", "true"}}, reply));
  reply->returned = true;
  ASSERT_EQ(answer.wait_for(pvtest::scaled(30s)), std::future_status::ready);
  const auto [after_return, text] = answer.get();
  EXPECT_TRUE(after_return);
  EXPECT_EQ(text, "命令 resolve_confirm 的参数 approve 缺失或类型不对");
}

TEST_F(Dispatch, PoolCommandsRunWhileTheAgentsBlockingPoolIsFull) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
  };
  auto gate = std::make_shared<Gate>();
  const int jobs = static_cast<int>(pv::BlockingPool::MAX_WORKERS) + 4;
  for (int i = 0; i < jobs; ++i)
    ASSERT_TRUE(pv::BlockingPool::shared().post([gate] {
      ++gate->running;
      std::unique_lock lock(gate->m);
      gate->cv.wait(lock, [&] { return gate->release; });
      ++gate->finished;
    }));
  const int workers = static_cast<int>(pv::BlockingPool::MAX_WORKERS);
  (void)pvtest::eventually([&] { return gate->running >= workers; }, pvtest::scaled(30s));
  EXPECT_EQ(gate->running.load(), workers);

  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (const char* name : {"open_target", "mcp_test", "skill_install_git"}) {
    replies.push_back(std::make_shared<RecordingReply>());
    ASSERT_TRUE(pv::invoke_dispatch(services, app, pv, name, sample_args(name), replies.back()));
  }
  for (auto& r : replies)
    EXPECT_TRUE(r->wait(pvtest::scaled(30s))) << "held up by the agent's blocking pool";
  {
    std::lock_guard lock(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
  (void)pvtest::eventually([&] { return gate->finished >= jobs; }, pvtest::scaled(30s));
}

TEST_F(Dispatch, ConfirmationsAndStopsRunWhileTheTaskRuntimeIsFull) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
  };
  auto gate = std::make_shared<Gate>();
  // A provider that never answers: every model listing holds a worker of the task runtime.
  services->fetch_models = [gate](std::string_view, std::string_view) {
    ++gate->running;
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->release; });
    return std::vector<std::string>{};
  };
  activate();
  const int stuck = static_cast<int>(pv::CommandRuntime::MAX_WORKERS) + 4;
  std::vector<std::shared_ptr<RecordingReply>> listings;
  for (int i = 0; i < stuck; ++i) {
    listings.push_back(std::make_shared<RecordingReply>());
    ASSERT_TRUE(
        pv::invoke_dispatch(services, app, pv, "list_models", Json::object(), listings.back()));
  }
  const int workers = static_cast<int>(pv::CommandRuntime::MAX_WORKERS);
  (void)pvtest::eventually([&] { return gate->running >= workers; }, pvtest::scaled(30s));
  ASSERT_EQ(gate->running.load(), workers);

  std::future<bool> answer;
  {
    pv::MutexLock lock(pv.pending_confirms->mutex);
    answer = pv.pending_confirms->map["c1"].get_future();
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("stop_task"), ok_reply("null"));
  EXPECT_TRUE(pv.stop_flag->load());
  auto confirm = std::make_shared<RecordingReply>();
  ASSERT_TRUE(pv::invoke_dispatch(services, app, pv, "resolve_confirm",
                                  {{"id", "c1"}, {"approve", true}}, confirm));
  // Behind the stuck listings they would wait until those are released, after these waits.
  EXPECT_EQ(confirm->wait(pvtest::scaled(30s)), std::optional<ReplyRecord>(ok_reply("null")))
      << "queued behind the stuck listings";
  ASSERT_EQ(answer.wait_for(pvtest::scaled(30s)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, pvtest::scaled(30s));

  {
    std::lock_guard lock(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
  for (auto& r : listings)
    EXPECT_EQ(r->wait(pvtest::scaled(30s)), std::optional<ReplyRecord>(ok_reply("[]")));
}

}  // namespace
