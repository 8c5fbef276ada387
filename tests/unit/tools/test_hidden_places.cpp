#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <ostream>
#include <string>

#include "base/json.hpp"
#include "support/testkit.hpp"
#include "tools/permission_gate.hpp"

namespace pv {
void PrintTo(const PermissionDecision& d, std::ostream* os) {
  static constexpr const char* KINDS[] = {"Allow", "Ask", "Deny"};
  *os << KINDS[static_cast<int>(d.kind)] << "(" << d.text << ")";
}
}  // namespace pv

using namespace pv;
namespace fs = std::filesystem;

namespace {

using D = PermissionDecision;

// A home folder reached through a link (as /home on a second disk), the data folder elsewhere.
class HiddenPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    real_home_ = root_ / "disk/user";
    home_ = root_ / "home";
    fs::create_directories(real_home_);
    fs::create_symlink(real_home_, home_);
    fs::create_directories(root_ / "data");
    env_.set("HOME", home_).unset("USERPROFILE").set("PIVORA_HOME", root_ / "data");
  }

  pvtest::TempDir root_;
  pvtest::ScopedEnv env_;
  std::string home_;
  std::string real_home_;
};

}  // namespace

// A write, an edit, a new folder or a move into any hidden entry of the home folder asks where
// the startup files ask, and its card says what the place is; what lies outside one, or is only
// taken out of one, is decided as before.
TEST_F(HiddenPlaces, WritesIntoHiddenEntriesOfTheHomeFolderAsk) {
  fs::create_directories(home_ + "/.config");
  fs::create_directories(home_ + "/Documents");
  fs::create_symlink(home_ + "/.config", home_ + "/Documents/cfg");
  fs::create_directories(home_ + "/.cache");
  pvtest::write_file(home_ + "/.cache/old.txt", "x");
  const auto card = [&](const std::string& rel) {
    return D::ask(hidden_write_confirm_text(home_ + "/" + rel));
  };
  const D plan = D::deny(plan_mode_denied_text(PLAN_REASON_TOOL));
  const D allow = D::allow();
  const auto asked = [&](const D& c) { return std::array<D, 5>{c, c, plan, c, allow}; };
  struct Case {
    const char* name;
    Json args;
    std::array<D, 5> expected;  // ask, accept_edits, plan, auto, bypass
  };
  const Case cases[] = {
      {"write_file", {{"path", "~/.bash_aliases"}, {"content", "x"}}, asked(card(".bash_aliases"))},
      {"write_file", {{"path", ".npmrc"}, {"content", "x"}}, asked(card(".npmrc"))},
      {"write_file",
       {{"path", "~/.local/lib/python3.11/site-packages/x.pth"}, {"content", "x"}},
       asked(card(".local/lib/python3.11/site-packages/x.pth"))},
      {"edit_file",
       {{"path", "~/.config/fish/config.fish"}, {"old", "a"}, {"new", "b"}},
       asked(card(".config/fish/config.fish"))},
      {"make_dir",
       {{"path", "~/.local/share/dbus-1/services"}},
       asked(card(".local/share/dbus-1/services"))},
      {"move_file",
       {{"from", "~/Downloads/c.toml"}, {"to", "~/.cargo/config.toml"}},
       asked(card(".cargo/config.toml"))},
      // Named through a link that is there when the gate decides, and by the home folder's
      // real path.
      {"write_file",
       {{"path", "~/Documents/cfg/user.js"}, {"content", "x"}},
       asked(card("Documents/cfg/user.js"))},
      {"write_file",
       {{"path", real_home_ + "/.vimrc"}, {"content", "x"}},
       asked(D::ask(hidden_write_confirm_text(real_home_ + "/.vimrc")))},
      // A listed location keeps its own card.
      {"write_file",
       {{"path", "~/.bashrc"}, {"content", "x"}},
       asked(
           D::ask(protected_write_confirm_text(ProtectedKind::shell_startup, home_ + "/.bashrc")))},
      // Controls: a hidden name deeper down, an ordinary folder, taking out of a hidden folder.
      {"write_file",
       {{"path", "~/proj/.env"}, {"content", "x"}},
       {allow, allow, plan, allow, allow}},
      {"write_file",
       {{"path", "~/notes.txt"}, {"content", "x"}},
       {allow, allow, plan, allow, allow}},
      {"make_dir", {{"path", "~/Documents/new"}}, {allow, allow, plan, allow, allow}},
      {"write_file", {{"path", "/tmp/.x"}, {"content", "x"}}, {allow, allow, plan, allow, allow}},
      {"move_file",
       {{"from", "~/.cache/old.txt"}, {"to", "~/Documents/old.txt"}},
       {D::ask("移动: ~/.cache/old.txt → ~/Documents/old.txt"),
        D::ask("移动: ~/.cache/old.txt → ~/Documents/old.txt"), plan, allow, allow}},
      {"trash_path",
       {{"path", "~/.cache/old.txt"}},
       {D::ask("移入废纸篓: ~/.cache/old.txt"), D::ask("移入废纸篓: ~/.cache/old.txt"), plan, allow,
        allow}},
  };
  for (const Case& c : cases)
    for (std::size_t m = 0; m < ALL_PERMISSION_MODES.size(); ++m) {
      const PermissionMode mode = ALL_PERMISSION_MODES[m];
      EXPECT_EQ(decide_permission(mode, c.name, c.args), c.expected[m])
          << permission_mode_id(mode) << " " << c.name << " " << c.args;
    }
  EXPECT_EQ(hidden_write_confirm_text("/h/.npmrc"),
            "写入受保护的位置: /h/.npmrc(主目录里的隐藏设置位置,以后运行的程序会读取它,"
            "可能因此运行别的程序)");
}
