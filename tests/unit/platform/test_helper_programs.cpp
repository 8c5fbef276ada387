// Where the system's programs and desktop entries are taken from: only files that root alone
// can change, never a folder a user can write, whatever PATH and the XDG folders say.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "platform/helper_programs.hpp"
#include "support/testkit.hpp"

namespace {

constexpr uid_t OTHER_USER = 4242;

// Owner and mode of a folder or file the case makes.
struct Made {
  const char* path;
  unsigned mode;  // 0: a symbolic link to `to`
  uid_t owner;
  const char* to;
};

TEST(RootOwnedRealPath, OnlyWhatNoUserButRootCanChangePasses) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files of another owner needs root";
  // The base must itself pass: /tmp is writable by everyone, /run by root alone.
  pvtest::ScopedEnv env;
  env.set("TMPDIR", "/run");
  const pvtest::TempDir base;
  ::chmod(base.path().c_str(), 0755);
  const Made made[] = {
      {"root", 0755, 0, nullptr},
      {"root/prog", 0755, 0, nullptr},
      {"root/user-file", 0755, OTHER_USER, nullptr},
      {"root/group-writable-file", 0775, 0, nullptr},
      {"root/link", 0, 0, "prog"},
      {"staff", 02775, 0, nullptr},  // Debian's /usr/local of old: group staff may write
      {"staff/prog", 0755, 0, nullptr},
      {"open", 01777, 0, nullptr},
      {"open/prog", 0755, 0, nullptr},
      {"user", 0755, OTHER_USER, nullptr},
      {"user/prog", 0755, 0, nullptr},
      {"root/link-into-user", 0, 0, "../user/prog"},
  };
  for (const Made& m : made) {
    const std::string path = base / m.path;
    if (m.mode == 0) {
      ASSERT_EQ(::symlink(m.to, path.c_str()), 0) << path;
      continue;
    }
    if (std::string(m.path).find('/') == std::string::npos)
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    else
      pvtest::write_file(path, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path.c_str(), m.mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), m.owner, 0), 0) << path;
  }
  const struct {
    const char* path;
    const char* real;  // nullptr: refused
  } cases[] = {
      {"root/prog", "root/prog"},  {"root/link", "root/prog"},
      {"root/user-file", nullptr}, {"root/group-writable-file", nullptr},
      {"staff/prog", nullptr},     {"open/prog", nullptr},
      {"user/prog", nullptr},      {"root/link-into-user", nullptr},
      {"root/missing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto real = pv::root_owned_real_path(base / c.path);
    if (c.real == nullptr) {
      EXPECT_FALSE(real.has_value()) << *real;
    } else {
      ASSERT_TRUE(real.has_value());
      EXPECT_EQ(*real, base / c.real);
    }
  }
}

TEST(SystemProgram, ComesFromTheSystemFoldersAloneAndNeverFromPath) {
  // A program of that name first on PATH changes nothing.
  pvtest::TempDir bin;
  pvtest::write_file(bin / "sh", "#!/bin/true\n");
  ::chmod((bin / "sh").c_str(), 0755);
  pvtest::ScopedEnv env;
  env.set("PATH", bin.path());
  const auto sh = pv::system_program("sh");
  ASSERT_TRUE(sh.ok()) << sh.error();
  EXPECT_TRUE(sh->starts_with("/usr/bin/") || sh->starts_with("/bin/")) << *sh;
  EXPECT_EQ(*sh, pv::root_owned_real_path("/bin/sh").value_or("?"));

  for (const char* name : {"pivora-no-such-program", "", "../bin/sh", "/bin/sh"}) {
    SCOPED_TRACE(name);
    const auto r = pv::system_program(name);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error(), pv::error_text(ENOENT));
  }
}

TEST(SystemProgram, TestFoldersStandInForTheSystemsUntilRestored) {
  pvtest::TempDir dir;
  ::mkdir((dir / "apps").c_str(), 0755);
  pvtest::write_file(dir / "tool", "#!/bin/sh\n");
  ::chmod((dir / "tool").c_str(), 0755);
  pvtest::write_file(dir / "plain", "not executable");
  pvtest::write_file(dir / "apps/viewer.desktop", "[Desktop Entry]\n");
  pv::replace_system_folders_for_tests(pv::SystemFolders{{dir.path()}, {dir / "apps"}});
  const std::string tool = "tool", plain = "plain";
  EXPECT_EQ(pv::system_program(tool).value_or("?"), dir / "tool");
  EXPECT_FALSE(pv::system_program(plain).ok());
  EXPECT_FALSE(pv::system_program("sh").ok());
  EXPECT_EQ(pv::system_desktop_entry("viewer").value_or("?"), dir / "apps/viewer.desktop");
  EXPECT_FALSE(pv::system_desktop_entry("../apps/viewer").has_value());
  pv::replace_system_folders_for_tests(std::nullopt);
  EXPECT_FALSE(pv::system_program(tool).ok());
  EXPECT_TRUE(pv::system_program("sh").ok());
  EXPECT_FALSE(pv::system_desktop_entry("viewer").has_value());
}

}  // namespace
