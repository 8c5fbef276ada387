#include <filesystem>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "support/testkit.hpp"
#include "tools/tool_labels.hpp"

using namespace pv;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(ToolSummary, LabelsEveryTool) {
  struct Case {
    std::string name;
    Json args;
    std::string label;
  };
  const Case cases[] = {
      {"run_shell", {{"command", "ls -la"}}, "执行: ls -la"},
      {"run_shell", Json::object(), "执行: ?"},
      {"read_file", {{"path", "~/a.txt"}}, "读取: ~/a.txt"},
      {"read_file", {{"path", 5}}, "读取: ?"},
      {"write_file", {{"path", "b"}}, "写入: b"},
      {"edit_file", {{"path", "c"}}, "编辑: c"},
      {"list_dir", Json::object(), "浏览: ~"},
      {"list_dir", {{"path", "/tmp"}}, "浏览: /tmp"},
      {"find_files", {{"query", "q"}}, "找文件: q"},
      {"search_text", {{"query", "q"}}, "搜内容: q"},
      {"move_file", {{"from", "a"}}, "移动: a → ?"},
      {"move_file", {{"from", "a"}, {"to", "b"}}, "移动: a → b"},
      {"trash_path", {{"path", "x"}}, "删除: x"},
      {"make_dir", {{"path", "d"}}, "建目录: d"},
      {"open_target", {{"target", "https://x"}}, "打开: https://x"},
      {"web_search", {{"query", "天气"}}, "搜索: 天气"},
      {"web_fetch", {{"url", "https://x"}}, "抓取: https://x"},
      {"screenshot", {{"region", "1,2,3,4"}}, "截屏"},
      {"clipboard", Json::object(), "剪贴板: read"},
      {"clipboard", {{"action", "write"}}, "剪贴板: write"},
      {"run_applescript", {{"script", "x"}}, "AppleScript"},
      {"update_plan", Json::object(), "更新计划"},
      {"use_skill", {{"name", "pdf"}}, "调用技能: pdf"},
      {"save_memory", {{"fact", "喜欢简洁"}}, "记住: 喜欢简洁"},
      {"mcp__github__create_issue", Json::object(), "外部工具: github / create_issue"},
      {"mcp__a__b__c", Json::object(), "外部工具: a / b / c"},
      {"foo", {{"path", "x"}}, "foo"},
      {"", Json::object(), ""},
      // Arguments that are not an object count as absent.
      {"read_file", Json::array({"x"}), "读取: ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_summary(c.name, c.args), c.label) << c.name << c.args;
}

TEST(ToolSummary, ShortensByCharactersAtTheLimits) {
  const std::string c80 = repeat("a", 80);
  EXPECT_EQ(tool_summary("run_shell", {{"command", c80}}), "执行: " + c80);
  EXPECT_EQ(tool_summary("run_shell", {{"command", c80 + "b"}}), "执行: " + c80 + "…");
  const std::string zh100 = repeat("中", 100);
  EXPECT_EQ(tool_summary("run_shell", {{"command", zh100}}), "执行: " + repeat("中", 80) + "…");
  const std::string f60 = repeat("记", 60);
  EXPECT_EQ(tool_summary("save_memory", {{"fact", f60}}), "记住: " + f60);
  EXPECT_EQ(tool_summary("save_memory", {{"fact", f60 + "x"}}), "记住: " + f60 + "…");
}

TEST(ConfirmText, AsksOnlyForRiskyCalls) {
  pvtest::TempHome home;
  pvtest::write_file(home.home() + "/exists.txt", "x");
  // An application that the user's own folder alone holds, and one the system's folders hold.
  pvtest::TempDir system_apps;
  const pvtest::ScopedSystemFolders system({}, {system_apps.path()});
  pvtest::ScopedEnv env;
  env.unset("XDG_DATA_HOME").unset("XDG_DATA_DIRS");
  const std::string user_apps = home.home() + "/.local/share/applications";
  std::filesystem::create_directories(user_apps);
  for (const std::string& dir : {user_apps, system_apps.path()})
    pvtest::write_file(dir + "/both.desktop", "[Desktop Entry]\n");
  pvtest::write_file(user_apps + "/mine.desktop", "[Desktop Entry]\n");
  struct Case {
    std::string name;
    Json args;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"run_shell", {{"command", "ls -la"}}, std::nullopt},
      {"run_shell", {{"command", "rm -rf build"}}, "执行命令: rm -rf build"},
      {"run_shell", Json::object(), std::nullopt},
      {"run_applescript", Json::object(), "执行 AppleScript: ?"},
      {"run_applescript", {{"script", "beep"}}, "执行 AppleScript: beep"},
      {"move_file", {{"from", "a"}}, "移动: a → ?"},
      {"trash_path", {{"path", "~/old"}}, "移入废纸篓: ~/old"},
      {"trash_path", Json::object(), "移入废纸篓: ?"},
      {"write_file", {{"path", "new.txt"}}, std::nullopt},
      {"write_file", {{"path", "~/exists.txt"}}, "覆盖已有文件: " + home.home() + "/exists.txt"},
      {"write_file", {{"path", "exists.txt"}}, "覆盖已有文件: " + home.home() + "/exists.txt"},
      // A folder exists too; an absent path resolves to the home folder, which exists.
      {"write_file", {{"path", "~"}}, "覆盖已有文件: " + home.home()},
      {"write_file", Json::object(), "覆盖已有文件: " + home.home() + "/"},
      {"read_file", {{"path", "~/exists.txt"}}, std::nullopt},
      {"open_target",
       {{"target", " mine "}},
       "启动用户文件夹里的应用: " + user_apps + "/mine.desktop"},
      {"open_target", {{"target", "both"}}, std::nullopt},
      {"open_target", {{"target", "nothing-of-that-name"}}, std::nullopt},
      {"open_target", {{"target", "~/exists.txt"}}, std::nullopt},
      {"open_target", {{"target", "https://example.com/mine"}}, std::nullopt},
      {"foo", Json::object(), std::nullopt},
      {"mcp__a__b", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(confirm_text(c.name, c.args), c.text) << c.name << c.args;
}

// Each character that renders as nothing or as blank, in a run or alone; line feeds kept only
// in the detail, which numbers a command's lines.
TEST(ConfirmText, WhatRendersAsNothingIsShownAndCommandLinesAreNumbered) {
  struct Case {
    std::string text;
    std::string title;  // as visible_text gives it without line feeds
  };
  const Case cases[] = {
      {"ls", "ls"},
      {"a\u202Eb", "a⟨U+202E⟩b"},
      {"a\u2066\u2069b", "a⟨U+2066⟩⟨U+2069⟩b"},
      {"a\u200B\u200B\u200Bb", "a⟨U+200B×3⟩b"},
      {"\u3164\u115F\uFFA0", "⟨U+3164⟩⟨U+115F⟩⟨U+FFA0⟩"},
      {"a    b", "a    b"},
      {"a     b", "a⟨U+0020×5⟩b"},
      {"a\tb", "a⟨U+0009⟩b"},
      {"a\x1b[2Jb", "a⟨U+001B⟩[2Jb"},
      {"a\nb", "a⟨U+000A⟩b"},
      {"中文 ok", "中文 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_text(c.text, false), c.title) << c.text;
  // The tool row's label too.
  EXPECT_EQ(tool_summary("run_shell", {{"command", "ls '" + std::string(30, '\t') + "'; rm x"}}),
            "执行: ls '⟨U+0009×30⟩'; rm x");
  EXPECT_EQ(confirm_detail("run_shell", {{"command", "cd x\nrm -rf \u2800\u2800 ~"}}),
            "1 │ cd x\n2 │ rm -rf ⟨U+2800×2⟩ ~");
  EXPECT_EQ(confirm_detail("run_shell", {{"command", std::string(9, '\n')}}).substr(0, 7), " 1 │ ");
  EXPECT_EQ(confirm_detail("trash_path", {{"path", "~/a\u202Eb"}}),
            "{\n  \"path\": \"~/a⟨U+202E⟩b\"\n}");
  // Nested arguments: the printer's indentation stays as it is, blanks inside a value are
  // marked, wherever the value stands.
  const Json nested = {{"a", {{"b", {{"c", "x      y"}, {"list", {"      z"}}}}}}};
  EXPECT_EQ(confirm_detail("mcp__srv__tool", nested),
            "{\n"
            "  \"a\": {\n"
            "    \"b\": {\n"
            "      \"c\": \"x⟨U+0020×6⟩y\",\n"
            "      \"list\": [\n"
            "        \"⟨U+0020×6⟩z\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(ConfirmText, ShortensScriptsAndCommandsAt120Characters) {
  const std::string s120 = "rm " + repeat("x", 117);
  EXPECT_EQ(confirm_text("run_shell", {{"command", s120}}), "执行命令: " + s120);
  // Cut, a command keeps its first and its last words (a word longer than its share, its end).
  EXPECT_EQ(confirm_text("run_shell", {{"command", s120 + "y"}}),
            "执行命令: rm … " + repeat("x", 114) + "y");
  EXPECT_EQ(
      confirm_text("run_shell", {{"command", "ls " + repeat("a ", 100) + "; rm -rf ~/Documents"}}),
      "执行命令: ls " + repeat("a ", 22) + "… " + repeat("a ", 25) + "; rm -rf ~/Documents");
  // What renders as nothing is shown by its code point before anything is cut.
  EXPECT_EQ(confirm_text("run_shell",
                         {{"command", "ls '" + repeat("\u2800", 3000) + "'; rm -rf ~/Documents"}}),
            "执行命令: ls '⟨U+2800×3000⟩'; rm -rf ~/Documents");
  const std::string a120 = repeat("脚", 120);
  EXPECT_EQ(confirm_text("run_applescript", {{"script", a120}}), "执行 AppleScript: " + a120);
  EXPECT_EQ(confirm_text("run_applescript", {{"script", a120 + "本"}}),
            "执行 AppleScript: " + a120 + "…");
  // Paths are shown whole.
  const std::string long_path = repeat("p", 300);
  EXPECT_EQ(confirm_text("trash_path", {{"path", long_path}}), "移入废纸篓: " + long_path);
}
