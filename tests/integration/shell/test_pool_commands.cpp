// The commands that wait on a child process, with the real bodies: the opener through a
// stand-in xdg-open, a real MCP server tested and then stopped by win_close, and a skill address
// that is refused before anything is cloned.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "fakes/mcp_servers.hpp"
#include "fakes/shell_app.hpp"
#include "fakes/shell_reply.hpp"
#include "shell/commands.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pv::Json;
using pvtest::error_reply;
using pvtest::ok_reply;
using pvtest::ReplyRecord;

ReplyRecord call(const std::string& name, Json args, const std::shared_ptr<pvtest::FakeApp>& app,
                 const pv::PV& pv) {
  return pvtest::call_command(pv::make_command_handler(), app, pv, name, std::move(args), 60s)
      .value_or(ReplyRecord{false, "<none>"});
}

// A folder holding an xdg-open that logs its arguments and ends as told.
class StandInOpener {
 public:
  StandInOpener(int exit_code, const std::string& err) {
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir_ / "log" + "'\n" +
                               (err.empty() ? "" : "echo '" + err + "' >&2\n") + "exit " +
                               std::to_string(exit_code) + "\n";
    pvtest::write_file(dir_ / "xdg-open", script);
    ::chmod((dir_ / "xdg-open").c_str(), 0755);
  }
  std::string log() const {
    return pvtest::exists(dir_ / "log") ? pvtest::read_file(dir_ / "log") : "";
  }

 private:
  pvtest::TempDir dir_;
  pvtest::ScopedSystemFolders system_{{dir_.path()}};
};

class PoolCommands : public ::testing::Test {
 protected:
  pvtest::TempHome home;
  std::shared_ptr<pvtest::FakeApp> app = std::make_shared<pvtest::FakeApp>();
  pv::PV pv = pv::PV::create();
};

TEST_F(PoolCommands, OpenTargetRepliesTheOpenersOutcome) {
  pvtest::write_file(home.home() + "/报告.md", "x");
  {
    StandInOpener opener(0, "");
    EXPECT_EQ(call("open_target", {{"target", " ~/报告.md "}}, app, pv),
              ok_reply(R"("已打开 ~/报告.md")"));
    EXPECT_EQ(opener.log(), home.home() + "/报告.md\n");
  }
  {
    StandInOpener opener(4, "no viewer");
    EXPECT_EQ(call("open_target", {{"target", "https://example.com/a"}}, app, pv),
              error_reply("打开 https://example.com/a 失败: no viewer"));
    EXPECT_EQ(opener.log(), "https://example.com/a\n");
  }
}

TEST_F(PoolCommands, SkillInstallRefusesAnAddressOutsideGitHubBeforeCloning) {
  const auto skills_before =
      std::filesystem::exists(home.data() + "/skills")
          ? std::distance(std::filesystem::directory_iterator(home.data() + "/skills"), {})
          : 0;
  const ReplyRecord r = call("skill_install_git", {{"url", "https://gitlab.example/a/b"}}, app, pv);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("https://github.com/"), std::string::npos) << r.text;
  const auto skills_after =
      std::filesystem::exists(home.data() + "/skills")
          ? std::distance(std::filesystem::directory_iterator(home.data() + "/skills"), {})
          : 0;
  EXPECT_EQ(skills_after, skills_before);
  EXPECT_EQ(call("skill_install_git", {{"url", "https://github.com/a/b;rm -rf ~"}}, app, pv),
            error_reply("地址包含非法字符"));
}

TEST_F(PoolCommands, McpTestOfAnUnconfiguredNameIsAnObjectNeverAnError) {
  EXPECT_EQ(call("mcp_test", {{"name", "nobody"}}, app, pv),
            ok_reply(R"j({"error":"配置里没有这个 server(或条目缺 name/command)","ok":false})j"));
}

class PoolCommandsWithServers : public pvtest::McpServersTest {
 protected:
  std::shared_ptr<pvtest::FakeApp> app = std::make_shared<pvtest::FakeApp>();
  pv::PV pv = pv::PV::create();
};

TEST_F(PoolCommandsWithServers, McpTestListsARealServerAndWinCloseStopsIt) {
  pvtest::write_mcp_servers({everything_entry("every")});
  const ReplyRecord r = call("mcp_test", {{"name", " every "}}, app, pv);
  ASSERT_TRUE(r.ok) << r;
  const Json v = Json::parse(r.text);
  EXPECT_EQ(v["ok"], true) << v;
  EXPECT_EQ(v["name"], "every");
  EXPECT_GT(v["tool_count"].get<int>(), 10);
  EXPECT_EQ(v["tools"].size(), 10u);

  const auto pids = pvtest::read_mcp_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(call("win_close", Json::object(), app, pv), ok_reply("null"));
  EXPECT_FALSE(pvtest::exists(home.data() + "/mcp.pids"));
  EXPECT_TRUE(pvtest::process_group_gone(pids[0]));
  EXPECT_EQ(app->exit_codes(), std::vector<int>{0});
}

}  // namespace
