// The page's two update commands through the command handler, with the real bodies, against a
// loopback HTTPS feed.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "fakes/fake_provider.hpp"
#include "fakes/shell_app.hpp"
#include "fakes/shell_reply.hpp"
#include "shell/commands.hpp"
#include "shell/update.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pv::Json;
using pvtest::error_reply;
using pvtest::ok_reply;
using pvtest::ReplyRecord;

pvtest::FakeReply reply_of(std::string body, std::string type) {
  pvtest::FakeReply r;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() : tls_(pvtest::make_test_tls(certs_.path())), feed_(tls_) {
    env_.set("PIVORA_CA_BUNDLE", tls_.ca_pem)
        .set("PIVORA_UPDATE_FEED_URL", feed_.origin() + "/pivora/latest.json")
        .unset("XDG_CONFIG_HOME");
    pvtest::write_file(bin_ / "xdg-open",
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + bin_ / "log" + "'\n");
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
    std::filesystem::create_directories(home_.home() + "/Downloads");
  }

  ReplyRecord call(const std::string& name, Json args) {
    return pvtest::call_command(pv::make_command_handler(), app_, pv_, name, std::move(args), 30s)
        .value_or(ReplyRecord{false, "<none>"});
  }

  pvtest::TempDir certs_;
  pvtest::TempDir bin_;
  pvtest::ScopedSystemFolders system_{{bin_.path()}};
  pvtest::TempHome home_;
  pvtest::TlsFiles tls_;
  pvtest::FakeProvider feed_;
  pvtest::ScopedEnv env_;
  std::shared_ptr<pvtest::FakeApp> app_ = std::make_shared<pvtest::FakeApp>();
  pv::PV pv_ = pv::PV::create();
};

TEST_F(UpdateCommands, CheckThenDownloadTheOffer) {
  const std::string url = feed_.origin() + "/dl/pivora-0.5.0.tar.xz";
  feed_.script("/pivora/latest.json",
               {reply_of(R"({"version":"v0.5.0","url":")" + url + R"(","notes":"新功能"})",
                         "application/json")});
  feed_.script("/dl/pivora-0.5.0.tar.xz", {reply_of("installer", "application/octet-stream")});

  EXPECT_EQ(call("check_update", Json::object()),
            ok_reply(R"({"current":"0.4.0","notes":"新功能","update":true,"url":")" + url +
                     R"(","version":"v0.5.0"})"));
  EXPECT_EQ(call("download_update", {{"url", url}}),
            ok_reply("\"新版已下载到 " + home_.home() +
                     "/Downloads,已打开这个文件夹:pivora-0.5.0.tar.xz。"
                     "解压后用其中的程序替换现在的皮沃,再重新打开。\""));
  EXPECT_EQ(pvtest::read_file(home_.home() + "/Downloads/pivora-0.5.0.tar.xz"), "installer");
  EXPECT_EQ(pvtest::read_file(bin_ / "log"), home_.home() + "/Downloads\n");
}

TEST_F(UpdateCommands, CheckOffersOnlyAPackageThatThisMachineCanDownload) {
  // A feed whose newer version comes only as a package the download would refuse announces
  // nothing, so the page never shows an update that cannot be had.
  const std::string other = pv::this_machine() == "aarch64" ? "amd64" : "arm64";
  const std::string mine = pv::this_machine() == "aarch64" ? "arm64" : "amd64";
  struct Case {
    std::string file;
    bool offered;
  };
  const Case cases[] = {
      {"pivora-0.5.0.deb", true},
      {"pivora_0.5.0_" + mine + ".deb", true},
      {"Pivora-0.5.0-" + pv::this_machine() + ".AppImage", true},
      {"pivora-0.5.0.tar.gz", true},
      {"pivora-0.5.0.tgz", true},
      {"pivora-0.5.0.tar.xz", true},
      {"Pivora-0.5.0.dmg", false},
      {"Pivora-0.5.0.exe", false},
      {"pivora-0.5.0.DEB", false},
      {"pivora_0.5.0_" + other + ".deb", false},
      {"Pivora-0.5.0-" + other + ".AppImage", false},
      {"dl\\pivora-0.5.0.deb", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string url = feed_.origin() + "/dl/" + c.file;
    feed_.script("/pivora/latest.json",
                 {reply_of(Json{{"version", "0.5.0"}, {"url", url}}.dump(), "application/json")});
    const Json want = c.offered ? Json{{"current", "0.4.0"},
                                       {"notes", ""},
                                       {"update", true},
                                       {"url", url},
                                       {"version", "0.5.0"}}
                                : Json{{"current", "0.4.0"}, {"update", false}};
    EXPECT_EQ(call("check_update", Json::object()), ok_reply(want.dump())) << c.file;
  }
  // An address the page may not download is no update either.
  feed_.script(
      "/pivora/latest.json",
      {reply_of(R"({"version":"0.5.0","url":"http://127.0.0.1/pivora.deb"})", "application/json")});
  EXPECT_EQ(call("check_update", Json::object()),
            ok_reply(R"({"current":"0.4.0","update":false})"));
  // Each version not announced is noted with its reason.
  std::vector<Json> skipped;
  std::istringstream trace(pvtest::read_file(home_.data() + "/trace.jsonl"));
  for (std::string line; std::getline(trace, line);)
    if (Json r = Json::parse(line); r["kind"] == "update_skip") skipped.push_back(r["data"]);
  ASSERT_EQ(skipped.size(), 8u);
  EXPECT_EQ(skipped[0],
            (Json{{"reason", "更新地址不是 Linux 安装包(.deb、.AppImage、.tar.gz 或 .tar.xz)"},
                  {"url", feed_.origin() + "/dl/Pivora-0.5.0.dmg"},
                  {"version", "0.5.0"}}));
  EXPECT_EQ(skipped[7]["reason"], "更新地址不合法");
}

TEST_F(UpdateCommands, DownloadErrorsReachThePageUnchanged) {
  EXPECT_EQ(call("download_update", {{"url", "http://127.0.0.1/x.deb"}}),
            error_reply("更新地址不合法"));
  EXPECT_EQ(call("download_update", {{"url", "https://127.0.0.1/x.dmg"}}),
            error_reply("更新地址不是 Linux 安装包(.deb、.AppImage、.tar.gz 或 .tar.xz)"));
  const ReplyRecord missing = call("download_update", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("url"), std::string::npos) << missing.text;
  EXPECT_TRUE(feed_.requests().empty());
}

}  // namespace
