#include <gtest/gtest.h>

#include <optional>

#include "platform/protected_paths.hpp"

using namespace pv;

TEST(ProtectedPaths, KnowsStartupFilesKeysPathFoldersAndRepositoryHooks) {
  const auto list = protected_locations("/home/u/", "/home/u/.local/bin:/usr/bin:rel:/usr/bin/:");
  struct Case {
    const char* path;
    std::optional<ProtectedKind> kind;
  };
  const Case cases[] = {
      {"/home/u/.bashrc", ProtectedKind::shell_startup},
      {"/home/u//./.profile", ProtectedKind::login_startup},
      {"/home/u/x/../.zshrc", ProtectedKind::shell_startup},
      {"/home/u/.config/autostart/evil.desktop", ProtectedKind::login_startup},
      {"/home/u/.config/autostart", ProtectedKind::login_startup},
      {"/home/u/.config/systemd/user/a.service", ProtectedKind::login_startup},
      {"/home/u/.local/share/applications/a.desktop", ProtectedKind::program_folder},
      {"/home/u/.local/bin/xclip", ProtectedKind::program_folder},
      {"/home/u/bin/tool", ProtectedKind::program_folder},
      {"/usr/bin/tesseract", ProtectedKind::program_folder},
      {"/home/u/.ssh/authorized_keys", ProtectedKind::keys},
      {"/home/u/.gitconfig", ProtectedKind::keys},
      {"/home/u/.config/git/config", ProtectedKind::keys},
      {"/home/u/src/app/.git/hooks/pre-commit", ProtectedKind::git_hooks},
      {"/home/u/src/app/.git/hooks", ProtectedKind::git_hooks},
      {"/home/u/src/app/.git/config", ProtectedKind::git_hooks},
      // Look-alikes and what lies beside the locations stay writable.
      {"/home/u/.bashrc.bak", std::nullopt},
      {"/home/u/.config/autostarter", std::nullopt},
      {"/home/u/binaries/x", std::nullopt},
      {"/home/u/src/app/.git/objects/ab", std::nullopt},
      {"/home/u/src/app/.github/config", std::nullopt},
      {"/home/u/src/app/main.cpp", std::nullopt},
      {"/usr/binx", std::nullopt},
      {"relative/.bashrc", std::nullopt},
      {"/home/u/.local/bin/../notes.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(protected_kind_of(c.path, list), c.kind) << c.path;
}

TEST(ProtectedPaths, PathFoldersAreListedOnceAndOnlyWhenAbsolute) {
  const auto list = protected_locations("/root", "/usr/bin:/usr/bin/:./bin:/root/.local/bin::/");
  int usr_bin = 0;
  for (const auto& l : list) {
    EXPECT_EQ(l.path, normal_absolute_path(l.path));
    EXPECT_NE(l.path, "/") << "the root folder is never a PATH folder to protect";
    if (l.path == "/usr/bin") ++usr_bin;
    EXPECT_EQ(l.path.find("./"), std::string::npos);
  }
  EXPECT_EQ(usr_bin, 1);
  EXPECT_EQ(normal_absolute_path("/a/./b//c/../d/"), "/a/b/d");
  EXPECT_EQ(normal_absolute_path("/../.."), "/");
  EXPECT_EQ(normal_absolute_path("a/b"), "");
}
