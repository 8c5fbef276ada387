// The update check and download against a loopback HTTPS feed with a CA made by the test.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "fakes/fake_provider.hpp"
#include "shell/update.hpp"
#include "support/testkit.hpp"

using namespace pv;
using namespace std::chrono_literals;
using pvtest::FakeReply;

namespace {

constexpr const char* FEED_PATH = "/pivora/latest.json";
constexpr const char* DMG_PATH = "/dl/pivora-0.5.0.deb";

FakeReply json_reply(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

FakeReply redirect_to(const std::string& location) {
  FakeReply r;
  r.status = 302;
  r.content_type = "text/plain";
  r.headers = {{"Location", location}};
  return r;
}

FakeReply file_reply(std::string body) {
  FakeReply r;
  r.content_type = "application/octet-stream";
  r.body = std::move(body);
  return r;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// A home with a Downloads folder, the feed setting on the loopback server, the test CA, and a
// stand-in opener that records its arguments.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : tls_(pvtest::make_test_tls(certs_.path())), feed_(tls_) {
    env_.set("PIVORA_CA_BUNDLE", tls_.ca_pem)
        .set("PIVORA_UPDATE_FEED_URL", feed_.origin() + FEED_PATH)
        .unset("XDG_CONFIG_HOME")
        .set("OPENED_LOG", bin_ / "opened.log");
    pvtest::write_file(bin_ / "xdg-open",
                       "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$OPENED_LOG\"\n");
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
    std::filesystem::create_directories(downloads());
    // Limits a busy machine never meets on loopback; the silent servers below stay silent for
    // far longer.
    limits_.check_connect = pvtest::scaled(10s);
    limits_.check_total = pvtest::scaled(10s);
    limits_.download_connect = pvtest::scaled(10s);
    limits_.download_idle = 2s;
  }

  std::string downloads() const { return home_.home() + "/Downloads"; }
  std::string dmg_url(const std::string& path = DMG_PATH) const { return feed_.origin() + path; }
  std::string opened() const {
    return pvtest::exists(bin_ / "opened.log") ? pvtest::read_file(bin_ / "opened.log") : "";
  }

  Json check() { return update_info_json(check_update(limits_)); }

  // A check that offers `url` as version 0.5.0.
  void offer(const std::string& url) {
    feed_.script(FEED_PATH, {json_reply(Json{{"version", "0.5.0"}, {"url", url}}.dump())});
    ASSERT_EQ(check().value("update", false), true);
    ASSERT_EQ(offered_update_url(), url);
  }

  pvtest::TempDir certs_;
  pvtest::TempDir bin_;
  pvtest::ScopedSystemFolders system_{{bin_.path()}};
  pvtest::TempHome home_;
  pvtest::TlsFiles tls_;
  pvtest::FakeProvider feed_;
  pvtest::FakeProvider plain_;  // http: a redirect there must not be followed
  pvtest::ScopedEnv env_;
  UpdateLimits limits_;
};

TEST_F(UpdateTest, CheckAnswersFromTheFeed) {
  const std::string offer_url = dmg_url();
  struct Case {
    const char* name;
    FakeReply reply;
    Json want;
  };
  const Json not_newer = {{"current", "0.4.0"}, {"update", false}};
  const Json failed = {{"update", false}};
  auto newer = [&](const char* version, const char* notes) {
    return Json{{"current", "0.4.0"},
                {"notes", notes},
                {"update", true},
                {"url", offer_url},
                {"version", version}};
  };
  const std::string u = "\"url\":\"" + offer_url + "\"";
  const Case cases[] = {
      {"patch newer", json_reply("{\"version\":\"0.4.1\"," + u + ",\"notes\":\"修复\"}"),
       newer("0.4.1", "修复")},
      {"v kept as served", json_reply("{\"version\":\"v0.5\"," + u + "}"), newer("v0.5", "")},
      {"minor compared as number", json_reply("{\"version\":\"0.10.0\"," + u + ",\"notes\":7}"),
       newer("0.10.0", "")},
      {"same version", json_reply("{\"version\":\"0.4.0\"," + u + "}"), not_newer},
      {"same with v", json_reply("{\"version\":\"v0.4.0\"," + u + "}"), not_newer},
      {"same with suffix", json_reply("{\"version\":\"0.4.0-beta\"," + u + "}"), not_newer},
      {"older", json_reply("{\"version\":\"0.3.9\"," + u + "}"), not_newer},
      {"version a number", json_reply("{\"version\":1," + u + "}"), not_newer},
      {"url missing", json_reply("{\"version\":\"9.0.0\"}"), not_newer},
      {"url empty", json_reply("{\"version\":\"9.0.0\",\"url\":\"\"}"), not_newer},
      {"not an object", json_reply("[\"9.0.0\"]"), not_newer},
      {"not found with a JSON body", json_reply("{\"version\":\"9.0.0\"," + u + "}", 404), failed},
      {"server error", json_reply("{}", 500), failed},
      {"not JSON", json_reply("<html>9.0.0</html>"), failed},
      {"cut JSON", json_reply("{\"version\":\"9.0.0\""), failed},
      {"redirect followed", redirect_to("/moved/pivora/latest.json"), newer("0.9.0", "")},
      {"redirect to http refused", redirect_to(plain_.origin() + "/moved/pivora/latest.json"),
       failed},
  };
  feed_.script("/moved/pivora/latest.json", {json_reply("{\"version\":\"0.9.0\"," + u + "}")});
  plain_.script("/moved/pivora/latest.json", {json_reply("{\"version\":\"0.9.0\"," + u + "}")});
  for (const auto& c : cases) {
    feed_.script(FEED_PATH, {c.reply});
    EXPECT_EQ(check(), c.want) << c.name;
  }
  EXPECT_TRUE(plain_.requests().empty());
}

TEST_F(UpdateTest, ManifestOverTheSizeCapIsNotRead) {
  // A manifest padded with notes to exactly the cap is read; one byte more is refused whole,
  // so a huge feed costs neither the time nor the memory of reading it.
  const std::string head = "{\"version\":\"0.5.0\",\"url\":\"" + dmg_url() + "\",\"notes\":\"";
  const auto manifest_of_size = [&](std::size_t size) {
    return head + std::string(size - head.size() - 2, 'n') + "\"}";
  };
  struct Case {
    const char* name;
    std::size_t size;
    bool offered;
  };
  const Case cases[] = {
      {"at the cap", UPDATE_MANIFEST_MAX_BYTES, true},
      {"one byte over", UPDATE_MANIFEST_MAX_BYTES + 1, false},
      {"20 MiB of notes", 20u << 20, false},
  };
  for (const auto& c : cases) {
    feed_.script(FEED_PATH, {json_reply(manifest_of_size(c.size))});
    const UpdateInfo info = check_update(limits_);
    EXPECT_EQ(info.update, c.offered) << c.name;
    // A refused manifest is a failed read: the reply has no "current" either.
    EXPECT_EQ(info.current.has_value(), c.offered) << c.name;
    EXPECT_EQ(info.notes.size(), c.offered ? c.size - head.size() - 2 : 0u) << c.name;
  }
}

TEST_F(UpdateTest, SilentFeedEndsAtTheLimit) {
  FakeReply silent = json_reply("{\"version\":\"9.0.0\",\"url\":\"" + dmg_url() + "\"}");
  silent.head_delay = 120s;
  feed_.script(FEED_PATH, {silent});
  limits_.check_total = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(), (Json{{"update", false}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, pvtest::scaled(10s));
}

TEST_F(UpdateTest, FeedOutsideTheRuleIsNeverAsked) {
  for (const std::string& bad :
       {feed_.origin() + "/latest.json", feed_.origin() + "/pivora/latest.json.bak"}) {
    env_.set("PIVORA_UPDATE_FEED_URL", bad);
    EXPECT_EQ(check(), (Json{{"update", false}})) << bad;
  }
  EXPECT_TRUE(feed_.requests().empty());
}

TEST_F(UpdateTest, DownloadWritesTheOfferedFileAndOpensIt) {
  pvtest::write_file(downloads() + "/pivora-0.5.0.deb", "older installer");
  const std::string body(300000, 'x');
  feed_.script(DMG_PATH, {file_reply(body)});
  offer(dmg_url());

  const auto r = download_update(dmg_url(), limits_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "新版已下载到 " + downloads() +
                    ",已打开这个文件夹:pivora-0.5.0.deb。在终端运行 sudo apt install '" +
                    downloads() + "/pivora-0.5.0.deb' 安装,装好后重新打开皮沃。");
  EXPECT_EQ(pvtest::read_file(downloads() + "/pivora-0.5.0.deb"), body);
  EXPECT_EQ(names_in(downloads()), std::set<std::string>{"pivora-0.5.0.deb"});
  EXPECT_EQ(opened(), "1\n" + downloads() + "\n") << "the folder is opened, not the package";
  // The offer stands: a failed click may be tried again.
  EXPECT_EQ(offered_update_url(), dmg_url());
}

TEST_F(UpdateTest, DownloadGoesToTheUsersDownloadFolderAndFollowsRedirects) {
  std::filesystem::create_directories(home_.home() + "/.config");
  std::filesystem::create_directories(home_.home() + "/下载");
  pvtest::write_file(home_.home() + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  feed_.script("/dl/Pivora.AppImage", {redirect_to("/cdn/real.bin")});
  feed_.script("/cdn/real.bin", {file_reply("image")});
  offer(dmg_url("/dl/Pivora.AppImage"));

  const auto r = download_update(dmg_url("/dl/Pivora.AppImage"), limits_);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string folder = home_.home() + "/下载";
  EXPECT_EQ(*r, "新版已下载到 " + folder +
                    ",已打开这个文件夹:Pivora.AppImage。给它执行权限(chmod +x '" + folder +
                    "/Pivora.AppImage')后运行它,就是新版皮沃。");
  EXPECT_EQ(pvtest::read_file(folder + "/Pivora.AppImage"), "image");
  EXPECT_TRUE(names_in(downloads()).empty());
}

TEST_F(UpdateTest, FailedDownloadKeepsTheOlderFileAndLeavesNoTemporaryFile) {
  const std::string body(200000, 'n');
  FakeReply dropped = file_reply(body);
  dropped.drop_at = 100000;
  FakeReply stalled = file_reply(body);
  stalled.stall_at = 100000;
  stalled.stall = 120s;
  FakeReply silent = file_reply(body);
  silent.head_delay = 120s;
  plain_.script("/cdn/x.deb", {file_reply(body)});
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error_start;
  };
  const Case cases[] = {
      {"not found", json_reply("{\"error\":\"gone\"}", 404), "下载失败: HTTP 404 Not Found"},
      {"body dropped half-way", dropped, "下载失败: "},
      {"stall past the idle limit", stalled, "下载失败: no data for 2 s"},
      {"no head within the idle limit", silent, "下载失败: no data for 2 s"},
      {"redirect to http", redirect_to(plain_.origin() + "/cdn/x.deb"), "下载失败: "},
  };
  for (const auto& c : cases) {
    pvtest::write_file(downloads() + "/pivora-0.5.0.deb", "older installer");
    feed_.script(DMG_PATH, {c.reply});
    offer(dmg_url());
    const auto start = std::chrono::steady_clock::now();
    const auto r = download_update(dmg_url(), limits_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    // The idle limit, not the 120 s of silence.
    EXPECT_LT(std::chrono::steady_clock::now() - start, pvtest::scaled(10s)) << c.name;
    EXPECT_EQ(pvtest::read_file(downloads() + "/pivora-0.5.0.deb"), "older installer") << c.name;
    EXPECT_EQ(names_in(downloads()), std::set<std::string>{"pivora-0.5.0.deb"}) << c.name;
  }
  EXPECT_TRUE(plain_.requests().empty());
  EXPECT_EQ(opened(), "");
}

TEST_F(UpdateTest, MissingDownloadFolderIsMadePrivateAndOnlyForABody) {
  std::filesystem::remove(downloads());
  // A refusal comes before the folder is needed, and makes none.
  feed_.script(DMG_PATH, {json_reply("{}", 404)});
  offer(dmg_url());
  EXPECT_EQ(download_update(dmg_url(), limits_).error(), "下载失败: HTTP 404 Not Found");
  EXPECT_FALSE(pvtest::exists(downloads()));

  feed_.script(DMG_PATH, {file_reply("image")});
  const auto r = download_update(dmg_url(), limits_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->starts_with("新版已下载到 " + downloads() + ",")) << *r;
  EXPECT_EQ(pvtest::read_file(downloads() + "/pivora-0.5.0.deb"), "image");
  struct stat st {};
  ASSERT_EQ(::stat(downloads().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The folder the user-dirs file names, with a missing parent.
  std::filesystem::create_directories(home_.home() + "/.config");
  pvtest::write_file(home_.home() + "/.config/user-dirs.dirs",
                     "XDG_DOWNLOAD_DIR=\"$HOME/文件/下载\"\n");
  ASSERT_TRUE(download_update(dmg_url(), limits_).ok());
  EXPECT_EQ(pvtest::read_file(home_.home() + "/文件/下载/pivora-0.5.0.deb"), "image");
}

TEST_F(UpdateTest, DownloadFolderThatCannotBeMadeIsAWriteFailure) {
  // A file where the folder should be.
  std::filesystem::remove(downloads());
  pvtest::write_file(downloads(), "not a folder");
  feed_.script(DMG_PATH, {file_reply("image")});
  offer(dmg_url());
  const auto r = download_update(dmg_url(), limits_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入失败: Not a directory (os error 20)");
  EXPECT_EQ(pvtest::read_file(downloads()), "not a folder");
  EXPECT_EQ(opened(), "");
}

TEST_F(UpdateTest, AddressWithNulIsNeitherOfferedNorFetched) {
  // Cut at the NUL, the address and the file name would lose their ".deb".
  const std::string url = dmg_url("/dl/pivora") + std::string(1, '\0') + ".deb";
  feed_.script("/dl/Pivora", {file_reply("image")});
  feed_.script(FEED_PATH, {json_reply(Json{{"version", "0.5.0"}, {"url", url}}.dump())});
  EXPECT_EQ(check(), (Json{{"current", "0.4.0"}, {"update", false}}));
  const auto r = download_update(url, limits_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UPDATE_URL_INVALID);
  EXPECT_TRUE(feed_.requests("/dl/Pivora").empty());
  EXPECT_TRUE(names_in(downloads()).empty());
  EXPECT_EQ(opened(), "");
}

TEST_F(UpdateTest, OnlyTheStandingOfferIsDownloaded) {
  feed_.script(DMG_PATH, {file_reply("image")});
  feed_.script("/dl/Other.deb", {file_reply("other")});
  offer(dmg_url());

  // Another address, even on the feed's own server.
  EXPECT_EQ(download_update(dmg_url("/dl/Other.deb"), limits_).error(), UPDATE_URL_INVALID);
  EXPECT_TRUE(feed_.requests("/dl/Other.deb").empty());

  // A failed check leaves the offer; a check that finds nothing newer withdraws it.
  feed_.script(FEED_PATH, {json_reply("{}", 503)});
  EXPECT_EQ(check(), (Json{{"update", false}}));
  EXPECT_EQ(offered_update_url(), dmg_url());
  feed_.script(FEED_PATH, {json_reply("{\"version\":\"0.4.0\",\"url\":\"" + dmg_url() + "\"}")});
  EXPECT_EQ(check(), (Json{{"current", "0.4.0"}, {"update", false}}));
  EXPECT_EQ(download_update(dmg_url(), limits_).error(), UPDATE_URL_INVALID);
  EXPECT_TRUE(feed_.requests(DMG_PATH).empty());
  EXPECT_FALSE(pvtest::exists(downloads() + "/pivora-0.5.0.deb"));
}

}  // namespace
