#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include "store/data_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "support/testkit.hpp"

using namespace pv;

TEST(HomeDir, EnvironmentOrder) {
  pvtest::ScopedEnv env;
  env.set("USERPROFILE", "/u").set("HOME", "/h");
  EXPECT_EQ(home_dir(), "/u");
  env.set("USERPROFILE", "");
  EXPECT_EQ(home_dir(), "") << "an empty USERPROFILE still counts";
  env.unset("USERPROFILE");
  EXPECT_EQ(home_dir(), "/h");
  env.set("HOME", "\xFF");
  EXPECT_NE(home_dir(), "\xFF") << "a value that is not Unicode is skipped";
  env.unset("HOME");
  EXPECT_FALSE(home_dir().empty()) << "the passwd entry, else /tmp";
}

TEST(DataDir, PivoraHomeOrHomeFolderAndCreatedOnUse) {
  pvtest::TempDir tmp;
  pvtest::ScopedEnv env;
  env.unset("USERPROFILE").set("HOME", tmp.path());
  env.set("PIVORA_HOME", "");
  EXPECT_EQ(data_dir(), tmp.path() + "/.pivora") << "an empty PIVORA_HOME is ignored";
  EXPECT_TRUE(pvtest::exists(tmp.path() + "/.pivora"));
  const std::string spaced = tmp.path() + "/ data ";
  env.set("PIVORA_HOME", spaced);
  EXPECT_EQ(data_dir(), spaced) << "taken unchanged, spaces kept";
  EXPECT_TRUE(pvtest::exists(spaced));
  std::filesystem::remove_all(spaced);
  EXPECT_EQ(data_path("config.json"), spaced + "/config.json");
  EXPECT_TRUE(pvtest::exists(spaced)) << "made again after it was deleted";
  env.set("PIVORA_HOME", tmp.path() + "/file/sub");
  pvtest::write_file(tmp.path() + "/file", "x");
  EXPECT_EQ(data_dir(), tmp.path() + "/file/sub") << "a folder that cannot be made is not an error";
}

TEST(DataDir, ShownInsideTheHomeFolderWithATilde) {
  pvtest::ScopedEnv env;
  env.unset("USERPROFILE");
  struct Case {
    const char* home;
    const char* pivora_home;
    const char* shown;
  };
  const Case cases[] = {
      {"/home/li", "", "~/.pivora"},
      {"/home/li/", "", "~//.pivora"},
      {"/home/li", "/home/li/数据/皮沃", "~/数据/皮沃"},
      {"/home/li", "/home/lily/.pivora", "/home/lily/.pivora"},
      {"/home/li", "/home/li", "/home/li"},
      {"/home/li", "/srv/pivora", "/srv/pivora"},
      {"/", "", "//.pivora"},
      {"/home/li", "/srv/\xFF", "~/.pivora"},  // a setting that is not Unicode is skipped
  };
  for (const Case& c : cases) {
    env.set("HOME", c.home).set("PIVORA_HOME", c.pivora_home);
    EXPECT_EQ(data_dir_shown(), c.shown) << c.home << " " << c.pivora_home;
  }
}

TEST(DataDir, SetPrivateWhenItIsTheUsersOwn) {
  pvtest::TempDir tmp;
  pvtest::ScopedEnv env;
  const std::string dir = tmp.path() + "/data";
  env.set("PIVORA_HOME", dir);
  namespace fs = std::filesystem;
  const auto mode = [&] { return fs::status(dir).permissions() & fs::perms::mask; };
  secure_data_dir();
  EXPECT_EQ(mode(), fs::perms::owner_all) << "made 0700";
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  secure_data_dir();
  EXPECT_EQ(mode(), fs::perms::owner_all) << "an older, wider folder is set 0700";
  // Named through a link, the folder it leads to counts.
  const std::string link = tmp.path() + "/link";
  fs::create_directory_symlink(dir, link);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
  env.set("PIVORA_HOME", link);
  secure_data_dir();
  EXPECT_EQ(mode(), fs::perms::owner_all);
}

TEST(StaleTempFiles, RemovedFromTheDataAndSessionsFolders) {
  pvtest::TempHome home;
  const std::string sessions = home.data() + "/sessions";
  std::filesystem::create_directories(sessions);
  // Writers that died before their rename and one that is still writing.
  const std::vector<std::string> stale = {home.data() + "/.config.json.4194305-0-17.tmp",
                                          home.data() + "/.mcp.json.4194305-2-9.tmp",
                                          sessions + "/.s1.json.4194305-0-1.tmp"};
  const std::vector<std::string> kept = {
      sessions + "/.s2.json." + std::to_string(::getpid()) + "-0-1.tmp", sessions + "/s1.json",
      home.data() + "/.x.4194305-0.tmp", home.data() + "/notes.tmp",
      home.data() + "/.4194305-0-1.tmp"};
  for (const auto& p : stale) pvtest::write_file(p, "secret");
  for (const auto& p : kept) pvtest::write_file(p, "x");
  // The writer of s2's file is at work: it holds the file's lock.
  const int writer = ::open(kept[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  remove_stale_temp_files_of_data();
  ::close(writer);
  for (const auto& p : stale) EXPECT_FALSE(pvtest::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(pvtest::exists(p)) << p;
}

TEST(SecretDataFileName, CopiesOfTheKeyAndTokenFilesCountAsSecret) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"config.json", true},    {"mcp.json", true},         {".config.json.123-4-56.tmp", true},
      {"config.json~", true},   {".config.json.swp", true}, {"#mcp.json#", true},
      {"mcp.json.bak", true},   {"memory.md", false},       {"trace.jsonl", false},
      {"mcp.log.jsonl", false}, {"sessions", false},        {"config.jso", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_data_file_name(c.name), c.secret) << c.name;
}
