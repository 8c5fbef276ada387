// The skill commands of the page and the use_skill lookup, on a temporary data folder.
// Installation from a repository is tested with real git elsewhere; here only the address
// checks that refuse before git runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "skills/skill_commands.hpp"
#include "skills/skill_texts.hpp"
#include "support/small_disk.hpp"
#include "support/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using pvtest::read_file;
using pvtest::write_file;

void make_skill(const std::string& dir, const std::string& frontmatter, const std::string& body) {
  fs::create_directories(dir);
  write_file(dir + "/SKILL.md", "---\n" + frontmatter + "---\n" + body);
}

std::vector<std::string> ids_of(const std::vector<pv::SkillListItem>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

const std::vector<std::string> ALL_BUILTINS = {"analysis", "data",      "deck",
                                               "finance",  "marketing", "planning",
                                               "research", "webapp",    "writing"};

TEST(SkillIdRule, Table) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"", false},
      {".", true},
      {"..", false},
      {"a..b", false},
      {"a.b-c_D9", true},
      {"a b", false},
      {" a", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"调研", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pv::valid_skill_id(c.id), c.ok) << "'" << c.id << "'";
}

TEST(SkillList, BuiltinRowsAndTheirJson) {
  pvtest::TempHome home;
  const auto rows = pv::list_skills();
  EXPECT_EQ(ids_of(rows), ALL_BUILTINS);
  EXPECT_EQ(pv::json_dump(pv::Json(rows[0])),
            "{\"builtin\":true,\"description\":\"成本/财务测算、竞争分析、风险判断、数据推演\","
            "\"enabled\":true,\"id\":\"analysis\",\"label\":\"分析测算\"}");

  make_skill(pv::skills_dir() + "/pdf", "description: d\n", "b");
  const auto again = pv::list_skills();
  ASSERT_EQ(again.size(), 10u);
  const auto& pdf = again[5];
  EXPECT_EQ(pdf.id, "pdf");
  EXPECT_EQ(pdf.label, "pdf");
  EXPECT_FALSE(pdf.enabled);
  EXPECT_FALSE(pdf.builtin);
}

TEST(SkillSearch, Table) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  make_skill(pv::skills_dir() + "/pdfkit", "label: PDF Tools\ndescription: Ärger mit Dateien\n",
             "b");
  make_skill(pv::skills_dir() + "/nolabel", "", "b");
  const struct {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"数据", {"analysis", "data", "research"}},
      {" \t\u3000",
       {"analysis", "data", "deck", "finance", "marketing", "nolabel", "pdfkit", "planning",
        "research", "webapp", "writing"}},
      {"pdf tools", {"pdfkit"}},
      {"  PDF ", {"pdfkit"}},
      {"ppt", {"deck"}},
      {"WebApp", {"webapp"}},
      {"ÄRGER", {"pdfkit"}},
      {"NoLabel", {"nolabel"}},
      {"无此项", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(pv::search_skills(c.query)), c.ids) << c.query;
}

TEST(SkillSwitch, RefusedIdsChangeNothing) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  const std::string path = pv::skills_dir() + "/enabled.json";
  const std::string before = read_file(path);
  for (const std::string& id :
       {std::string(81, 'a'), std::string(), std::string("a b"), std::string("a/b"),
        std::string("数据"), std::string("x..y"), std::string(" research")}) {
    const auto st = pv::set_skill_enabled(id, false);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error(), "非法技能 id");
    const auto rm = pv::remove_skill(id);
    ASSERT_FALSE(rm.ok()) << id;
    EXPECT_EQ(rm.error(), "非法技能 id");
  }
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(pv::scan_skills().size(), 9u);
}

// A switch that could not be written is a failure with the system's reason, and the flags on
// disk are those from before.
TEST(SkillSwitch, AWriteThatFailsOnAFullDiskIsAFailure) {
  pvtest::SmallDisk disk(1 << 20);
  if (!disk.why_missing().empty()) GTEST_SKIP() << disk.why_missing();
  pvtest::ScopedEnv env;
  env.set("PIVORA_HOME", disk / "data");
  pv::install_builtin_skills();
  const std::string path = pv::skills_dir() + "/enabled.json";
  const std::string before = read_file(path);
  ASSERT_NE(before.find("\"research\": true"), std::string::npos);
  disk.fill();
  const auto st = pv::set_skill_enabled("research", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "写 enabled.json 失败: No space left on device (os error 28)");
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(pv::skill_enabled(pv::load_enabled_skills(), "research"));
}

TEST(SkillSwitch, FlagOfAnIdWithoutSkillIsKeptForALaterSkill) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  ASSERT_TRUE(pv::set_skill_enabled("research", false).ok());
  ASSERT_TRUE(pv::set_skill_enabled(std::string(80, 'z'), true).ok());
  ASSERT_TRUE(pv::set_skill_enabled(".", true).ok());
  const auto map = pv::load_enabled_skills();
  EXPECT_TRUE(pv::skill_enabled(map, std::string(80, 'z')));
  EXPECT_TRUE(pv::skill_enabled(map, "."));
  EXPECT_FALSE(pv::skill_enabled(map, "research"));

  make_skill(pv::skills_dir() + "/" + std::string(80, 'z'), "label: later\n", "b");
  bool seen = false;
  for (const auto& row : pv::list_skills()) {
    if (row.id == "research") {
      EXPECT_FALSE(row.enabled);
    }
    if (row.label == "later") {
      seen = true;
      EXPECT_TRUE(row.enabled);
    }
  }
  EXPECT_TRUE(seen);
}

TEST(SkillSwitch, ConcurrentChangesAreAllKept) {
  pvtest::TempHome home;
  constexpr int THREADS = 6;
  constexpr int PER_THREAD = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < PER_THREAD; ++i)
        (void)pv::set_skill_enabled("s" + std::to_string(t) + "-" + std::to_string(i), true);
    });
  }
  for (auto& th : threads) th.join();
  const auto map = pv::load_enabled_skills();
  EXPECT_EQ(map.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

TEST(SkillRemove, Cases) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  const std::string root = pv::skills_dir();
  pvtest::TempDir outside;
  make_skill(outside / "victim", "label: V\n", "keep me");
  fs::create_directory_symlink(outside / "victim", root + "/escape");
  make_skill(root + "/x__y", "label: flat\n", "b");
  ASSERT_TRUE(pv::set_skill_enabled("escape", true).ok());
  ASSERT_TRUE(pv::set_skill_enabled("x__y", true).ok());
  ASSERT_TRUE(pv::set_skill_enabled("ghost", true).ok());

  // Through a link out of the skills folder, or the folder itself: refused, nothing deleted.
  for (const char* id : {"escape", "."}) {
    const auto st = pv::remove_skill(id);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error(), "路径越界") << id;
  }
  EXPECT_EQ(read_file(outside / "victim/SKILL.md"), "---\nlabel: V\n---\nkeep me");
  EXPECT_TRUE(pv::skill_enabled(pv::load_enabled_skills(), "escape"));
  EXPECT_EQ(pv::scan_skills().size(), 10u);

  // A folder that is gone only drops the flag.
  ASSERT_TRUE(pv::remove_skill("ghost").ok());
  EXPECT_EQ(pv::load_enabled_skills().count("ghost"), 0u);

  // The id x__y names the path x/y: the flag goes, the folder x__y stays.
  ASSERT_TRUE(pv::remove_skill("x__y").ok());
  EXPECT_TRUE(pvtest::exists(root + "/x__y/SKILL.md"));
  EXPECT_EQ(pv::load_enabled_skills().count("x__y"), 0u);

  // A file of the skills folder is no skill folder and is not deleted.
  const auto file = pv::remove_skill("enabled.json");
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().find("os error"), std::string::npos) << file.error();
  EXPECT_TRUE(pvtest::exists(root + "/enabled.json"));

  // A built-in goes for good while the marker exists.
  ASSERT_TRUE(pv::remove_skill("research").ok());
  EXPECT_FALSE(pvtest::exists(root + "/research"));
  EXPECT_EQ(pv::load_enabled_skills().count("research"), 0u);
  for (const auto& row : pv::list_skills()) EXPECT_NE(row.id, "research");
}

TEST(SkillRemove, NeverThroughALinkInsideTheSkillsFolder) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  const std::string root = pv::skills_dir();
  // A cloned repository whose a__research folder is listed as r__a__research, and whose link
  // a leads back to the skills folder, so that the id's path r/a/research is the built-in.
  make_skill(root + "/r/a__research", "label: R\n", "b");
  fs::create_directory_symlink("..", root + "/r/a");
  fs::create_directory_symlink("writing", root + "/alias");
  fs::create_directory_symlink("../writing", root + "/r/w");
  const std::vector<std::string> listed = ids_of(pv::list_skills());
  ASSERT_NE(std::find(listed.begin(), listed.end(), "r__a__research"), listed.end());

  for (const char* id : {"r__a__research", "alias", "r__w", "r__a__writing"}) {
    const auto st = pv::remove_skill(id);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error(), "路径越界") << id;
  }
  EXPECT_TRUE(pvtest::exists(root + "/research/SKILL.md"));
  EXPECT_TRUE(pvtest::exists(root + "/writing/SKILL.md"));
  EXPECT_TRUE(pvtest::exists(root + "/r/a__research/SKILL.md"));

  // The repository's own folder goes with its links, never what they lead to.
  ASSERT_TRUE(pv::remove_skill("r").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/r")));
  EXPECT_EQ(pv::scan_skills().size(), 9u);
}

TEST(SkillRemove, NestedSkillOfARepository) {
  pvtest::TempHome home;
  const std::string root = pv::skills_dir();
  make_skill(root + "/repo/tools/pdf", "label: P\n", "b");
  make_skill(root + "/repo/tools/xls", "label: X\n", "b");
  ASSERT_TRUE(pv::set_skill_enabled("repo__tools__pdf", true).ok());
  ASSERT_TRUE(pv::remove_skill("repo__tools__pdf").ok());
  EXPECT_FALSE(pvtest::exists(root + "/repo/tools/pdf"));
  EXPECT_TRUE(pvtest::exists(root + "/repo/tools/xls/SKILL.md"));
  EXPECT_TRUE(pv::load_enabled_skills().empty());
}

TEST(SkillInstallAddress, RefusedBeforeGitRuns) {
  pvtest::TempHome home;
  pvtest::ScopedEnv env;
  env.unset("PIVORA_ORIGIN_GIT");
  pv::install_builtin_skills();
  const std::string prefix_text = "只支持 https://github.com/ 开头的公开仓库地址";
  const std::string bad_char = "地址包含非法字符";
  const std::string no_name = "无法从地址解析出有效仓库名";
  const std::string exists = "「research」已存在,先删除再重装";
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"HTTPS://github.com/o/r", prefix_text},
      {"https://GitHub.com/o/r", prefix_text},
      {"https://github.co", prefix_text},
      {"https://gitlab.com/o/r", prefix_text},
      {"https://github.com.evil.example/o/r", prefix_text},
      {"http://github.com/o/r", prefix_text},
      {"git@github.com:o/r.git", prefix_text},
      {"https://github.com/o/r x", bad_char},
      {"https://github.com/o/r\"", bad_char},
      {"https://github.com/o/$r", bad_char},
      {"https://github.com/o/r&x", bad_char},
      {"https://github.com/o/r'", bad_char},
      {"https://github.com/o/r;x", bad_char},
      {"https://github.com/o/`r`", bad_char},
      {"https://github.com/o/r\nx", bad_char},
      {"https://github.com/o/r|x", bad_char},
      {"https://github.com/o/r\tx", no_name},
      {"https://github.com/o/" + std::string(81, 'r'), no_name},
      {"https://github.com/o/.git", no_name},
      {"https://github.com/o/r..x", no_name},
      {"https://github.com/o/调研", no_name},
      {"https://github.com/o/research", exists},
      {"  https://github.com/o/research/\t", exists},
      {"https://github.com/o/research.git", exists},
      {"https://github.com/o/research.git/", exists},
      {"https://github.com/o/research.git.git", exists},
      {"https://github.com/o/research///", exists},
  };
  for (const auto& c : cases) {
    const auto r = pv::install_skill_from_git(c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error(), c.error) << c.address;
  }
  // Nothing was cloned or staged.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(pv::skills_dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 11u);  // nine skills, the marker and enabled.json
}

TEST(SkillInstallAddress, PrefixFollowsTheGitOriginSetting) {
  pvtest::TempHome home;
  pvtest::ScopedEnv env;
  env.set("PIVORA_ORIGIN_GIT", "http://127.0.0.1:9");
  EXPECT_EQ(pv::github_repo_prefix(), "http://127.0.0.1:9/");
  const auto r = pv::install_skill_from_git("https://github.com/o/r");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "只支持 http://127.0.0.1:9/ 开头的公开仓库地址");
}

TEST(FindSkill, ByIdOrLabelEnabledOrNot) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  ASSERT_TRUE(pv::set_skill_enabled("research", false).ok());
  const std::string research = pv::find_skill("research").value_or("");
  EXPECT_EQ(research.substr(0, 27), "你是资深行业调研员");
  for (const char* name : {"调研", "  research\t", "\u3000调研 "}) {
    const auto r = pv::find_skill(name);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(*r, research) << name;
  }
  for (const char* name : {"Research", " nope ", ""}) {
    const auto r = pv::find_skill(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), std::string("没有名为「") + name + "」的技能,先确认它已安装且名字对得上");
  }
  // The empty name finds the first skill without a label.
  make_skill(pv::skills_dir() + "/zz", "description: z\n", "zz body");
  make_skill(pv::skills_dir() + "/yy", "", "yy body");
  EXPECT_EQ(pv::find_skill("").value_or(""), "yy body");
}

// use_skill hands the model at most the capped body, cut between two characters, and says so.
TEST(FindSkill, ABodyOverTheCapIsCutAndTheCutIsSaid) {
  pvtest::TempHome home;
  const std::size_t cap = pv::SKILL_BODY_MAX_BYTES;
  const std::string note = std::string(pv::skill_text::BODY_CUT);
  EXPECT_NE(note.find("128 KiB"), std::string::npos) << "the note names the cap";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"exactly the cap", std::string(cap, 'a'), std::string(cap, 'a')},
      {"one byte more", std::string(cap, 'a') + "b", std::string(cap, 'a') + note},
      // The three bytes of 中 straddle the cap: the character goes whole.
      {"a character across the cap", std::string(cap - 1, 'a') + "中tail",
       std::string(cap - 1, 'a') + note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_skill(pv::skills_dir() + "/long", "label: long\n", c.body);
    const auto r = pv::find_skill("long");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r == c.expected) << r->size() << " bytes";
  }
}

}  // namespace
