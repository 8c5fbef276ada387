// The page's test host as a real process: who may talk to it, calls carried to the commands,
// events streamed back, the page served unchanged, and win_close ending it with code 0.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "fakes/agent_script.hpp"
#include "fakes/fake_provider.hpp"
#include "platform/spawn.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pv::Json;

class E2eHost : public ::testing::Test {
 protected:
  void SetUp() override {
    pvtest::write_file(page_dir / "index.html", PAGE);
    std::filesystem::create_directories(page_dir.path() + "/assets");
    pvtest::write_file(page_dir / "assets/logo.svg", "<svg/>");
    pvtest::write_file(outside / "secret.txt", "secret");
    pv::ProcessCommand cmd{std::string(PIVORA_BINARY_DIR) + "/tests/pivora-e2e-host",
                           {page_dir / "index.html"},
                           "",
                           {}};
    pv::SpawnOptions options;
    options.err = pv::StdStream::Inherit;
    auto child = pv::spawn_child(cmd, options);
    ASSERT_TRUE(child) << child.error();
    host = std::move(*child);
    std::string line;
    char c;
    while (::read(host.stdout_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    const Json hello = Json::parse(line);
    port = hello["port"];
    token = hello["token"];
    ASSERT_EQ(hello["url"],
              "http://127.0.0.1:" + std::to_string(port) + "/index.html?token=" + token);
  }
  void TearDown() override {
    if (!host.exit_code) {
      pv::kill_process(host, SIGTERM);
      (void)pv::wait_child(host);
    }
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"X-Pivora-Token", token}}; }
  Json call(const std::string& cmd, Json args = Json::object()) {
    auto res = client().Post("/call", auth(), pv::json_dump(Json{{"cmd", cmd}, {"args", args}}),
                             "application/json");
    if (!res || res->status != 200) return Json("<no answer>");
    return Json::parse(res->body);
  }

  static constexpr const char* PAGE =
      "<!doctype html><title>皮沃</title><script>/* the page */</script>\n";
  pvtest::TempHome home;
  pvtest::TempDir outside;
  pvtest::TempDir page_dir;
  pv::ChildProcess host;
  int port = 0;
  std::string token;
};

TEST_F(E2eHost, RefusesRequestsWithoutTheTokenOrFromAnotherHostOrOrigin) {
  const std::string good_host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string what;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases{
      {"no token", "/index.html", {}, 403},
      {"wrong token", "/index.html?token=" + std::string(token.size(), '0'), {}, 403},
      {"short token", "/index.html?token=" + token.substr(1), {}, 403},
      {"token in the query", "/index.html?token=" + token, {}, 200},
      {"token in the header", "/index.html", auth(), 200},
      {"token as the cookie",
       "/assets/logo.svg",
       {{"Cookie", "a=b; pivora_e2e_token=" + token}},
       200},
      {"another host name",
       "/index.html",
       {{"X-Pivora-Token", token}, {"Host", "localhost:" + std::to_string(port)}},
       403},
      {"a rebinding host",
       "/index.html",
       {{"X-Pivora-Token", token}, {"Host", "evil.example"}},
       403},
      {"another origin",
       "/index.html",
       {{"X-Pivora-Token", token}, {"Origin", "http://evil.example"}},
       403},
      {"our origin",
       "/index.html",
       {{"X-Pivora-Token", token}, {"Origin", "http://" + good_host}},
       200},
      {"a path out of the page folder",
       "/../" + std::filesystem::path(outside.path()).filename().string() + "/secret.txt", auth(),
       404},
      {"an encoded path out", "/%2e%2e/secret.txt", auth(), 404},
  };
  for (const auto& c : cases) {
    auto res = client().Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.what;
    }
  }
  auto call_res =
      client().Post("/call", {{"Origin", "http://evil.example"}, {"X-Pivora-Token", token}},
                    R"({"cmd":"deactivate"})", "application/json");
  ASSERT_TRUE(call_res);
  EXPECT_EQ(call_res->status, 403);
}

TEST_F(E2eHost, ServesThePageUnchangedAndSetsTheTokenCookie) {
  auto res = client().Get(("/index.html?token=" + token).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, PAGE);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->get_header_value("Set-Cookie").find("pivora_e2e_token=" + token),
            std::string::npos);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
}

TEST_F(E2eHost, CarriesCallsToTheCommandsAndEventsBack) {
  EXPECT_EQ(
      call("get_state"),
      (Json{{"ok", true},
            {"value", {{"activated", false}, {"data_dir", home.data()}, {"version", "0.4.0"}}}}));
  EXPECT_EQ(call("nope"), (Json{{"error", "未知命令: nope"}, {"ok", false}}));
  EXPECT_EQ(call("session_load", {{"id", 5}}),
            (Json{{"error", "命令 session_load 的参数 id 缺失或类型不对"}, {"ok", false}}));
  EXPECT_EQ(call("plugin:event|listen", {{"event", "pv"}})["ok"], true);

  // The events of a task arrive on the stream, in order.
  pvtest::FakeProvider provider;
  provider.script("/v1/chat/completions", {pvtest::answer(pvtest::ApiStyle::OpenAi, "你好,我在。"),
                                           pvtest::answer(pvtest::ApiStyle::OpenAi, "问候")});
  std::string stream;
  std::atomic<bool> got{false};
  // The host opens a subscription before it answers with the stream's head.
  std::atomic<bool> subscribed{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    c.Get(
        "/events", auth(),
        [&](const httplib::Response&) {
          subscribed = true;
          return true;
        },
        [&](const char* data, size_t n) {
          stream.append(data, n);
          if (stream.find("\"type\":\"idle\"") != std::string::npos) {
            got = true;
            return false;
          }
          return true;
        });
  });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!subscribed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(subscribed) << "the event stream did not open";
  ASSERT_EQ(call("activate", {{"providerId", "openai"},
                              {"key", "k"},
                              {"model", "m"},
                              {"baseUrl", provider.origin() + "/v1"}})["ok"],
            true);
  EXPECT_EQ(call("send_message", {{"sessionId", "s1"}, {"text", "hi"}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  reader.join();
  EXPECT_TRUE(got) << stream;
  EXPECT_EQ(stream.rfind("data: {\"channel\":\"pv\",\"payload\":{", 0), 0u) << stream;
  const auto delta = stream.find("\"type\":\"delta\"");
  const auto done = stream.find("\"status\":\"completed\"");
  ASSERT_NE(delta, std::string::npos) << stream;
  ASSERT_NE(done, std::string::npos) << stream;
  EXPECT_LT(delta, done);
  EXPECT_LT(done, stream.find("\"type\":\"idle\""));
}

TEST_F(E2eHost, WinCloseAnswersAndEndsTheHostWithCodeZero) {
  pvtest::write_file(home.data() + "/mcp.pids", "999999\n");
  EXPECT_EQ(call("win_close"), (Json{{"ok", true}, {"value", nullptr}}));
  auto code = pv::wait_child(host);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  host.exit_code = *code;
  EXPECT_FALSE(pvtest::exists(home.data() + "/mcp.pids"));
}

}  // namespace
