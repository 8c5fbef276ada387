#include <gtest/gtest.h>

#include <filesystem>

#include "shell/update.hpp"
#include "support/testkit.hpp"

using namespace pv;

TEST(ParseVersion, ReadsNumbersAndGivesZeroForAnythingElse) {
  struct Case {
    std::string text;
    VersionTriple want;
  };
  const Case cases[] = {
      {"0.4.0", {0, 4, 0}},
      {"v1.2", {1, 2, 0}},
      {"vv2.0.1", {2, 0, 1}},
      {"1.2.3-beta", {1, 2, 3}},
      {"1..3", {1, 0, 3}},
      {"+1", {1, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"1.2.3+build", {1, 2, 0}},
      {"V1.2.3", {0, 2, 3}},
      {" 1.2.3", {0, 2, 3}},
      {"-1.2", {0, 0, 0}},
      {"", {0, 0, 0}},
      // The largest value fits; one more overflows and gives 0 for that piece alone.
      {"18446744073709551615.1.2", {18446744073709551615ull, 1, 2}},
      {"18446744073709551616.1.2", {0, 1, 2}},
      {"1.99999999999999999999999.2", {1, 0, 2}},
      {"++1.2", {0, 2, 0}},
      {"+.+.+", {0, 0, 0}},
      {"1.2 .3", {1, 0, 3}},
      {"0.10.0", {0, 10, 0}},
      {"v", {0, 0, 0}},
      {"1.2.3-rc.1-2", {1, 2, 3}},
      {"１.2.3", {0, 2, 3}},  // a full-width digit is no ASCII digit
  };
  for (const auto& c : cases) {
    const VersionTriple got = parse_version(c.text);
    EXPECT_EQ(got.major, c.want.major) << c.text;
    EXPECT_EQ(got.minor, c.want.minor) << c.text;
    EXPECT_EQ(got.patch, c.want.patch) << c.text;
  }
}

TEST(ParseVersion, ComparesAsNumbersNotAsText) {
  EXPECT_GT(parse_version("0.10.0"), parse_version("0.4.0"));
  EXPECT_GT(parse_version("0.4.1"), parse_version("0.4.0"));
  EXPECT_GT(parse_version("1.0.0"), parse_version("0.99.99"));
  EXPECT_EQ(parse_version("v0.4.0"), parse_version("0.4.0-beta"));
}

TEST(UpdateManifest, KeepsOnlyUsableStrings) {
  struct Case {
    const char* doc;
    std::optional<std::string> version, url, notes;
  };
  const Case cases[] = {
      {R"({"version":"0.5.0","url":"https://h/a.dmg","notes":"n","extra":1})", "0.5.0",
       "https://h/a.dmg", "n"},
      {R"({"version":5,"url":["https://h/a.dmg"],"notes":null})", {}, {}, {}},
      {R"({"version":"","url":"","notes":""})", {}, {}, ""},
      {R"(["0.5.0","https://h/a.dmg"])", {}, {}, {}},
      {R"("0.5.0")", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const UpdateManifest m = manifest_from_json(Json::parse(c.doc));
    EXPECT_EQ(m.version, c.version) << c.doc;
    EXPECT_EQ(m.url, c.url) << c.doc;
    EXPECT_EQ(m.notes, c.notes) << c.doc;
  }
}

TEST(UpdateInfo, ReplyFormsCarryTheirKeys) {
  EXPECT_EQ(json_dump(update_info_json(UpdateInfo{})), R"({"update":false})");
  UpdateInfo read;
  read.current = "0.4.0";
  EXPECT_EQ(json_dump(update_info_json(read)), R"({"current":"0.4.0","update":false})");
  UpdateInfo offer{true, "0.4.0", "v0.5", "https://h/p.dmg", ""};
  EXPECT_EQ(
      json_dump(update_info_json(offer)),
      R"({"current":"0.4.0","notes":"","update":true,"url":"https://h/p.dmg","version":"v0.5"})");
}

TEST(UpdateFeedAddress, OnlyASecureAddressOfTheManifestCounts) {
  struct Case {
    std::optional<std::string> value;
    bool used;
  };
  const Case cases[] = {
      {"https://updates.example.org/pivora/latest.json", true},
      {"https://updates.example.org:8443/a/b/pivora/latest.json", true},
      {"https://updates.example.org/pivora/latest.json?channel=stable", true},
      {"http://127.0.0.1:9000/pivora/latest.json", true},
      {"http://localhost/pivora/latest.json", true},
      {"http://updates.example.org/pivora/latest.json", false},
      {"https://updates.example.org/pivora/latest.json/", false},
      {"https://updates.example.org/other/latest.json", false},
      {"https://updates.example.org/xpivora/latest.json", false},
      {"https://updates.example.org/?x=/pivora/latest.json", false},
      {"ftp://updates.example.org/pivora/latest.json", false},
      {"https://user@updates.example.org/pivora/latest.json", false},
      {"/pivora/latest.json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    pvtest::ScopedEnv env;
    if (c.value)
      env.set("PIVORA_UPDATE_FEED_URL", *c.value);
    else
      env.unset("PIVORA_UPDATE_FEED_URL");
    EXPECT_EQ(update_feed_address(), c.used ? c.value.value_or("") : "")
        << c.value.value_or("(unset)");
  }
}

TEST(UpdateCheck, WithoutAFeedAnswersNoUpdate) {
  pvtest::ScopedEnv env;
  env.unset("PIVORA_UPDATE_FEED_URL");
  EXPECT_EQ(json_dump(update_info_json(check_update())), R"({"update":false})");
}

TEST(UserDirs, FindsTheDownloadFolder) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "/home/u/下载"},
      {"# comment\n  XDG_DOWNLOAD_DIR = \"/data/dl/\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"", "/home/u/a \"b\""},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
      {"XDG_DOWNLOAD_DIR=\"/good\"\nXDG_DOWNLOAD_DIR=\"relative\"\n", "/good"},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unterminated\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=/no/quotes\n", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"/commented\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRX=\"/other\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(user_dirs_download_dir(c.text, "/home/u"), c.want) << c.text;
}

TEST(UserDirs, DownloadFolderFollowsTheConfigFileElseHomeDownloads) {
  pvtest::TempHome home;
  pvtest::ScopedEnv env;
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(download_folder(), home.home() + "/Downloads");

  std::filesystem::create_directories(home.home() + "/.config");
  pvtest::write_file(home.home() + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(download_folder(), home.home() + "/下载");

  pvtest::TempDir other;
  pvtest::write_file(other / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  env.set("XDG_CONFIG_HOME", other.path());
  EXPECT_EQ(download_folder(), "/srv/dl");
}

TEST(DownloadUpdate, KnowsLinuxPackagesAndTheMachineTheyAreFor) {
  struct Case {
    std::string_view name;
    std::optional<PackageKind> kind;
    std::optional<std::string> machine;
  };
  const Case cases[] = {
      {"pivora_0.5.0_amd64.deb", PackageKind::Deb, "x86_64"},
      {"Pivora-0.5.0-x86_64.AppImage", PackageKind::AppImage, "x86_64"},
      {"pivora-0.5.0-linux-arm64.tar.gz", PackageKind::Archive, "aarch64"},
      {"pivora-0.5.0-aarch64.tgz", PackageKind::Archive, "aarch64"},
      {"pivora-0.5.0.tar.xz", PackageKind::Archive, std::nullopt},
      {"pivora-x64-setup.tar.gz", PackageKind::Archive, "x86_64"},
      // A name is not read into: "amd64x" and "arm64e" name no processor of the list.
      {"pivora-amd64x-arm64e.deb", PackageKind::Deb, std::nullopt},
      {"Pivora-0.5.0.dmg", std::nullopt, std::nullopt},
      {"pivora.appimage", std::nullopt, std::nullopt},
      {"pivora.deb.sig", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(package_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(package_machine(c.name), c.machine) << c.name;
  }
  EXPECT_FALSE(this_machine().empty());
}

TEST(DownloadUpdate, RefusesAPackageForAnotherMachine) {
  pvtest::TempHome home;
  const std::string other = this_machine() == "aarch64" ? "amd64" : "arm64";
  const std::string other_machine = this_machine() == "aarch64" ? "x86_64" : "aarch64";
  const auto r = download_update("https://127.0.0.1:1/pivora_0.5.0_" + other + ".deb");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "这个安装包是给 " + other_machine + " 电脑的,这台电脑是 " + this_machine());
}

TEST(DownloadUpdate, RefusesAddressesBeforeAnyRequest) {
  // No check has run in this program, so there is no offer: the address checks decide these.
  struct Case {
    std::string url;
    std::string_view error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/pivora.deb", UPDATE_URL_INVALID},
      {"HTTPS://127.0.0.1:1/pivora.deb", UPDATE_URL_INVALID},
      {"ftp://127.0.0.1:1/pivora.deb", UPDATE_URL_INVALID},
      {"", UPDATE_URL_INVALID},
      {"https://127.0.0.1:1/Pivora.dmg", UPDATE_URL_NOT_LINUX},
      {"https://127.0.0.1:1/Pivora.exe", UPDATE_URL_NOT_LINUX},
      {"https://127.0.0.1:1/pivora.DEB", UPDATE_URL_NOT_LINUX},
      {"https://127.0.0.1:1/pivora.deb?x=1", UPDATE_URL_NOT_LINUX},
      {"https://127.0.0.1:1/pivora.tar.gz#top", UPDATE_URL_NOT_LINUX},
      {"https://127.0.0.1:1/dl/", UPDATE_URL_NOT_LINUX},
      {"https://127.0.0.1:1/deb", UPDATE_URL_NOT_LINUX},
      {"https://127.0.0.1:1/..\\pivora.deb", UPDATE_URL_INVALID},
      // Well formed, but not what a check offered.
      {"https://127.0.0.1:1/pivora.deb", UPDATE_URL_INVALID},
      {"https://127.0.0.1:1/.deb", UPDATE_URL_INVALID},
  };
  for (const auto& c : cases) {
    const auto r = download_update(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
}
