/*
 * Runs find_files and search_text over a temporary home folder and checks their exact text. A
 * successful answer is a count line followed by one path, or one "path:line: text" hit, per line;
 * otherwise it is a sentence naming the folder and the query. The Search fixture writes files
 * under home/proj and passes dir as "proj", which the expected paths show is resolved under the
 * home folder. The cases cover Unicode case folding, skipped names, depth and size limits, binary
 * probing, result caps, special files, links, and hiding the data folder's key and token files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/testkit.hpp"
#include "tool_impls/search_tools.hpp"

using namespace pv;
namespace fs = std::filesystem;

namespace {

// Drops the count line and returns the rest, so tests can compare hits without depending on the
// count wording.
std::vector<std::string> lines_after_header(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the count line
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::set<std::string> as_set(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

class Search : public ::testing::Test {
 protected:
  pvtest::TempHome home;
  // Members initialize in declaration order, and this one reads home, so it must come after it.
  std::string root = home.home() + "/proj";
  std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }
  void put(std::string_view rel, std::string_view content) {
    const std::string p = at(rel);
    // Missing parent folders are created first, so a nested relative path can be written in one
    // call.
    fs::create_directories(fs::path(p).parent_path());
    pvtest::write_file(p, content);
  }
  Result<std::string> find(const std::string& q) {
    return find_files({{"query", q}, {"dir", "proj"}});
  }
  Result<std::string> grep(const std::string& q) {
    return search_text({{"query", q}, {"dir", "proj"}});
  }
};

}  // namespace

// The REPORTS folder matches by name and is also entered, which is why four entries are expected
// from three files and one folder.
TEST_F(Search, FindFilesComparesNamesInLowerCaseAndEntersMatchingFolders) {
  put("report.pdf", "");
  put("docs/Q1-Report.docx", "");
  put("REPORTS/inner/old-report.txt", "");
  put("other.txt", "");
  const auto r = find("REPORT");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->substr(0, r->find('\n')), "找到 4 个:");
  EXPECT_EQ(as_set(lines_after_header(*r)),
            (std::set<std::string>{at("report.pdf"), at("docs/Q1-Report.docx"), at("REPORTS"),
                                   at("REPORTS/inner/old-report.txt")}));
  // Full Unicode lower case on both sides.
  put("\u212Aelvin.txt", "");
  put("\u0130stanbul.txt", "");
  // The Kelvin sign lowers to ASCII k, so "KELVIN" lowered matches. İ lowers to i plus U+0307,
  // which the next query must contain.
  EXPECT_EQ(*find("KELVIN"), "找到 1 个:\n" + at("\u212Aelvin.txt"));
  EXPECT_EQ(*find("i\u0307stan"), "找到 1 个:\n" + at("\u0130stanbul.txt"));
}

TEST_F(Search, NothingFoundNamesTheFolderAndTheQueryAsGiven) {
  put("a.txt", "text");
  EXPECT_EQ(*find("Zzz"), "在 " + root + " 下没找到名字含「Zzz」的文件");
  EXPECT_EQ(*grep("Zzz"), "在 " + root + " 下没搜到「Zzz」");
  // A folder that does not exist is reported as nothing found, not as an error.
  EXPECT_EQ(*find_files({{"query", "a"}, {"dir", "missing"}}),
            "在 " + home.home() + "/missing 下没找到名字含「a」的文件");
  EXPECT_FALSE(find_files({{"dir", "proj"}}).ok());
  // A query that is not a string counts as missing.
  EXPECT_EQ(find_files({{"query", 1}}).error(), "缺 query");
  EXPECT_EQ(search_text(Json::object()).error(), "缺 query");
}

TEST_F(Search, SkippedFoldersAreNeitherMatchedNorEntered) {
  struct Case {
    const char* folder;
    bool found_by_name, searched;
  };
  // dist is skipped only by the content search: find_files still enters it and lists the nested
  // file. target is skipped while Target is kept, because names compare exactly.
  const Case cases[] = {
      {".git", false, false},    {"node_modules", false, false}, {"target", false, false},
      {"Library", false, false}, {"dist", true, false},          {".hidden", false, false},
      {"plain", true, true},     {"Target", true, true},  // the names are exact
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.folder) + "/sub/needle-file.txt";
    put(name, "the needle line\n");
    put(std::string(c.folder) + "/needle-top.txt", "needle at the top\n");
  }
  const auto names = as_set(lines_after_header(*find("needle")));
  const auto hits = lines_after_header(*grep("needle"));
  for (const auto& c : cases) {
    const std::string file = at(std::string(c.folder) + "/sub/needle-file.txt");
    EXPECT_EQ(names.count(file), c.found_by_name ? 1u : 0u) << c.folder;
    const bool searched = std::any_of(hits.begin(), hits.end(), [&](const std::string& h) {
      // rfind with position 0 acts as a starts-with test on the "path:1: " prefix.
      return h.rfind(file + ":1: ", 0) == 0;
    });
    EXPECT_EQ(searched, c.searched) << c.folder;
  }
  // A skipped name is skipped for files too.
  put("files/dist", "needle\n");
  put("files/.env", "needle\n");
  put("files/kept", "needle\n");
  const auto all = lines_after_header(*grep("needle"));
  for (const auto& h : all)
    EXPECT_TRUE(h.rfind(at("files/dist:"), 0) != 0 && h.rfind(at("files/.env:"), 0) != 0) << h;
  EXPECT_TRUE(std::count(all.begin(), all.end(), at("files/kept") + ":1: needle") == 1);
}

TEST_F(Search, DepthLimitsOfNamesAndContents) {
  // proj/l1/l2/.../l8: folder lK is level K; each holds a file naming its level.
  std::string rel;
  // Level 0 is proj itself, and level K holds the file deep-K.txt.
  for (int level = 0; level <= 8; ++level) {
    if (level > 0) rel += "l" + std::to_string(level) + "/";
    put(rel + "deep-" + std::to_string(level) + ".txt", "deepline " + std::to_string(level) + "\n");
  }
  std::set<int> name_levels, content_levels;
  for (const auto& p : lines_after_header(*find("deep-"))) {
    const auto dash = p.rfind('-');
    name_levels.insert(std::stoi(p.substr(dash + 1)));
  }
  for (const auto& h : lines_after_header(*grep("DEEPLINE")))
    content_levels.insert(std::stoi(h.substr(h.rfind(' ') + 1)));
  // Names are found down to level 6 but contents only down to level 5, so the content search stops
  // one level sooner.
  EXPECT_EQ(name_levels, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(content_levels, (std::set<int>{0, 1, 2, 3, 4, 5}));
  // A level-7 folder is still listed by name, just not opened.
  EXPECT_NE(find("l7")->find(at("l1/l2/l3/l4/l5/l6/l7")), std::string::npos);
  // l8 lies inside the unopened l7, so the answer is the not-found sentence.
  EXPECT_EQ(find("l8")->rfind("在 ", 0), 0u);
}

TEST_F(Search, BinaryProbeLooksAtTheFirstThousandBytesOnly) {
  std::string at999(2000, 'a'), at1000(2000, 'a');
  at999[999] = '\0';
  at1000[1000] = '\0';
  at999 += "\nprobe-hit\n";
  at1000 += "\nprobe-hit\n";
  put("z999.txt", at999);
  put("z1000.txt", at1000);
  EXPECT_EQ(*grep("probe-hit"), "命中 1 处:\n" + at("z1000.txt") + ":2: probe-hit");
}

TEST_F(Search, FilesOverTwoMillionBytesAreSkipped) {
  // The replace keeps the lengths, so exact is 2,000,000 bytes and is searched, while over is one
  // byte more and is skipped.
  std::string exact(2'000'000, 'x'), over(2'000'001, 'x');
  exact.replace(0, 9, "sizemark\n");
  over.replace(0, 9, "sizemark\n");
  put("exact.txt", exact);
  put("over.txt", over);
  // A link to a big file: what the link leads to is what is read, so it is skipped too.
  fs::create_symlink(at("over.txt"), at("link-to-over.txt"));
  EXPECT_EQ(*grep("SIZEMARK"), "命中 1 处:\n" + at("exact.txt") + ":1: sizemark");
}

TEST_F(Search, HitsStopAtEightyAndShowTrimmedLinesOfAtMost160Characters) {
  std::string many;
  for (int i = 1; i <= 100; ++i) many += "hit " + std::to_string(i) + "\n";
  put("many.txt", many);
  put("more.txt", "hit in another file\n");
  // 101 lines match across the two files, but only 80 are reported.
  const auto r = grep("HIT");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->substr(0, r->find('\n')), "命中 80 处:");
  const auto hits = lines_after_header(*r);
  ASSERT_EQ(hits.size(), 80u);
  // Folder order is not fixed, so these checks run only when many.txt was read first.
  if (hits[0].rfind(at("many.txt"), 0) == 0) {
    EXPECT_EQ(hits[0], at("many.txt") + ":1: hit 1");
    EXPECT_EQ(hits[79], at("many.txt") + ":80: hit 80");
  }

  // Clearing the folder leaves only long.txt for the greps below.
  fs::remove_all(root);
  const std::string body(200, 'x');
  // The line has 2 + 158 + 2 = 162 characters but many more bytes. Cutting at 160 characters drops
  // the final 尾巴.
  const std::string cjk = "中文" + std::string(158, 'y') + "尾巴";  // 162 characters
  // The leading tab and spaces, the ideographic space and the trailing spaces are trimmed before
  // the cut. The 200 x's are then cut to 160.
  put("long.txt", "\t  " + body + "  \nshort\r\n\u3000 " + cjk + "\n");
  EXPECT_EQ(*grep("x"), "命中 1 处:\n" + at("long.txt") + ":1: " + std::string(160, 'x'));
  EXPECT_EQ(*grep("中文"), "命中 1 处:\n" + at("long.txt") + ":3: 中文" + std::string(158, 'y'));
  EXPECT_EQ(*grep("short"), "命中 1 处:\n" + at("long.txt") + ":2: short");
}

TEST_F(Search, LineBreaksAndUnicodeCaseInContents) {
  put("t.txt",
      "first\r\n"
      "ab\rcd\n"
      "\u212A is kelvin\n"
      "\u0130stanbul\n"
      "ΟΔΟΣ\n"
      "ＦＵＬＬ\n"
      "bad \xFF byte\n"
      "last without newline");
  struct Case {
    std::string query, expected;  // expected hit lines without the path
  };
  const Case cases[] = {
      {"FIRST", ":1: first"},
      {"b\rc", ":2: ab\rcd"},
      {"first\r", ""},  // the \r before \n belongs to no line
      {"K IS", ":3: \u212A is kelvin"},
      {"i\u0307stanbul", ":4: \u0130stanbul"},
      {"οδος", ":5: ΟΔΟΣ"},  // final sigma
      {"ｆｕｌｌ", ":6: ＦＵＬＬ"},
      {"\uFFFD", ":7: bad \uFFFD byte"},
      {"newline", ":8: last without newline"},
  };
  for (const auto& c : cases) {
    const auto r = grep(c.query);
    if (c.expected.empty())
      EXPECT_EQ(*r, "在 " + root + " 下没搜到「" + c.query + "」") << c.query;
    else
      EXPECT_EQ(*r, "命中 1 处:\n" + at("t.txt") + c.expected) << c.query;
  }
}

TEST_F(Search, TheKeyFileOfTheDataFolderIsNeverShown) {
  pvtest::write_file(home.data() + "/config.json", "{\"api_key\":\"sk-secret-123\"}\n");
  pvtest::write_file(home.data() + "/notes.txt", "sk-secret-123 is in notes\n");
  fs::create_directories(root);
  fs::create_symlink(home.data() + "/config.json", at("config-link.json"));
  // The hard link has another name in another folder, so its path alone cannot set it apart from
  // an ordinary file, yet no hit is expected from proj.
  ASSERT_EQ(::link((home.data() + "/config.json").c_str(), at("hard.json").c_str()), 0);
  EXPECT_EQ(*search_text({{"query", "sk-secret"}, {"dir", home.data()}}),
            "命中 1 处:\n" + home.data() + "/notes.txt:1: sk-secret-123 is in notes");
  EXPECT_EQ(grep("sk-secret")->rfind("在 ", 0), 0u) << "links to the key file are not read";
}

TEST_F(Search, SpecialFilesDoNotBlockTheSearch) {
  put("ok.txt", "special-ok\n");
  // A FIFO, a link to it, a link to /dev/zero and a dangling link are each files whose reading
  // could block or never end. The search must still finish and report ok.txt.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink(at("fifo"), at("fifo-link"));
  fs::create_symlink("/dev/zero", at("zero-link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  EXPECT_EQ(*grep("special"), "命中 1 处:\n" + at("ok.txt") + ":1: special-ok");
}

TEST_F(Search, LinksToFoldersAreNotFollowed) {
  put("real/inside-mark.txt", "linkmark\n");
  // alias would give a second path into real, but only the real path is expected.
  fs::create_symlink(at("real"), at("alias"));
  EXPECT_EQ(as_set(lines_after_header(*find("mark"))),
            (std::set<std::string>{at("real/inside-mark.txt")}));
  EXPECT_EQ(*grep("linkmark"), "命中 1 处:\n" + at("real/inside-mark.txt") + ":1: linkmark");
}

TEST_F(Search, FindStopsAtFiftyAndEmptyQueryMatchesEverything) {
  // All 60 names match "N" once lowered, but find stops at 50. The empty query matches every
  // one-line file, giving 60 hits.
  for (int i = 0; i < 60; ++i) put("n" + std::to_string(i), "line\n");
  const auto r = find("N");
  EXPECT_EQ(r->substr(0, r->find('\n')), "找到 50 个:");
  EXPECT_EQ(lines_after_header(*r).size(), 50u);
  EXPECT_EQ(grep("")->substr(0, grep("")->find('\n')), "命中 60 处:");
}

TEST_F(Search, TheKeyAndTokenFilesAndTheirCopiesAreNeverShown) {
  for (const char* name : {"config.json", "mcp.json", "config.json~", "#mcp.json#", "mcp.json.bak"})
    pvtest::write_file(home.data() + "/" + name, std::string(name) + ": needle-SECRET\n");
  pvtest::write_file(home.data() + "/memory.md", "needle in memory\n");
  fs::create_directories(root);
  // Through data-link, the data folder is also reachable as "~/data-link". Memory.md is shown on
  // both paths, while the key files, their backup copies and the links to them from proj are never
  // read.
  fs::create_symlink(home.data(), home.home() + "/data-link");
  fs::create_symlink(home.data() + "/mcp.json", at("tokens.json"));
  fs::create_symlink(home.data() + "/config.json~", at("backup"));
  const std::string memory_hit = ":1: needle in memory";
  struct Case {
    std::string dir;
    std::string expected;
  };
  const Case cases[] = {
      {home.data(), "命中 1 处:\n" + home.data() + "/memory.md" + memory_hit},
      {"~/data-link", "命中 1 处:\n" + home.home() + "/data-link/memory.md" + memory_hit},
      {"proj", "在 " + root + " 下没搜到「needle」"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(*search_text({{"query", "needle"}, {"dir", c.dir}}), c.expected) << c.dir;
}
