#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "support/small_disk.hpp"
#include "support/testkit.hpp"
#include "tool_impls/file_support.hpp"
#include "tool_impls/file_tools.hpp"
#include "tool_impls/own_data.hpp"
#include "tool_impls/search_tools.hpp"

using namespace pv;
namespace fs = std::filesystem;

namespace {

// "OK " or "FAIL " followed by the tool's text, so one comparison checks both.
std::string outcome(const Result<std::string>& r) {
  return r.ok() ? "OK " + r.value() : "FAIL " + r.error();
}

void make_sparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Runs f on a thread and gives its result, or nothing when it has not finished in time (the
// thread is then left behind: the fault under test is a hang, so the limit can be generous).
template <class F>
std::optional<std::string> within_seconds(int seconds, F f) {
  auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(f));
  auto fut = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (fut.wait_for(pvtest::scaled(std::chrono::seconds(seconds))) != std::future_status::ready)
    return std::nullopt;
  return fut.get();
}

class FileTools : public ::testing::Test {
 protected:
  pvtest::TempHome home;
  std::string at(std::string_view rel) const { return home.home() + "/" + std::string(rel); }
};

}  // namespace

TEST_F(FileTools, ReadFileSizeLimitCountsBytesAndKeepsExactlyTheLimit) {
  make_sparse(at("exact.bin"), 5'000'000);
  make_sparse(at("over.bin"), 5'000'001);
  const auto exact = read_file({{"path", "exact.bin"}});
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->rfind(at("exact.bin") + " (共 1 行,显示 1-1):\n    1\t", 0), 0u);
  EXPECT_NE(exact->find("…[输出过长,中间已截断]…"), std::string::npos);
  EXPECT_EQ(outcome(read_file({{"path", "over.bin"}})),
            "FAIL " + at("over.bin") + " 太大(5000001 字节),换 run_shell 用 head/tail 看");
}

TEST_F(FileTools, ReadFileNumbersLinesAndShowsTheAskedRange) {
  struct Case {
    const char* name;
    std::string content;
    Json extra;
    std::string expected;  // after "<path> "
  };
  const Case cases[] = {
      {"final newline adds no line", "a\nb\n", Json::object(),
       "(共 2 行,显示 1-2):\n    1\ta\n    2\tb"},
      {"crlf loses the cr", "a\r\nb\r\n", Json::object(),
       "(共 2 行,显示 1-2):\n    1\ta\n    2\tb"},
      {"lone cr stays", "a\rb", Json::object(), "(共 1 行,显示 1-1):\n    1\ta\rb"},
      {"last line without newline", "x\n\ny", Json::object(),
       "(共 3 行,显示 1-3):\n    1\tx\n    2\t\n    3\ty"},
      {"empty file", "", Json::object(), "(共 0 行,显示 1-0):\n"},
      {"offset and limit",
       "a\nb\nc\nd",
       {{"offset", 1}, {"limit", 2}},
       "(共 4 行,显示 2-3):\n    2\tb\n    3\tc"},
      {"offset beyond the end", "a\nb", {{"offset", 5}}, "(共 2 行,显示 6-2):\n"},
      {"limit zero", "a\nb", {{"limit", 0}}, "(共 2 行,显示 1-0):\n"},
      {"negative and fractional numbers are absent",
       "a\nb",
       {{"offset", -1}, {"limit", 1.5}},
       "(共 2 行,显示 1-2):\n    1\ta\n    2\tb"},
      {"numbers as text are absent",
       "a\nb",
       {{"offset", "1"}},
       "(共 2 行,显示 1-2):\n    1\ta\n    2\tb"},
      {"invalid bytes become U+FFFD",
       "a\xFF"
       "b",
       Json::object(), "(共 1 行,显示 1-1):\n    1\ta\uFFFDb"},
  };
  for (const auto& c : cases) {
    pvtest::write_file(at("f.txt"), c.content);
    Json args = c.extra;
    args["path"] = "f.txt";
    EXPECT_EQ(outcome(read_file(args)), "OK " + at("f.txt") + " " + c.expected) << c.name;
  }
}

TEST_F(FileTools, ReadFileLineNumbersWiderThanTheirFieldAreNotCut) {
  std::string content;
  for (int i = 0; i < 100000; ++i) content += "x\n";
  pvtest::write_file(at("long.txt"), content);
  EXPECT_EQ(outcome(read_file({{"path", "long.txt"}, {"offset", 99998}})),
            "OK " + at("long.txt") + " (共 100000 行,显示 99999-100000):\n99999\tx\n100000\tx");
}

TEST_F(FileTools, ReadFileFailuresNameThePathAndReason) {
  fs::create_directory(at("folder"));
  EXPECT_EQ(outcome(read_file({{"path", "missing.txt"}})),
            "FAIL 读不到 " + at("missing.txt") + ": No such file or directory (os error 2)");
  EXPECT_EQ(outcome(read_file({{"path", "folder"}})), "FAIL 读取失败: 不是普通文件");
  EXPECT_EQ(outcome(read_file(Json::object())), "FAIL 缺 path");
  EXPECT_EQ(outcome(read_file({{"path", 7}})), "FAIL 缺 path");
  EXPECT_EQ(outcome(read_file(Json::array())), "FAIL 缺 path");
}

TEST_F(FileTools, ReadFileOfDevicesAndFifosReturnsPromptly) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  // A link to the FIFO: the type is checked on what the path leads to.
  fs::create_symlink(at("pipe"), at("pipe-link"));
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "FAIL 读取失败: 不是普通文件"},
      {at("pipe"), "FAIL 读取失败: 不是普通文件"},
      {at("pipe-link"), "FAIL 读取失败: 不是普通文件"},
  };
  for (const auto& [path, expected] : cases) {
    const auto got = within_seconds(30, [p = path] { return outcome(read_file({{"path", p}})); });
    ASSERT_TRUE(got.has_value()) << path << " blocked the tool";
    EXPECT_EQ(*got, expected) << path;
  }
  const auto edit = within_seconds(30, [&] {
    return outcome(edit_file({{"path", "pipe"}, {"old", "a"}, {"new", "b"}}));
  });
  ASSERT_TRUE(edit.has_value()) << "edit_file blocked on a FIFO";
  EXPECT_EQ(*edit, "FAIL 读不到 " + at("pipe") + ": 不是普通文件");
}

TEST_F(FileTools, BoundedReadStopsOneByteAfterTheLimitWhateverTheRecordedSize) {
  // /proc files record size 0 and /dev/zero never ends: neither may be read past the limit.
  tool_io::ReadBuffer buf;
  const auto status = tool_io::read_regular_file("/proc/self/status", 1 << 20, buf, OwnData());
  ASSERT_EQ(status.kind, tool_io::FileRead::Kind::Ok);
  EXPECT_NE(buf.view().find("Name:"), std::string_view::npos);
  const auto small = tool_io::read_regular_file("/proc/self/status", 10, buf, OwnData());
  EXPECT_EQ(small.kind, tool_io::FileRead::Kind::TooLarge);
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(tool_io::read_regular_file("/dev/zero", 10, buf, OwnData()).kind,
            tool_io::FileRead::Kind::NotRegular);
}

TEST_F(FileTools, WriteFileCreatesParentsAndCountsUtf8Bytes) {
  EXPECT_EQ(outcome(write_file({{"path", "a/b/c.txt"}, {"content", "中文\n"}})),
            "OK 已写入 " + at("a/b/c.txt") + " (7 字节)");
  EXPECT_EQ(pvtest::read_file(at("a/b/c.txt")), "中文\n");
  EXPECT_EQ(outcome(write_file({{"path", "a/b/c.txt"}, {"content", ""}})),
            "OK 已写入 " + at("a/b/c.txt") + " (0 字节)");
  EXPECT_EQ(pvtest::read_file(at("a/b/c.txt")), "");
}

TEST_F(FileTools, WriteFileWritesThroughALinkAndKeepsTheFileMode) {
  pvtest::write_file(at("real.sh"), "old");
  ::chmod(at("real.sh").c_str(), 0750);
  fs::create_symlink(at("real.sh"), at("link.sh"));
  ASSERT_TRUE(write_file({{"path", "link.sh"}, {"content", "new"}}).ok());
  EXPECT_TRUE(fs::is_symlink(at("link.sh")));
  EXPECT_EQ(pvtest::read_file(at("real.sh")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(at("real.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(FileTools, WriteFileFailuresAndMissingArguments) {
  pvtest::write_file(at("plain"), "x");
  EXPECT_EQ(outcome(write_file({{"path", "plain/inner.txt"}, {"content", "y"}})),
            "FAIL 写入失败: Not a directory (os error 20)");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  const auto fifo = within_seconds(30, [&] {
    return outcome(write_file({{"path", "pipe"}, {"content", "y"}}));
  });
  ASSERT_TRUE(fifo.has_value()) << "write_file blocked on a FIFO without a reader";
  EXPECT_EQ(*fifo, "FAIL 写入失败: No such device or address (os error 6)");
  EXPECT_EQ(outcome(write_file({{"content", "y"}})), "FAIL 缺 path");
  EXPECT_EQ(outcome(write_file({{"path", "new.txt"}})), "FAIL 缺 content");
  EXPECT_FALSE(pvtest::exists(at("new.txt"))) << "nothing written without all arguments";
  EXPECT_EQ(write_error_text(ENOSPC), "写入失败: No space left on device (os error 28)");
}

namespace {

// Numbered lines of about `size` bytes, so an edit can find one of them.
std::string numbered_text(std::size_t size) {
  std::string out;
  char line[32];
  for (int i = 0; out.size() < size; ++i) {
    std::snprintf(line, sizeof line, "line %06d of the file\n", i);
    out += line;
  }
  out.resize(size);
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// On a disk too full for the new content the old one stays, byte for byte, and no temporary
// file is left; content that fits replaces it.
TEST(FileToolsOnAFullDisk, AFailedWriteKeepsTheOldContent) {
  struct Case {
    const char* name;
    std::size_t filler;  // bytes of another file on the disk
    std::size_t old_size;
    bool hard_linked;  // the file has a second name on the disk
    bool edit;         // edit_file grows one line by new_size; else write_file new_size
    std::size_t new_size;
    bool fits;
  };
  const Case cases[] = {
      {"write_file", 500'000, 315'000, false, false, 600'000, false},
      {"edit_file", 300'000, 660'000, false, true, 100'000, false},
      {"hard-linked, write_file", 200'000, 500'000, true, false, 900'000, false},
      {"hard-linked, edit_file", 200'000, 500'000, true, true, 400'000, false},
      {"write_file that fits", 500'000, 315'000, false, false, 100'000, true},
      {"hard-linked write that fits in place", 200'000, 500'000, true, false, 700'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pvtest::TempHome home;
    pvtest::SmallDisk disk(1 << 20);
    if (!disk.why_missing().empty()) GTEST_SKIP() << disk.why_missing();
    const std::string file = disk / "notes.txt";
    const std::string old_text = numbered_text(c.old_size);
    pvtest::write_file(disk / "filler", std::string(c.filler, 'f'));
    pvtest::write_file(file, old_text);
    if (c.hard_linked) {
      ASSERT_EQ(::link(file.c_str(), (disk / "other-name").c_str()), 0);
    }
    const auto names_before = names_in(disk.path());

    std::string expected;
    Result<std::string> r = fail("");
    if (c.edit) {
      const std::string old_line = "line 000100 of the file\n";
      const std::string new_line = std::string(c.new_size, 'n') + "\n";
      r = edit_file({{"path", file}, {"old", old_line}, {"new", new_line}});
      expected = old_text;
      expected.replace(expected.find(old_line), old_line.size(), new_line);
    } else {
      expected = std::string(c.new_size, 'w');
      r = write_file({{"path", file}, {"content", expected}});
    }
    if (c.fits) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(pvtest::read_file(file) == expected) << "new content in place";
    } else {
      EXPECT_EQ(outcome(r), "FAIL 写入失败: No space left on device (os error 28)");
      EXPECT_TRUE(pvtest::read_file(file) == old_text) << "old content kept byte for byte";
    }
    if (c.hard_linked) {
      EXPECT_TRUE(pvtest::read_file(disk / "other-name") == pvtest::read_file(file))
          << "both names still show one file";
    }
    EXPECT_EQ(names_in(disk.path()), names_before) << "no temporary file left";
  }
}

// The file that a write replaces keeps what the user set on it: its mode, its owner, the links
// that lead to it and its other names.
TEST_F(FileTools, WriteKeepsModeOwnerLinksAndOtherNames) {
  const bool root = ::geteuid() == 0;
  const auto make = [&](const std::string& rel) {
    pvtest::write_file(at(rel), "old");
    // The owner first: a change of owner clears the set-user-ID bit.
    if (root) {
      ASSERT_EQ(::chown(at(rel).c_str(), 4321, 8765), 0);
    }
    ASSERT_EQ(::chmod(at(rel).c_str(), 04751), 0);
  };
  fs::create_directories(at("dir/sub"));
  make("dir/sub/real.sh");
  fs::create_symlink("sub/real.sh", at("dir/rel-link"));  // relative to the link's folder
  fs::create_symlink(at("dir/rel-link"), at("chain"));    // a link to a link
  make("pair");
  ASSERT_EQ(::link(at("pair").c_str(), at("pair-2").c_str()), 0);

  struct Case {
    const char* path;    // what the tool is given
    const char* file;    // the file it must change
    const char* second;  // another name of that file, or nothing
  };
  const Case cases[] = {
      {"chain", "dir/sub/real.sh", nullptr},
      {"dir/rel-link", "dir/sub/real.sh", nullptr},
      {"dir/sub/real.sh", "dir/sub/real.sh", nullptr},
      {"pair-2", "pair", "pair-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string content = std::string("new via ") + c.path;
    // Through a link the result names the file written, and the link it was reached by.
    const std::string written =
        fs::is_symlink(at(c.path)) ? at(c.file) + "(经链接 " + at(c.path) + ")" : at(c.path);
    ASSERT_EQ(outcome(write_file({{"path", c.path}, {"content", content}})),
              "OK 已写入 " + written + " (" + std::to_string(content.size()) + " 字节)");
    ASSERT_TRUE(edit_file({{"path", c.path}, {"old", "new"}, {"new", "edited"}}).ok());
    EXPECT_EQ(pvtest::read_file(at(c.file)), "edited via " + std::string(c.path));
    if (c.second) {
      EXPECT_EQ(pvtest::read_file(at(c.second)), pvtest::read_file(at(c.file)));
    }
    EXPECT_TRUE(fs::is_symlink(at("chain")));
    EXPECT_TRUE(fs::is_symlink(at("dir/rel-link")));
    struct stat st {};
    ASSERT_EQ(::stat(at(c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04751u);
    EXPECT_EQ(st.st_nlink, c.second ? 2u : 1u);
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 8765u);
    }
  }

  // A dangling link gets its file made where it points; the link stays.
  fs::create_symlink("made-by-link.txt", at("dangling"));
  ASSERT_TRUE(write_file({{"path", "dangling"}, {"content", "made"}}).ok());
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
  EXPECT_EQ(pvtest::read_file(at("made-by-link.txt")), "made");
  fs::create_symlink("loop-b", at("loop-a"));
  fs::create_symlink("loop-a", at("loop-b"));
  EXPECT_EQ(outcome(write_file({{"path", "loop-a"}, {"content", "x"}})),
            "FAIL 写入失败: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(names_in(home.home()),
            (std::vector<std::string>{"chain", "dangling", "dir", "loop-a", "loop-b",
                                      "made-by-link.txt", "pair", "pair-2"}));
  EXPECT_EQ(names_in(at("dir/sub")), std::vector<std::string>{"real.sh"})
      << "no temporary file left";
}

// A file mounted over another (as containers mount /etc/hosts) cannot be renamed over: it is
// written in place, and what lies under the mount is untouched.
TEST_F(FileTools, AFileMountedOverAnotherIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file over another needs root";
  pvtest::write_file(at("source"), "mounted content");
  pvtest::write_file(at("hosts"), "under the mount");
  if (::mount(at("source").c_str(), at("hosts").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mount failed: " << std::strerror(errno);
  const auto r = write_file({{"path", "hosts"}, {"content", "new"}});
  const std::string seen = pvtest::read_file(at("hosts"));
  ::umount2(at("hosts").c_str(), MNT_DETACH);
  EXPECT_EQ(outcome(r), "OK 已写入 " + at("hosts") + " (3 字节)");
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(pvtest::read_file(at("source")), "new");
  EXPECT_EQ(pvtest::read_file(at("hosts")), "under the mount");
  EXPECT_EQ(names_in(home.home()), (std::vector<std::string>{"hosts", "source"}));
}

TEST_F(FileTools, EditFileReplacesOnlyAUniqueOccurrence) {
  struct Case {
    const char* name;
    std::string before, old_text, new_text;
    std::string expected;  // {} stands for the path
    std::string after;
  };
  const Case cases[] = {
      {"unique", "one two three", "two", "2", "OK 已编辑 {}", "one 2 three"},
      {"twice", "ab ab", "ab", "x", "FAIL 要替换的内容在 {} 出现 2 次,加上下文让它唯一", "ab ab"},
      {"overlapping counts once", "aaa", "aa", "b", "OK 已编辑 {}", "ba"},
      {"absent", "abc", "zz", "x", "FAIL {} 里找不到要替换的内容,先 read_file 核对原文", "abc"},
      {"empty old on empty file", "", "", "fresh", "OK 已编辑 {}", "fresh"},
      {"empty old counts characters plus one", "中b", "", "x",
       "FAIL 要替换的内容在 {} 出现 3 次,加上下文让它唯一", "中b"},
      {"new text may be empty", "keep-cut-keep", "-cut", "", "OK 已编辑 {}", "keep-keep"},
  };
  for (const auto& c : cases) {
    pvtest::write_file(at("e.txt"), c.before);
    std::string expected = c.expected;
    expected.replace(expected.find("{}"), 2, at("e.txt"));
    EXPECT_EQ(outcome(edit_file({{"path", "e.txt"}, {"old", c.old_text}, {"new", c.new_text}})),
              expected)
        << c.name;
    EXPECT_EQ(pvtest::read_file(at("e.txt")), c.after) << c.name;
  }
}

TEST_F(FileTools, EditFileRefusesWhatItCannotReadAsText) {
  pvtest::write_file(at("bad.txt"),
                     "a\xFF"
                     "b");
  EXPECT_EQ(outcome(edit_file({{"path", "bad.txt"}, {"old", "a"}, {"new", "c"}})),
            "FAIL 读不到 " + at("bad.txt") + ": 不是有效的 UTF-8 文本");
  EXPECT_EQ(pvtest::read_file(at("bad.txt")),
            "a\xFF"
            "b");
  make_sparse(at("big.txt"), 5'000'001);
  EXPECT_EQ(outcome(edit_file({{"path", "big.txt"}, {"old", "a"}, {"new", "c"}})),
            "FAIL " + at("big.txt") + " 太大(5000001 字节),换 run_shell 用 head/tail 看");
  EXPECT_EQ(outcome(edit_file({{"path", "nope.txt"}, {"old", "a"}, {"new", "c"}})),
            "FAIL 读不到 " + at("nope.txt") + ": No such file or directory (os error 2)");
  // Required keys are checked in order before anything is read.
  EXPECT_EQ(outcome(edit_file({{"old", "a"}})), "FAIL 缺 path");
  EXPECT_EQ(outcome(edit_file({{"path", "nope.txt"}, {"new", "c"}})), "FAIL 缺 old");
  EXPECT_EQ(outcome(edit_file({{"path", "nope.txt"}, {"old", "a"}})), "FAIL 缺 new");
}

TEST_F(FileTools, ListDirSortsLinesByBytesFilesBeforeFolders) {
  const std::string dir = at("d");
  fs::create_directories(dir + "/sub");
  fs::create_directories(dir + "/Zed");
  pvtest::write_file(dir + "/b.txt", "12345");
  pvtest::write_file(dir + "/B.txt", "");
  pvtest::write_file(dir + "/中.md", "中");
  fs::create_symlink(dir + "/sub", dir + "/link-to-sub");
  const auto link_size = fs::read_symlink(dir + "/link-to-sub").string().size();
  EXPECT_EQ(outcome(list_dir({{"path", "d"}})),
            "OK " + dir + ":\n[文件] B.txt (0 字节)\n[文件] b.txt (5 字节)\n[文件] link-to-sub (" +
                std::to_string(link_size) +
                " 字节)\n[文件] 中.md (3 字节)\n[目录] Zed/\n[目录] sub/");
}

TEST_F(FileTools, ListDirStopsAfterThreeHundredEntries) {
  for (const int n : {300, 301}) {
    const std::string dir = at("many" + std::to_string(n));
    fs::create_directory(dir);
    for (int i = 0; i < n; ++i) pvtest::write_file(dir + "/f" + std::to_string(1000 + i), "");
    const auto r = list_dir({{"path", dir}});
    ASSERT_TRUE(r.ok());
    const std::string& text = *r;
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    const bool marked = text.size() >= TRUNCATED_LIST_MARKER.size() &&
                        text.compare(text.size() - TRUNCATED_LIST_MARKER.size(),
                                     TRUNCATED_LIST_MARKER.size(), TRUNCATED_LIST_MARKER) == 0;
    if (n == 300) {
      EXPECT_EQ(lines, 300u);
      EXPECT_FALSE(marked);
    } else {
      EXPECT_EQ(lines, 301u) << "300 entries and the marker";
      EXPECT_TRUE(marked) << "the marker sorts last";
    }
  }
}

TEST_F(FileTools, ListDirDefaultsToHomeAndReportsUnreadableFolders) {
  fs::create_directory(at("empty"));
  EXPECT_EQ(outcome(list_dir({{"path", "empty"}})), "OK " + at("empty") + ":\n");
  pvtest::write_file(at("only.txt"), "");
  EXPECT_EQ(outcome(list_dir(Json::object())),
            "OK " + home.home() + ":\n[文件] only.txt (0 字节)\n[目录] empty/");
  EXPECT_EQ(outcome(list_dir({{"path", "only.txt"}})),
            "FAIL 读不到目录 " + at("only.txt") + ": Not a directory (os error 20)");
}

TEST_F(FileTools, MakeDirCreatesParentsAndAcceptsAnExistingFolder) {
  EXPECT_EQ(outcome(make_dir({{"path", "x/y/z"}})), "OK 已创建目录 " + at("x/y/z"));
  EXPECT_TRUE(fs::is_directory(at("x/y/z")));
  EXPECT_EQ(outcome(make_dir({{"path", "x/y/z"}})), "OK 已创建目录 " + at("x/y/z"));
  pvtest::write_file(at("file"), "");
  EXPECT_EQ(outcome(make_dir({{"path", "file/sub"}})),
            "FAIL 创建失败: Not a directory (os error 20)");
  EXPECT_EQ(outcome(make_dir(Json::object())), "FAIL 缺 path");
}

TEST_F(FileTools, MoveFileNeverReplacesAnExistingTarget) {
  pvtest::write_file(at("a.txt"), "A");
  pvtest::write_file(at("b.txt"), "B");
  EXPECT_EQ(outcome(move_file({{"from", "a.txt"}, {"to", "b.txt"}})),
            "FAIL " + at("b.txt") + " 已存在,不覆盖。换个目标名");
  EXPECT_EQ(pvtest::read_file(at("a.txt")), "A");
  EXPECT_EQ(pvtest::read_file(at("b.txt")), "B");

  // A dangling link cannot be seen through, but it is still not replaced.
  fs::create_symlink(at("nowhere"), at("dangling"));
  EXPECT_EQ(outcome(move_file({{"from", "a.txt"}, {"to", "dangling"}})),
            "FAIL " + at("dangling") + " 已存在,不覆盖。换个目标名");
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
  EXPECT_EQ(pvtest::read_file(at("a.txt")), "A");

  // Moving into a folder that already holds the name is refused the same way.
  fs::create_directory(at("box"));
  pvtest::write_file(at("box/a.txt"), "old");
  EXPECT_EQ(outcome(move_file({{"from", "a.txt"}, {"to", "box"}})),
            "FAIL " + at("box/a.txt") + " 已存在,不覆盖。换个目标名");
  EXPECT_EQ(pvtest::read_file(at("box/a.txt")), "old");
}

TEST_F(FileTools, MoveFileIntoAFolderKeepsTheNameAndCreatesParents) {
  pvtest::write_file(at("a.txt"), "A");
  fs::create_directory(at("box"));
  EXPECT_EQ(outcome(move_file({{"from", "a.txt"}, {"to", "box"}})),
            "OK 已移动 " + at("a.txt") + " → " + at("box/a.txt"));
  EXPECT_EQ(pvtest::read_file(at("box/a.txt")), "A");
  EXPECT_FALSE(pvtest::exists(at("a.txt")));
  EXPECT_EQ(outcome(move_file({{"from", "box/a.txt"}, {"to", "deep/er/renamed.txt"}})),
            "OK 已移动 " + at("box/a.txt") + " → " + at("deep/er/renamed.txt"));
  EXPECT_EQ(pvtest::read_file(at("deep/er/renamed.txt")), "A");
  fs::create_directory(at("folder"));
  EXPECT_EQ(outcome(move_file({{"from", "folder"}, {"to", "box"}})),
            "OK 已移动 " + at("folder") + " → " + at("box/folder"));
  EXPECT_TRUE(fs::is_directory(at("box/folder")));
}

TEST_F(FileTools, MoveFileFailures) {
  fs::create_directory(at("box"));
  EXPECT_EQ(outcome(move_file({{"from", "/"}, {"to", "box"}})), "FAIL from 不合法");
  EXPECT_EQ(outcome(move_file({{"from", "box/.."}, {"to", "box"}})), "FAIL from 不合法");
  EXPECT_EQ(outcome(move_file({{"from", "ghost"}, {"to", "target"}})),
            "FAIL 移动失败: No such file or directory (os error 2)");
  EXPECT_EQ(outcome(move_file({{"to", "x"}})), "FAIL 缺 from");
  EXPECT_EQ(outcome(move_file({{"from", "x"}})), "FAIL 缺 to");
}

TEST(LastComponent, IgnoresTrailingSeparatorsAndDots) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/a/b.txt", "b.txt"}, {"/a/b/", "b"},          {"/a/b/.", "b"},      {"/a//b", "b"},
      {"/", std::nullopt},   {"/a/..", std::nullopt}, {"..", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(last_component(in), out) << in;
}

TEST_F(FileTools, TrashTakesTheNextFreeName) {
  const std::string trash = home.home() + "/.pivora/trash";
  for (int i = 0; i < 3; ++i) {
    pvtest::write_file(at("a.txt"), std::to_string(i));
    const std::string candidate = trash + (i == 0 ? "/a.txt" : "/a.txt." + std::to_string(i));
    EXPECT_EQ(outcome(trash_path({{"path", "a.txt"}})),
              "OK 已移入废纸篓: " + at("a.txt") + "(可从 " + candidate + " 恢复)");
    EXPECT_EQ(pvtest::read_file(candidate), std::to_string(i));
  }
  EXPECT_FALSE(pvtest::exists(at("a.txt")));
  // A dangling link holding the next name is left alone.
  fs::create_symlink(at("nowhere"), trash + "/a.txt.3");
  pvtest::write_file(at("a.txt"), "3");
  EXPECT_EQ(outcome(trash_path({{"path", "a.txt"}})),
            "OK 已移入废纸篓: " + at("a.txt") + "(可从 " + trash + "/a.txt.4 恢复)");
  EXPECT_TRUE(fs::is_symlink(trash + "/a.txt.3"));
  EXPECT_EQ(pvtest::read_file(trash + "/a.txt.4"), "3");
}

TEST_F(FileTools, TrashFailures) {
  EXPECT_EQ(outcome(trash_path({{"path", "ghost"}})), "FAIL " + at("ghost") + " 不存在");
  EXPECT_EQ(outcome(trash_path({{"path", "/"}})), "FAIL path 不合法");
  EXPECT_EQ(outcome(trash_path(Json::object())), "FAIL 缺 path");
  // A regular file where the trash folder should be makes the rename fail.
  fs::create_directories(home.home() + "/.pivora");
  pvtest::write_file(home.home() + "/.pivora/trash", "");
  pvtest::write_file(at("x"), "keep");
  EXPECT_EQ(outcome(trash_path({{"path", "x"}})),
            "FAIL 移入废纸篓失败: Not a directory (os error 20)");
  EXPECT_EQ(pvtest::read_file(at("x")), "keep");
}

TEST_F(FileTools, SaveMemoryWritesTheHeaderOnceAndOneLinePerFact) {
  const std::string file = home.data() + "/memory.md";
  ASSERT_EQ(outcome(save_memory({{"fact", "喜欢绿茶"}})), "OK 已记住");
  ASSERT_EQ(outcome(save_memory({{"fact",
                                  "line\nbreak\r\x0b\x0c"
                                  "x\u0085y\u2028z\u2029!"}})),
            "OK 已记住");
  const std::regex expected(
      "# 皮沃记忆\n- \\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}\\] 喜欢绿茶\n"
      "- \\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}\\] line break   x y z !\n");
  EXPECT_TRUE(std::regex_match(pvtest::read_file(file), expected)) << pvtest::read_file(file);
}

TEST_F(FileTools, SaveMemoryAppendsToExistingContent) {
  const std::string file = home.data() + "/memory.md";
  struct Case {
    std::string before, prefix;
  };
  const Case cases[] = {
      {"", "# 皮沃记忆\n"},
      {"my notes\n", "my notes\n"},
      {"no final newline", "no final newline\n"},
  };
  for (const auto& c : cases) {
    pvtest::write_file(file, c.before);
    ASSERT_TRUE(save_memory({{"fact", "f"}}).ok());
    const std::string after = pvtest::read_file(file);
    EXPECT_EQ(after.substr(0, c.prefix.size()), c.prefix) << c.before;
    EXPECT_TRUE(
        std::regex_match(after.substr(c.prefix.size()), std::regex("- \\[[^\\]\n]*\\] f\n")))
        << after;
  }
}

// One fact holds at most 2,000 characters and the file at most 64 KiB; past either the call is
// refused with a text that says why, and the file stays as it was.
TEST_F(FileTools, SaveMemoryRefusesAnOverlongFactAndAFullFile) {
  const std::string file = home.data() + "/memory.md";
  std::string chars;
  for (int i = 0; i < 2000; ++i) chars += "记";  // 2,000 characters, 6,000 bytes
  ASSERT_EQ(outcome(save_memory({{"fact", chars}})), "OK 已记住");
  const std::string kept = pvtest::read_file(file);
  EXPECT_EQ(outcome(save_memory({{"fact", chars + "x"}})),
            "FAIL 这条记忆有 2001 个字符,超过一条 2000 个字符的上限,没有保存。请精简成要点再存。");
  EXPECT_EQ(pvtest::read_file(file), kept);

  // "- [" time "] " fact "\n"
  const std::size_t line_bytes = 3 + now_text().size() + 2 + 1 + 1;
  const std::string header = std::string(MEMORY_HEADER) + "\n";
  const std::string full_text =
      header + std::string(MEMORY_FILE_MAX_BYTES - header.size() - 1 - line_bytes, 'm') + "\n";
  const std::string refused =
      "FAIL 记忆文件已满(memory.md 最多 65536 字节),这条没有保存。请告诉用户整理 memory.md "
      "里的旧记忆。";
  pvtest::write_file(file, full_text);
  ASSERT_EQ(outcome(save_memory({{"fact", "f"}})), "OK 已记住");
  EXPECT_EQ(fs::file_size(file), MEMORY_FILE_MAX_BYTES) << "a file of exactly the cap is kept";
  const std::string at_cap = pvtest::read_file(file);
  EXPECT_EQ(outcome(save_memory({{"fact", "g"}})), refused);
  EXPECT_EQ(pvtest::read_file(file), at_cap);
  // A file that grew past the cap by hand is refused as full, not rewritten.
  const std::string big = "# 皮沃记忆\n" + std::string(1 << 20, 'm') + "\n";
  pvtest::write_file(file, big);
  EXPECT_EQ(outcome(save_memory({{"fact", "g"}})), refused);
  EXPECT_TRUE(pvtest::read_file(file) == big);
}

TEST_F(FileTools, SaveMemoryLeavesAFileThatIsNotTextUntouched) {
  const std::string file = home.data() + "/memory.md";
  pvtest::write_file(file, "old \xFF bytes\n");
  const auto r = save_memory({{"fact", "x"}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(pvtest::read_file(file), "old \xFF bytes\n");
  EXPECT_EQ(outcome(save_memory(Json::object())), "FAIL 缺 fact");
}

namespace {

constexpr const char* KEY = "sk-guard-SECRET-5e1d";
constexpr const char* KEY_FILE = "{\"k\":\"sk-guard-SECRET-5e1d\"}\n";

// A data folder holding the key, the MCP tokens and the copies that saves and editors leave,
// beside memory.md; a link to the data folder and links to each file from the home folder.
class OwnDataGuard : public FileTools {
 protected:
  void SetUp() override {
    for (const auto* name : SECRETS) pvtest::write_file(data(name), KEY_FILE);
    pvtest::write_file(data("memory.md"), "# memory\n");
    fs::create_symlink(home.data(), at("link"));
    fs::create_directories(at("work"));
    pvtest::write_file(at("work/harmless.txt"), "harmless\n");
  }
  std::string data(std::string_view name) const { return home.data() + "/" + std::string(name); }

  static constexpr const char* SECRETS[] = {
      "config.json",  "mcp.json",         ".config.json.4242-0-7.tmp",
      "config.json~", ".config.json.swp", "#mcp.json#"};
  const std::string refused = "FAIL " + std::string(OWN_DATA_DENIED_TEXT);
};

// Flips the link at `link` between two targets until stopped (each flip a rename, so the link
// is there from the start and always).
class Flipper {
 public:
  Flipper(const std::string& link, const std::string& a, const std::string& b) {
    EXPECT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    thread_ = std::thread([=, this] {
      const std::string tmp = link + ".next";
      for (bool to_b = true; !stop_; to_b = !to_b) {
        ::unlink(tmp.c_str());
        if (::symlink((to_b ? b : a).c_str(), tmp.c_str()) == 0)
          ::rename(tmp.c_str(), link.c_str());
      }
    });
  }
  ~Flipper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs f until it has given both outcomes (so both link targets were met) or a minute has passed
// (more in the slower builds).
// f gives its outcome text and whether it is the one or the other.
template <class F>
void run_until_both(F f) {
  bool seen_ok = false, seen_refused = false;
  std::set<std::string> other;
  const auto deadline = std::chrono::steady_clock::now() + pvtest::scaled(std::chrono::seconds(60));
  while (!(seen_ok && seen_refused) && std::chrono::steady_clock::now() < deadline) {
    const auto [text, ok, refused] = f();
    seen_ok = seen_ok || ok;
    seen_refused = seen_refused || refused;
    if (!ok && !refused && other.size() < 5) other.insert(text);
  }
  EXPECT_TRUE(seen_ok && seen_refused)
      << "the flipping link was not met in both states: ok " << seen_ok << ", refused "
      << seen_refused << ", other " << ::testing::PrintToString(other);
}

}  // namespace

TEST_F(OwnDataGuard, SecretFilesAreNeverReadUnderAnyName) {
  for (const auto* name : SECRETS) {
    const std::string file = data(name);
    fs::create_symlink(file, at(std::string("to-") + name));
    const std::string paths[] = {file, at("link/") + name, at("to-") + name};
    for (const auto& path : paths) {
      EXPECT_EQ(outcome(read_file({{"path", path}})), refused) << path;
      EXPECT_EQ(outcome(edit_file({{"path", path}, {"old", KEY}, {"new", "x"}})), refused) << path;
    }
  }
  // A hard link outside the data folder is the same file.
  ASSERT_EQ(::link(data("config.json").c_str(), at("hard.json").c_str()), 0);
  EXPECT_EQ(outcome(read_file({{"path", "hard.json"}})), refused);
  for (const auto* name : SECRETS)
    EXPECT_NE(pvtest::read_file(data(name)).find(KEY), std::string::npos);
  // Memory may be read; names that only look alike elsewhere are no secret.
  EXPECT_EQ(read_file({{"path", "link/memory.md"}}).ok(), true);
  pvtest::write_file(at("work/config.json~"), "mine\n");
  EXPECT_EQ(read_file({{"path", "work/config.json~"}}).ok(), true);
}

// config.json a link to a file outside the data folder (as dotfile managers make), mcp.json a
// relative link to a link there: the files they lead to are the secrets, under every name.
TEST_F(OwnDataGuard, SecretsThatAreLinksAreGuardedAtTheirTargets) {
  fs::create_directories(at("dotfiles"));
  pvtest::write_file(at("dotfiles/pivora-config.json"), KEY_FILE);
  pvtest::write_file(at("dotfiles/tokens.json"), KEY_FILE);
  fs::remove(data("config.json"));
  fs::remove(data("mcp.json"));
  fs::create_symlink(at("dotfiles/pivora-config.json"), data("config.json"));
  fs::create_symlink("tokens.json", at("dotfiles/mcp-current"));
  fs::create_symlink("../home/dotfiles/mcp-current", data("mcp.json"));
  fs::create_symlink(at("dotfiles/tokens.json"), at("via"));
  pvtest::write_file(at("dotfiles/notes.txt"), "notes\n");
  const std::string paths[] = {data("config.json"),
                               data("mcp.json"),
                               at("link/config.json"),
                               "dotfiles/pivora-config.json",
                               at("dotfiles/tokens.json"),
                               "dotfiles/mcp-current",
                               "via",
                               "work/../dotfiles/tokens.json"};
  for (const std::string& dir : {at("dotfiles"), home.home()})
    EXPECT_EQ(outcome(search_text({{"query", KEY}, {"dir", dir}})),
              "OK 在 " + dir + " 下没搜到「" + KEY + "」");
  for (const auto& path : paths) {
    EXPECT_EQ(outcome(read_file({{"path", path}})), refused) << path;
    EXPECT_EQ(outcome(edit_file({{"path", path}, {"old", KEY}, {"new", "x"}})), refused) << path;
    EXPECT_EQ(outcome(write_file({{"path", path}, {"content", "x"}})), refused) << path;
  }
  for (const char* path : {"dotfiles/pivora-config.json", "dotfiles/tokens.json"}) {
    EXPECT_EQ(outcome(move_file({{"from", path}, {"to", "work/out.json"}})), refused) << path;
    EXPECT_EQ(outcome(trash_path({{"path", path}})), refused) << path;
  }
  EXPECT_EQ(pvtest::read_file(at("dotfiles/pivora-config.json")), KEY_FILE);
  EXPECT_EQ(pvtest::read_file(at("dotfiles/tokens.json")), KEY_FILE);
  // The file beside them is the user's as before.
  EXPECT_EQ(outcome(search_text({{"query", "notes"}, {"dir", "dotfiles"}})),
            "OK 命中 1 处:\n" + at("dotfiles/notes.txt") + ":1: notes");
  EXPECT_TRUE(edit_file({{"path", "dotfiles/notes.txt"}, {"old", "notes"}, {"new", "mine"}}).ok());
  EXPECT_NE(outcome(read_file({{"path", "dotfiles/notes.txt"}})).find("1\tmine"),
            std::string::npos);
  EXPECT_TRUE(move_file({{"from", "dotfiles/notes.txt"}, {"to", "work/notes.txt"}}).ok());
}

TEST_F(OwnDataGuard, NothingInTheDataFolderIsWrittenOrCreated) {
  fs::create_symlink(data("memory.md"), at("mem"));
  fs::create_symlink(data("new.md"), at("dangling"));
  for (const char* path : {"link/memory.md", "mem", "dangling", "link/new.md"})
    EXPECT_EQ(outcome(write_file({{"path", path}, {"content", "x"}})), refused) << path;
  for (const char* path : {"link/memory.md", "mem"})
    EXPECT_EQ(outcome(edit_file({{"path", path}, {"old", "memory"}, {"new", "x"}})), refused)
        << path;
  EXPECT_EQ(pvtest::read_file(data("memory.md")), "# memory\n");
  EXPECT_FALSE(fs::exists(data("new.md")));
  // A dangling link elsewhere is still written through.
  fs::create_symlink(at("work/made.txt"), at("elsewhere"));
  EXPECT_TRUE(write_file({{"path", "elsewhere"}, {"content", "made"}}).ok());
  EXPECT_EQ(pvtest::read_file(at("work/made.txt")), "made");
}

TEST_F(OwnDataGuard, AFlippingLinkNeverShowsTheKey) {
  const Flipper flip(at("flip"), at("work/harmless.txt"), data("config.json"));
  run_until_both([&] {
    const auto r = outcome(read_file({{"path", "flip"}}));
    EXPECT_EQ(r.find(KEY), std::string::npos);
    return std::tuple(r, r.find("harmless") != std::string::npos, r == refused);
  });
}

TEST_F(OwnDataGuard, AFlippingLinkNeverWritesMemory) {
  // The file itself, and the folder that holds it.
  fs::create_directories(at("work/sub"));
  pvtest::write_file(at("work/sub/memory.md"), "mine\n");
  const Flipper file_flip(at("flip"), at("work/harmless.txt"), data("memory.md"));
  const Flipper folder_flip(at("dir"), at("work/sub"), home.data());
  for (const char* path : {"flip", "dir/memory.md", "dir/fresh.txt"}) {
    run_until_both([&] {
      const auto r = outcome(write_file({{"path", path}, {"content", "overwritten\n"}}));
      return std::tuple(r, r.rfind("OK ", 0) == 0, r == refused);
    });
  }
  EXPECT_EQ(pvtest::read_file(data("memory.md")), "# memory\n");
  EXPECT_FALSE(fs::exists(data("fresh.txt")));
}

TEST_F(OwnDataGuard, MovesAndTrashesNeverTakeTheDataFolderOrItsFiles) {
  const std::string above = fs::path(home.data()).parent_path().string();
  const std::pair<std::string, std::string> moves[] = {
      {"link/config.json", "work/key.json"},
      {"link/memory.md", "work/memory.md"},
      {"work/harmless.txt", "link/harmless.txt"},
      {above, "work/all"},
  };
  for (const auto& [from, to] : moves)
    EXPECT_EQ(outcome(move_file({{"from", from}, {"to", to}})), refused) << from;
  EXPECT_EQ(outcome(trash_path({{"path", "link/memory.md"}})), refused);
  EXPECT_EQ(outcome(trash_path({{"path", above}})), refused);
  EXPECT_TRUE(fs::exists(data("config.json")) && fs::exists(data("memory.md")));
  EXPECT_FALSE(fs::exists(data("harmless.txt")));
  // A link to the data folder is only a name: moving it moves nothing inside.
  EXPECT_TRUE(move_file({{"from", "link"}, {"to", "work/link"}}).ok());
  EXPECT_TRUE(fs::is_symlink(at("work/link")));
}

TEST_F(OwnDataGuard, AFlippingLinkNeverMovesTheKeyOut) {
  fs::create_directories(at("work/sub"));
  pvtest::write_file(at("work/sub/config.json"), "decoy\n");
  const Flipper flip(at("dir"), at("work/sub"), home.data());
  run_until_both([&] {
    const auto r = outcome(move_file({{"from", "dir/config.json"}, {"to", "work/out.json"}}));
    const bool moved = r.rfind("OK ", 0) == 0;
    if (moved) {
      EXPECT_EQ(pvtest::read_file(at("work/out.json")), "decoy\n");
      fs::rename(at("work/out.json"), at("work/sub/config.json"));
    }
    return std::tuple(r, moved, r == refused);
  });
  EXPECT_NE(pvtest::read_file(data("config.json")).find(KEY), std::string::npos);
}

namespace {

// Tells whether a file was opened (the watch is on its inode, so an open through any link
// counts too).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
  }
  ~OpenWatch() { ::close(fd_); }
  // Since the last call.
  bool opened() {
    alignas(inotify_event) char buf[4096];
    bool seen = false;
    while (::read(fd_, buf, sizeof buf) > 0) seen = true;
    return seen;
  }

 private:
  int fd_ = -1;
};

}  // namespace

// A link swapped between the check of its type and the open: every reader opens only the
// regular file it judged, never the FIFO or the device that the link leads to a moment later.
TEST_F(FileTools, ALinkSwappedToAFifoOrDeviceIsNeverOpened) {
  fs::create_directories(at("swap"));
  pvtest::write_file(at("harmless.txt"), "harmless\n");
  std::vector<std::pair<std::string, std::string>> targets;
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  targets.emplace_back("a FIFO", at("pipe"));
  // A node of the zero device of the test's own, so that no other process's open is counted.
  if (::geteuid() == 0 && ::mknod(at("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0)
    targets.emplace_back("a device", at("zero"));

  const std::string link = at("swap/flip");
  struct Reader {
    const char* name;
    std::function<std::string()> read;
    const char* ok_part;       // in the text when the regular file was read
    const char* refused_part;  // in the text when the other was met
  };
  const Reader readers[] = {
      {"read_file",
       [&] {
         return outcome(read_file({{"path", link}}));
       },
       "harmless", "不是普通文件"},
      {"edit_file",
       [&] {
         return outcome(edit_file({{"path", link}, {"old", "absent"}, {"new", "x"}}));
       },
       "找不到要替换的内容", "不是普通文件"},
      {"search_text",
       [&] {
         return outcome(search_text({{"query", "harmless"}, {"dir", at("swap")}}));
       },
       "命中", "没搜到"},
      {"a file of the program's",
       [&] {
         const auto r = read_file_bytes(link);
         return r ? "OK " + *r : "FAIL " + r.error();
       },
       "harmless", "Invalid argument"},
  };
  for (const auto& [kind, target] : targets) {
    ::unlink(link.c_str());
    ::unlink((link + ".next").c_str());
    OpenWatch watch(target);
    const Flipper flip(link, at("harmless.txt"), target);
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(reader.name) + " of " + kind);
      // Many tries, so that swaps land in every gap of the reader, and on until both targets
      // were met.
      (void)watch.opened();
      int tries = 0, read = 0, refused = 0;
      const auto deadline =
          std::chrono::steady_clock::now() + pvtest::scaled(std::chrono::seconds(60));
      while ((tries < 3000 || read == 0 || refused == 0) &&
             std::chrono::steady_clock::now() < deadline) {
        const std::string text = reader.read();
        ++tries;
        if (text.find(reader.ok_part) != std::string::npos)
          ++read;
        else if (text.find(reader.refused_part) != std::string::npos)
          ++refused;
        else
          ADD_FAILURE() << text;
      }
      EXPECT_GT(read, 0);
      EXPECT_GT(refused, 0);
      EXPECT_FALSE(watch.opened()) << "opened in " << tries << " tries";
    }
  }
}
