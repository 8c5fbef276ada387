#include <gtest/gtest.h>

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

// The working folder is writable unless it is "/", a folder above the home folder or one of the
// system's; /tmp and /var/tmp always are.
TEST(UnconfirmedWritableFolders, TheWorkingFolderUnlessItHoldsTheHomeOrTheSystem) {
  pvtest::TempDir dir;
  const std::string home = dir / "home";
  fs::create_directories(home + "/proj");
  fs::create_directory_symlink(home + "/proj", dir / "link");
  const std::vector<std::string> scratch = {real("/tmp"), real("/var/tmp")};
  auto with_scratch = [&](std::vector<std::string> v) {
    v.insert(v.end(), scratch.begin(), scratch.end());
    return v;
  };
  struct Case {
    std::string cwd;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {home, with_scratch({real(home)})},
      {home + "/proj", with_scratch({real(home + "/proj")})},
      {dir / "link", with_scratch({real(home + "/proj")})},  // by its real path
      {dir.path(), scratch},                                 // above the home folder
      {"/", scratch},
      {"/etc", scratch},
      {"/usr/local/bin", scratch},
      {"/var/lib", scratch},
      {"/var/tmp", {real("/var/tmp"), real("/tmp")}},  // the working folder first
      {dir / "missing", scratch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(pv::unconfirmed_writable_folders(c.cwd, home), c.expected);
  }
}

}  // namespace
