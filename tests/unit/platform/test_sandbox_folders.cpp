#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/sandbox.hpp"
#include "support/testkit.hpp"

namespace {

namespace fs = std::filesystem;

std::string real(const std::string& p) {
  return fs::canonical(p).string();
}

// The working folder is writable only when it is an ordinary folder below the home folder, or a
// folder of the user's outside it that is no folder of the system and not the data folder; /tmp
// and /var/tmp always are.
TEST(UnconfirmedWritableFolders, TheWorkingFolderOnlyWhenItIsOneTheTaskWorksIn) {
  pvtest::TempDir dir;
  const std::string home = dir / "home";
  const std::string data = home + "/pv-data";
  for (const char* d : {"proj/src", ".config/app", "docs/.hidden/x", "pv-data/sessions"})
    fs::create_directories(home + "/" + d);
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(home + "/proj", dir / "link");
  fs::create_directory_symlink(home + "/.config", home + "/plain-name");
  const std::vector<std::string> scratch = {real("/tmp"), real("/var/tmp")};
  auto with_scratch = [&](std::vector<std::string> v) {
    v.insert(v.end(), scratch.begin(), scratch.end());
    return v;
  };
  struct Case {
    std::string cwd;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {home + "/proj", with_scratch({real(home + "/proj")})},
      {home + "/proj/src", with_scratch({real(home + "/proj/src")})},
      {dir / "link", with_scratch({real(home + "/proj")})},  // by its real path
      {home, scratch},                                       // the home folder itself
      {dir.path(), scratch},                                 // above the home folder
      {home + "/.config/app", scratch},                      // hidden on the way
      {home + "/docs/.hidden/x", scratch},
      {home + "/plain-name", scratch},  // a plain name that leads into a hidden folder
      {data, scratch},                  // the data folder
      {data + "/sessions", scratch},
      {dir / "outside", with_scratch({real(dir / "outside")})},  // the user's own, outside
      {"/", scratch},
      {"/etc", scratch},
      {"/usr/local/bin", scratch},
      {"/var/lib", scratch},
      {"/opt", scratch},
      {"/srv", scratch},
      {"/home", scratch},
      {"/mnt", scratch},
      {dir / "missing", scratch},
  };
  // Someone else's folder outside the home folder gives nothing, as root too.
  const std::string others = dir / "others";
  fs::create_directories(others);
  if (::chown(others.c_str(), ::geteuid() + 1, ::getegid()) == 0)
    cases.push_back({others, scratch});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(pv::unconfirmed_writable_folders(c.cwd, home, data), c.expected);
  }
}

// A home folder that is /tmp itself leaves /tmp to no command unasked.
TEST(UnconfirmedWritableFolders, AHomeFolderThatIsAScratchFolderIsNotWritable) {
  const std::vector<std::string> out =
      pv::unconfirmed_writable_folders("/tmp", "/tmp", "/tmp/.pivora");
  EXPECT_EQ(out, std::vector<std::string>{real("/var/tmp")});
}

}  // namespace
