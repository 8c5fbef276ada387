// The skills folder: the scan of the folder tree, the built-in skills written at the first
// start, the enabled flags in enabled.json and the lines for the system prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "skills/builtin_skills.hpp"
#include "skills/skills.hpp"
#include "support/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using pvtest::read_file;
using pvtest::write_file;

const std::string FIXTURES = std::string(PIVORA_SOURCE_DIR) + "/tests/fixtures/skills";

std::string make_skill(const std::string& dir, const std::string& label = "",
                       const std::string& body = "b") {
  fs::create_directories(dir);
  write_file(dir + "/SKILL.md", "---\nlabel: " + label + "\n---\n" + body);
  return dir;
}

std::vector<std::string> ids_of(const std::vector<pv::Skill>& skills) {
  std::vector<std::string> ids;
  for (const auto& s : skills) ids.push_back(s.id);
  return ids;
}

const char* const SORTED_BUILTIN_IDS[] = {"analysis", "data",     "deck",   "finance", "marketing",
                                          "planning", "research", "webapp", "writing"};

TEST(BuiltinSkills, FirstStartWritesTheNineFilesByteForByte) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  const std::string root = pv::skills_dir();
  for (const char* id : SORTED_BUILTIN_IDS) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read_file(root + "/" + id + "/SKILL.md"),
              read_file(FIXTURES + "/builtin/" + id + "/SKILL.md"));
  }
  EXPECT_EQ(read_file(root + "/.builtins_v1"), "1");
  std::string enabled = "{\n";
  for (const char* id : SORTED_BUILTIN_IDS)
    enabled +=
        std::string("  \"") + id + "\": true" + (std::string(id) == "writing" ? "\n" : ",\n");
  enabled += "}";
  EXPECT_EQ(read_file(root + "/enabled.json"), enabled);
  EXPECT_EQ(pv::enabled_skills_prompt(), read_file(FIXTURES + "/builtin_prompt.txt"));

  const auto skills = pv::scan_skills();
  ASSERT_EQ(skills.size(), 9u);
  for (const auto& s : skills) EXPECT_TRUE(s.builtin) << s.id;
}

TEST(BuiltinSkills, TableOrderIsTheInstallationOrder) {
  const char* const order[] = {"research", "analysis", "writing",   "planning", "finance",
                               "deck",     "data",     "marketing", "webapp"};
  ASSERT_EQ(pv::BUILTIN_SKILLS.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(pv::BUILTIN_SKILLS[i].id, order[i]);
}

TEST(BuiltinSkills, MarkerKeepsRemovalsAndEditsUntilItIsDeleted) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  const std::string root = pv::skills_dir();
  fs::remove_all(root + "/research");
  write_file(root + "/writing/SKILL.md", "---\nlabel: mine\n---\nedited");
  write_file(root + "/enabled.json", "{\"writing\": false}");

  pv::install_builtin_skills();
  EXPECT_FALSE(pvtest::exists(root + "/research"));
  EXPECT_EQ(read_file(root + "/writing/SKILL.md"), "---\nlabel: mine\n---\nedited");

  fs::remove(root + "/.builtins_v1");
  pv::install_builtin_skills();
  EXPECT_EQ(read_file(root + "/research/SKILL.md"),
            read_file(FIXTURES + "/builtin/research/SKILL.md"));
  EXPECT_EQ(read_file(root + "/writing/SKILL.md"),
            read_file(FIXTURES + "/builtin/writing/SKILL.md"));
  // An existing enabled.json is left alone.
  EXPECT_EQ(read_file(root + "/enabled.json"), "{\"writing\": false}");
  EXPECT_EQ(pv::scan_skills().size(), 9u);
}

TEST(BuiltinSkills, MissingEnabledFileIsSeededOnlyWithTheBuiltins) {
  pvtest::TempHome home;
  const std::string root = pv::skills_dir();
  write_file(root + "/.builtins_v1", "1");
  pv::install_builtin_skills();
  EXPECT_FALSE(pvtest::exists(root + "/enabled.json"));
  EXPECT_FALSE(pvtest::exists(root + "/research"));
  EXPECT_EQ(pv::enabled_skills_prompt(), "");
}

TEST(SkillScan, FolderTreeRules) {
  pvtest::TempHome home;
  const std::string root = pv::skills_dir();
  pvtest::TempDir outside;
  make_skill(outside.path() + "/linked", "Linked");
  write_file(outside / "secret.md", "---\nlabel: Secret\n---\nprivate text");

  make_skill(root + "/a/b/c/d", "deep4");
  make_skill(root + "/x/b/c/d/e", "deep5");
  make_skill(root + "/.hidden/s", "hidden");
  make_skill(root + "/outer", "outer");
  make_skill(root + "/outer/inner", "inner");
  fs::create_directories(root + "/notaskill/sub");
  write_file(root + "/notaskill/SKILL.md", "no frontmatter");
  make_skill(root + "/notaskill/sub", "below-invalid");
  fs::create_directories(root + "/bom/sub");
  // A byte-order mark before the frontmatter (an editor's) is skipped: the folder is a skill.
  write_file(root + "/bom/SKILL.md", "\xEF\xBB\xBF---\nlabel: B\n---\nbom body");
  make_skill(root + "/bom/sub", "below-bom");
  fs::create_directory_symlink(outside.path() + "/linked", root + "/link");
  // A manifest that is a link to a file elsewhere is not read; the folders below are searched.
  fs::create_directories(root + "/trap/sub");
  fs::create_symlink(outside / "secret.md", root + "/trap/SKILL.md");
  make_skill(root + "/trap/sub", "below-link");
  write_file(root + "/plain-file", "x");

  const auto skills = pv::scan_skills();
  EXPECT_EQ(ids_of(skills), (std::vector<std::string>{"a__b__c__d", "bom", "notaskill__sub",
                                                      "outer", "trap__sub"}));
  for (const auto& s : skills) {
    if (s.id == "bom") {
      EXPECT_EQ(pv::read_skill_body(s).value_or(""), "bom body");
    }
  }
  for (const auto& s : skills) EXPECT_NE(pv::read_skill_body(s).value_or(""), "private text");
}

TEST(SkillScan, ManifestInTheSkillsFolderMakesItOneSkill) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  const std::string root = pv::skills_dir();
  write_file(root + "/SKILL.md", "---\nname: all\n---\nwhole");
  const auto skills = pv::scan_skills();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].id, "root");
  EXPECT_EQ(skills[0].label, "all");
  EXPECT_EQ(pv::read_skill_body(skills[0]).value_or(""), "whole");
}

TEST(SkillScan, EqualIdsFromDifferentFoldersAreBothListed) {
  pvtest::TempHome home;
  const std::string root = pv::skills_dir();
  make_skill(root + "/a/b", "nested");
  make_skill(root + "/a__b", "flat");
  make_skill(root + "/a_", "before");
  const auto skills = pv::scan_skills();
  ASSERT_EQ(ids_of(skills), (std::vector<std::string>{"a_", "a__b", "a__b"}));
  EXPECT_NE(skills[1].label, skills[2].label);
}

// A file that cannot be read holds flags the user set: every skill reads as off, but no change
// replaces the file; the change is refused with the file's name and why.
TEST(EnabledFlags, AnUnreadableFileReadsAsEmptyAndIsNeverReplaced) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"array", "[\"research\"]"},
      {"not_json", "{research: true}"},
      {"trailing_text", "{\"research\": false, \"pdf\": true} x"},
      {"invalid_utf8", "{\"research\": true, \"\xFF\": true}"},
      {"null", "null"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pvtest::TempHome home;
    const std::string path = pv::skills_dir() + "/enabled.json";
    write_file(path, c.content);
    EXPECT_TRUE(pv::load_enabled_skills().empty());
    const pv::Status st = pv::update_enabled_skills([](pv::EnabledMap& m) { m["pdf"] = true; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("读不到 " + path + ": ", 0), 0u) << st.error();
    EXPECT_NE(st.error().find("已原样保留"), std::string::npos) << st.error();
    EXPECT_EQ(read_file(path), c.content);
  }
  // A folder in its place cannot be read either.
  pvtest::TempHome home;
  fs::create_directories(pv::skills_dir() + "/enabled.json");
  const pv::Status st = pv::update_enabled_skills([](pv::EnabledMap& m) { m["pdf"] = true; });
  EXPECT_EQ(st.error(), "读不到 " + pv::skills_dir() +
                            "/enabled.json: Is a directory (os error "
                            "21);这个文件已原样保留,开关没有改。修好或删掉它再试");
}

TEST(EnabledFlags, ValuesOtherThanTrueDisableAndAreWrittenBackUnchanged) {
  pvtest::TempHome home;
  const std::string path = pv::skills_dir() + "/enabled.json";
  write_file(path,
             "{\"zeta\": 1, \"research\": \"yes\", \"data\": true, \"deck\": false, \"n\": null,"
             " \"o\": {\"k\": [1, 2.5]}}");
  const auto map = pv::load_enabled_skills();
  EXPECT_FALSE(pv::skill_enabled(map, "research"));
  EXPECT_FALSE(pv::skill_enabled(map, "zeta"));
  EXPECT_FALSE(pv::skill_enabled(map, "deck"));
  EXPECT_FALSE(pv::skill_enabled(map, "missing"));
  EXPECT_TRUE(pv::skill_enabled(map, "data"));

  ASSERT_TRUE(pv::update_enabled_skills([](pv::EnabledMap& m) { m["deck"] = true; }).ok());
  EXPECT_EQ(read_file(path),
            "{\n  \"data\": true,\n  \"deck\": true,\n  \"n\": null,\n  \"o\": {\n    \"k\": [\n"
            "      1,\n      2.5\n    ]\n  },\n  \"research\": \"yes\",\n  \"zeta\": 1\n}");
  ASSERT_TRUE(pv::save_enabled_skills({}).ok());
  EXPECT_EQ(read_file(path), "{}");
  // Written through a temporary file: nothing else is left in the folder.
  for (const auto& e : fs::directory_iterator(pv::skills_dir()))
    EXPECT_EQ(e.path().filename(), "enabled.json");
}

TEST(SkillPrompt, LinesOfEnabledSkillsOnly) {
  pvtest::TempHome home;
  const std::string root = pv::skills_dir();
  write_file(root + "/.builtins_v1", "1");
  fs::create_directories(root + "/pdf");
  write_file(root + "/pdf/SKILL.md", "---\n---\n");
  make_skill(root + "/off", "Off");
  fs::create_directories(root + "/named");
  write_file(root + "/named/SKILL.md", "---\nlabel: 表格\ndescription: 处理 xlsx\n---\n");
  write_file(root + "/enabled.json", "{\"named\": true, \"off\": false, \"pdf\": true}");
  EXPECT_EQ(pv::enabled_skills_prompt(), "- 表格(named): 处理 xlsx\n- pdf(pdf): ");

  write_file(root + "/enabled.json", "{\"off\": false}");
  EXPECT_EQ(pv::enabled_skills_prompt(), "");
}

// Any repository may hold a skill whose description is a flood: the prompt carries a bounded
// part of each, and of the list; use_skill still gives the whole text.
TEST(SkillPrompt, LongDescriptionsAndLongListsAreCut) {
  const std::string flood(300000, 'x');
  struct Case {
    const char* name;
    int skills;       // each with the 300,000-character description
    int whole_lines;  // lines that keep their description
  };
  const Case cases[] = {{"one skill", 1, 1}, {"forty skills", 40, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pvtest::TempHome home;
    const std::string root = pv::skills_dir();
    write_file(root + "/.builtins_v1", "1");
    std::string enabled = "{";
    for (int i = 0; i < c.skills; ++i) {
      const std::string id = "s" + std::to_string(100 + i);
      fs::create_directories(root + "/" + id);
      write_file(root + "/" + id + "/SKILL.md",
                 "---\nlabel: 技能\ndescription: 说明" + flood + "\n---\nthe body of " + id);
      enabled += (i > 0 ? ", \"" : "\"") + id + "\": true";
    }
    write_file(root + "/enabled.json", enabled + "}");

    const std::string prompt = pv::enabled_skills_prompt();
    EXPECT_LE(prompt.size(), pv::SKILL_PROMPT_MAX_BYTES);
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = prompt.find('\n', from)) != std::string::npos; from = nl + 1)
      lines.push_back(prompt.substr(from, nl - from));
    lines.push_back(prompt.substr(from));
    const std::string whole_line = "- 技能(s100): 说明" + std::string(1022, 'x') + "…";
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.whole_lines + (c.skills > c.whole_lines)));
    EXPECT_EQ(lines[0], whole_line);
    if (c.skills > c.whole_lines) {
      std::string rest = "- 另有 " + std::to_string(c.skills - c.whole_lines) +
                         " 个已启用技能(说明从略,需要时用 use_skill 取完整指令):";
      for (int i = c.whole_lines; i < c.skills; ++i)
        rest += (i > c.whole_lines ? "、s" : "s") + std::to_string(100 + i);
      EXPECT_EQ(lines.back(), rest);
    }
    const auto skills = pv::scan_skills();
    ASSERT_FALSE(skills.empty());
    EXPECT_EQ(skills.back().description.size(), flood.size() + 6) << "the skill keeps it whole";
    EXPECT_EQ(pv::read_skill_body(skills.back()).value_or(""),
              "the body of s" + std::to_string(99 + c.skills));
  }
}

TEST(SkillPrompt, TheNamesOfTheRestAreCutToo) {
  pvtest::TempHome home;
  const std::string root = pv::skills_dir();
  write_file(root + "/.builtins_v1", "1");
  std::string enabled = "{";
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "skill-with-a-long-name-" + std::to_string(1000 + i);
    make_skill(root + "/" + id, "l");
    enabled += (i > 0 ? ", \"" : "\"") + id + "\": true";
  }
  write_file(root + "/enabled.json", enabled + "}");
  const std::string prompt = pv::enabled_skills_prompt();
  EXPECT_LE(prompt.size(), pv::SKILL_PROMPT_MAX_BYTES);
  EXPECT_GT(prompt.size(), pv::SKILL_PROMPT_MAX_BYTES - 64);
  EXPECT_TRUE(prompt.starts_with("- l(skill-with-a-long-name-1000): \n"));
  EXPECT_TRUE(prompt.ends_with("…")) << prompt.substr(prompt.size() - 100);
  EXPECT_NE(prompt.find(" 个已启用技能(说明从略"), std::string::npos);
}

// The system prompt is built at every model step and lists disabled skills' folders too: a
// manifest of any size costs one bounded read, and nothing while it stays unchanged.
TEST(SkillManifests, ABigManifestIsReadOnlyAsFarAsItsFrontmatterAndOnce) {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  const std::string manifest = pv::skills_dir() + "/big/SKILL.md";
  fs::create_directories(pv::skills_dir() + "/big");
  write_file(manifest, "---\nlabel: 大\ndescription: huge\n---\nstart of the body\n");
  fs::resize_file(manifest, std::uintmax_t{256} << 20);  // sparse: the rest reads as NUL bytes
  const std::string builtin_prompt = read_file(FIXTURES + "/builtin_prompt.txt");

  pvtest::reset_peak_memory();
  const std::uint64_t resting = pvtest::peak_memory_kib();
  std::uint64_t read_before = pvtest::bytes_read_so_far();
  EXPECT_EQ(pv::enabled_skills_prompt(), builtin_prompt);  // big is not enabled
  EXPECT_LT(pvtest::bytes_read_so_far() - read_before, std::uint64_t{2} << 20)
      << "the first step read more than the manifest's head";
  read_before = pvtest::bytes_read_so_far();
  for (int step = 0; step < 5; ++step) EXPECT_EQ(pv::enabled_skills_prompt(), builtin_prompt);
  EXPECT_LT((pvtest::bytes_read_so_far() - read_before) / 5, std::uint64_t{64} << 10)
      << "an unchanged manifest was read again at a later step";

  const auto skills = pv::scan_skills();
  const auto big =
      std::find_if(skills.begin(), skills.end(), [](const pv::Skill& s) { return s.id == "big"; });
  ASSERT_NE(big, skills.end());
  EXPECT_EQ(big->label, "大");
  EXPECT_EQ(big->description, "huge");
  const auto body = pv::read_skill_body(*big);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->substr(0, 18), "start of the body\n");
  EXPECT_LE(body->size(), pv::SKILL_BODY_MAX_BYTES + 200);
  EXPECT_LT(pvtest::peak_memory_kib() - resting, 32u * 1024)
      << "peak memory grew with the manifest's size";
}

TEST(SkillManifests, TheFrontmatterMustCloseWithinTheHeadThatIsRead) {
  // "---\nlabel: x\n" + padding + "\n---" ends exactly at the head's last byte, or one past it.
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "closes on the last byte read" : "closes one byte later");
    pvtest::TempHome home;
    const std::string root = pv::skills_dir();
    write_file(root + "/.builtins_v1", "1");
    fs::create_directories(root + "/edge/below");
    const std::string head = "---\nlabel: x\ndescription: ";
    const std::string closing = "\n---";
    const std::size_t pad =
        pv::SKILL_MANIFEST_HEAD_MAX_BYTES - head.size() - closing.size() + (fits ? 0 : 1);
    write_file(root + "/edge/SKILL.md", head + std::string(pad, 'd') + closing + "\nbody");
    make_skill(root + "/edge/below", "below");
    EXPECT_EQ(ids_of(pv::scan_skills()), std::vector<std::string>{fits ? "edge" : "edge__below"});
  }
}

TEST(SkillManifests, AChangedManifestIsReadAgain) {
  pvtest::TempHome home;
  const std::string root = pv::skills_dir();
  write_file(root + "/.builtins_v1", "1");
  write_file(root + "/enabled.json", "{\"s\": true}");
  const std::string manifest = make_skill(root + "/s", "one") + "/SKILL.md";
  EXPECT_EQ(pv::enabled_skills_prompt(), "- one(s): ");

  // Rewritten in place with another size.
  write_file(manifest, "---\nlabel: three\n---\nb");
  EXPECT_EQ(pv::enabled_skills_prompt(), "- three(s): ");
  // Replaced by another file of the same size.
  write_file(root + "/s/new", "---\nlabel: seven\n---\nb");
  fs::rename(root + "/s/new", manifest);
  EXPECT_EQ(pv::enabled_skills_prompt(), "- seven(s): ");
  // Same file and size, only the time of the change tells.
  write_file(manifest, "---\nlabel: eight\n---\nb");
  const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), later, 0), 0);
  EXPECT_EQ(pv::enabled_skills_prompt(), "- eight(s): ");
  EXPECT_EQ(pv::read_skill_body(pv::scan_skills().at(0)).value_or(""), "b");
  fs::remove(manifest);
  EXPECT_EQ(pv::enabled_skills_prompt(), "");
}

}  // namespace
