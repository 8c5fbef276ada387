// Installation of skills from a Git repository with the real git program. Repository
// addresses under the accepted origin are rewritten by a test-only git configuration to
// local bare repositories; a silent loopback listener stands in for a server that hangs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skills/skill_commands.hpp"
#include "support/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using pvtest::read_file;
using pvtest::write_file;

std::string quote(const std::string& s) {
  return "'" + s + "'";
}

void sh(const std::string& cmd) {
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Entries of the skills folder whose names begin with '.', other than the marker.
std::vector<std::string> hidden_entries() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(pv::skills_dir())) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' && name != ".builtins_v1") out.push_back(name);
  }
  return out;
}

class GitInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    const std::string config = work_ / "gitconfig";
    write_file(config, "[url \"file://" + repos() +
                           "/\"]\n\tinsteadOf = https://github.com/\n"
                           "[user]\n\tname = t\n\temail = t@example.invalid\n"
                           "[init]\n\tdefaultBranch = main\n");
    env_.set("GIT_CONFIG_GLOBAL", config)
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .unset("PIVORA_ORIGIN_GIT")
        .unset("GIT_DIR")
        .unset("GIT_WORK_TREE");
    fs::create_directories(repos());
    pv::install_builtin_skills();
  }

  std::string repos() const { return work_ / "repos"; }

  // A bare repository repos/<owner>/<name>.git holding the given files (path, content).
  void make_repo(const std::string& owner, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string src = work_ / ("src-" + name);
    for (const auto& [path, content] : files) {
      fs::create_directories(fs::path(src + "/" + path).parent_path());
      write_file(src + "/" + path, content);
    }
    sh("git init -q " + quote(src) + " && git -C " + quote(src) + " add -A && git -C " +
       quote(src) + " commit -qm init");
    fs::create_directories(repos() + "/" + owner);
    sh("git clone -q --bare " + quote(src) + " " +
       quote(repos() + "/" + owner + "/" + name + ".git"));
  }

  pvtest::TempHome home_;
  pvtest::TempDir work_;
  pvtest::ScopedEnv env_;
};

TEST_F(GitInstall, TwoSkillsAtDifferentDepthsAreInstalledAndEnabled) {
  make_repo("someone", "toolkit",
            {{"README.md", "tools\n"},
             {"pdf/SKILL.md", "---\nlabel: PDF 工具\ndescription: 读 PDF\n---\npdf body\n"},
             {"group/inner/sheet/SKILL.md", "---\nname: 表格\n---\nsheet body\n"},
             {"a/b/c/d/SKILL.md", "---\nlabel: too deep\n---\nx\n"}});
  ASSERT_TRUE(pv::set_skill_enabled("toolkit__pdf", false).ok());

  const auto r = pv::install_skill_from_git("  https://github.com/someone/toolkit.git ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "已安装 2 个技能:表格、PDF 工具");

  const std::string dest = pv::skills_dir() + "/toolkit";
  EXPECT_TRUE(fs::is_directory(dest + "/.git"));
  EXPECT_EQ(read_file(dest + "/pdf/SKILL.md"),
            "---\nlabel: PDF 工具\ndescription: 读 PDF\n---\npdf body\n");
  EXPECT_TRUE(hidden_entries().empty());
  const auto map = pv::load_enabled_skills();
  EXPECT_TRUE(pv::skill_enabled(map, "toolkit__pdf"));
  EXPECT_TRUE(pv::skill_enabled(map, "toolkit__group__inner__sheet"));
  EXPECT_TRUE(pv::skill_enabled(map, "research"));
  EXPECT_EQ(pv::find_skill("PDF 工具").value_or(""), "pdf body\n");

  // The same name again is refused and the installed clone stays.
  const auto again = pv::install_skill_from_git("https://github.com/other/toolkit");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "「toolkit」已存在,先删除再重装");
  EXPECT_TRUE(fs::is_directory(dest + "/.git"));
}

TEST_F(GitInstall, ManifestAtTheRootMakesTheCloneOneSkill) {
  make_repo("o", "single",
            {{"SKILL.md", "---\nlabel: 单个\n---\nall\n"},
             {"sub/SKILL.md", "---\nlabel: ignored\n---\nx\n"}});
  const auto r = pv::install_skill_from_git("https://github.com/o/single");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "已安装 1 个技能:单个");
  EXPECT_TRUE(pv::skill_enabled(pv::load_enabled_skills(), "single"));
}

TEST_F(GitInstall, SkillsWithoutLabelsAndOnlyTheClonesSkillsCount) {
  make_repo("o", "res",
            {{"one/SKILL.md", "---\n---\n1\n"}, {"two/SKILL.md", "---\nname:\n---\n2\n"}});
  ASSERT_TRUE(pv::set_skill_enabled("research", false).ok());
  const auto r = pv::install_skill_from_git("https://github.com/o/res/");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "已安装 2 个技能:(未命名)、(未命名)");
  EXPECT_FALSE(pv::skill_enabled(pv::load_enabled_skills(), "research"));
}

// Skills whose flags cannot be written are not installed: the answer says why, the clone goes
// and the unreadable enabled.json stays as it was.
TEST_F(GitInstall, AnInstallWhoseFlagsCannotBeWrittenFailsAndLeavesNothing) {
  make_repo("o", "flags", {{"SKILL.md", "---\nlabel: 开关\n---\nx\n"}});
  const std::string path = pv::skills_dir() + "/enabled.json";
  const std::string broken = "{\"research\": false, \"pdf\": true}\n}";
  write_file(path, broken);
  const auto r = pv::install_skill_from_git("https://github.com/o/flags");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("读不到 " + path + ": ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(pv::skills_dir() + "/flags"));
  EXPECT_TRUE(hidden_entries().empty());
  EXPECT_EQ(read_file(path), broken);
}

TEST_F(GitInstall, RepositoryWithoutManifestIsRemovedAgain) {
  pvtest::TempDir outside;
  write_file(outside / "SKILL.md", "---\nlabel: host file\n---\nsecret\n");
  make_repo("o", "empty", {{"README.md", "---\nlabel: x\n---\n"}, {"docs/skill.md", "---\n---\n"}});
  make_repo("o", "linked", {{"README.md", "x\n"}});
  // A repository whose only SKILL.md is a link to a file of the machine.
  const std::string src = work_ / "src-linked";
  sh("ln -s " + quote(outside / "SKILL.md") + " " + quote(src + "/SKILL.md") + " && git -C " +
     quote(src) + " add -A && git -C " + quote(src) + " commit -qm link && git -C " + quote(src) +
     " push -q " + quote(repos() + "/o/linked.git") + " HEAD:main");

  for (const char* name : {"empty", "linked"}) {
    const auto r = pv::install_skill_from_git(std::string("https://github.com/o/") + name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "这个仓库里没找到 SKILL.md(技能需含 frontmatter 的 SKILL.md)");
    EXPECT_FALSE(pvtest::exists(pv::skills_dir() + "/" + name));
  }
  EXPECT_TRUE(hidden_entries().empty());
  EXPECT_EQ(read_file(outside / "SKILL.md"), "---\nlabel: host file\n---\nsecret\n");
  EXPECT_EQ(pv::scan_skills().size(), 9u);
}

TEST_F(GitInstall, MissingRepositoryReportsGitsErrorAndLeavesNothing) {
  const auto r = pv::install_skill_from_git("https://github.com/o/absent");
  ASSERT_FALSE(r.ok());
  const std::string prefix = "克隆失败: ";
  ASSERT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
  EXPECT_NE(r.error().find("fatal"), std::string::npos) << r.error();
  EXPECT_NE(r.error().back(), '\n');
  EXPECT_FALSE(pvtest::exists(pv::skills_dir() + "/absent"));
  EXPECT_TRUE(hidden_entries().empty());
}

TEST_F(GitInstall, CloneFromAServerThatNeverAnswersTimesOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes the handshakes; nothing ever reads or answers.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  env_.set("PIVORA_ORIGIN_GIT", origin);

  const auto start = std::chrono::steady_clock::now();
  const auto r = pv::install_skill_from_git(origin + "/o/slow", std::chrono::seconds(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().substr(0, std::string("克隆失败: ").size()), "克隆失败: ") << r.error();
  // Without the limit git waits on the silent server for good.
  EXPECT_LT(elapsed, pvtest::scaled(std::chrono::seconds(20)));
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_FALSE(pvtest::exists(pv::skills_dir() + "/slow"));
  EXPECT_TRUE(hidden_entries().empty());
}

// A stand-in git on PATH: records its arguments and environment and acts as told.
class FakeGitInstall : public GitInstall {
 protected:
  void SetUp() override {
    GitInstall::SetUp();
    if (IsSkipped()) return;
    const std::string bin = work_ / "bin";
    fs::create_directories(bin);
    write_file(
        bin + "/git",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > \"$FAKE_GIT_LOG\"\n"
        "printf 'prompt=%s\\n' \"$GIT_TERMINAL_PROMPT\" >> \"$FAKE_GIT_LOG\"\n"
        "for last; do :; done\n"
        "case \"$FAKE_GIT_MODE\" in\n"
        "  ok) mkdir -p \"$last/s\" && printf -- '---\\nlabel: S\\n---\\n' > \"$last/s/SKILL.md\" "
        ";;\n"
        "  race) mkdir -p \"$FAKE_GIT_OTHER\" && echo theirs > \"$FAKE_GIT_OTHER/keep\"\n"
        "        echo 'fatal: boom' >&2; exit \"$FAKE_GIT_EXIT\" ;;\n"
        "  noisy) touch \"$last/partial\"; printf '%s' \"$FAKE_GIT_STDERR\" >&2; exit 128 ;;\n"
        "esac\n");
    fs::permissions(bin + "/git", fs::perms::owner_all);
    system_.emplace(std::vector<std::string>{bin});
    env_.set("FAKE_GIT_LOG", work_ / "git.log");
  }

  std::optional<pvtest::ScopedSystemFolders> system_;
};

TEST_F(FakeGitInstall, ArgumentsEnvironmentAndStagingFolder) {
  env_.set("FAKE_GIT_MODE", "ok").set("GIT_TERMINAL_PROMPT", "1");
  const auto r = pv::install_skill_from_git(" https://github.com/o/pack.git\t");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "已安装 1 个技能:S");
  const std::string log = read_file(work_ / "git.log");
  const std::string head =
      "clone\n--depth\n1\nhttps://github.com/o/pack.git\n" + pv::skills_dir() + "/.";
  ASSERT_EQ(log.substr(0, head.size()), head) << log;
  EXPECT_NE(log.find("\nprompt=0\n"), std::string::npos) << log;
  EXPECT_TRUE(pvtest::exists(pv::skills_dir() + "/pack/s/SKILL.md"));
  EXPECT_TRUE(hidden_entries().empty());
}

TEST_F(FakeGitInstall, AFolderThatAppearsDuringTheCloneIsNeverDeletedOrReplaced) {
  const std::string other = pv::skills_dir() + "/pack";
  env_.set("FAKE_GIT_MODE", "race").set("FAKE_GIT_OTHER", other);
  for (const char* exit_code : {"1", "0"}) {
    SCOPED_TRACE(exit_code);
    fs::remove_all(other);
    env_.set("FAKE_GIT_EXIT", exit_code);
    const auto r = pv::install_skill_from_git("https://github.com/o/pack");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string(exit_code) == "1" ? "克隆失败: fatal: boom"
                                                       : "「pack」已存在,先删除再重装");
    EXPECT_EQ(read_file(other + "/keep"), "theirs\n");
    EXPECT_TRUE(hidden_entries().empty());
  }
}

TEST_F(FakeGitInstall, LongErrorOutputIsTrimmedAndCutByCharacters) {
  std::string noise = " \n";
  for (int i = 0; i < 400; ++i) noise += "错";
  noise += std::string(100, 'z') + "\n\n";
  env_.set("FAKE_GIT_MODE", "noisy").set("FAKE_GIT_STDERR", noise);
  const auto r = pv::install_skill_from_git("https://github.com/o/pack");
  ASSERT_FALSE(r.ok());
  std::string head;
  for (int i = 0; i < 200; ++i) head += "错";
  EXPECT_EQ(r.error(), "克隆失败: " + head + "\n…[输出过长,中间已截断]…\n" + std::string(100, 'z'));
  EXPECT_FALSE(pvtest::exists(pv::skills_dir() + "/pack"));
  EXPECT_TRUE(hidden_entries().empty());
}

TEST_F(FakeGitInstall, GitThatCannotBeStarted) {
  system_.emplace(std::vector<std::string>{work_ / "nowhere"});
  const auto r = pv::install_skill_from_git("https://github.com/o/pack");
  ASSERT_FALSE(r.ok());
  const std::string prefix = "git 不可用: ";
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
  EXPECT_GT(r.error().size(), prefix.size());
  EXPECT_FALSE(pvtest::exists(pv::skills_dir() + "/pack"));
  EXPECT_TRUE(hidden_entries().empty());
}

}  // namespace
