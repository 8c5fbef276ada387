#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/fs.hpp"
#include "support/fifo.hpp"
#include "support/small_disk.hpp"
#include "support/testkit.hpp"

using namespace pv;

TEST(WriteFileAtomic, ReplacesWholeFileWithTheAskedMode) {
  pvtest::TempDir dir;
  const std::string path = dir / "s1.json";
  pvtest::write_file(path, "old old old");
  ASSERT_TRUE(write_file_atomic(path, "new", {.mode = 0600, .sync = true}).ok());
  EXPECT_EQ(pvtest::read_file(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file left";
}

TEST(WriteFileAtomic, FailureLeavesTheTargetAndNoTemporaryFile) {
  pvtest::TempDir dir;
  const std::string target = dir / "sub";
  std::filesystem::create_directory(target);
  pvtest::write_file(target + "/keep", "x");
  // Renaming a file over a non-empty folder fails after the temporary file was written.
  const Status st = write_file_atomic(target, "data");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(ReadFileBytes, MissingFileGivesTheSystemErrorText) {
  pvtest::TempDir dir;
  const auto r = read_file_bytes(dir / "none");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(ReadFileBytes, RegularFilesOnlyWithoutWaiting) {
  pvtest::TempDir dir;
  pvtest::write_file(dir / "real", "bytes");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_file_bytes(dir / "link").value_or(""), "bytes");
  EXPECT_EQ(read_file_bytes(dir / "folder").error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file_bytes(dir / "zero").error(), "Invalid argument (os error 22)");
  Result<std::string> fifo = std::string();
  EXPECT_TRUE(pvtest::returns_without_waiting_on_fifo(
      dir / "fifo", [&] { fifo = read_file_bytes(dir / "fifo"); }));
  EXPECT_FALSE(fifo.ok());
}

TEST(OpenRegularForAppend, CreatesOrAppendsToRegularFilesOnly) {
  pvtest::TempDir dir;
  for (int i = 0; i < 2; ++i) {
    const int fd = open_regular_for_append(dir / "log", 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
  }
  EXPECT_EQ(pvtest::read_file(dir / "log"), "x\nx\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int fd = 0;
  EXPECT_TRUE(pvtest::returns_without_waiting_on_fifo(
      dir / "fifo", [&] { fd = open_regular_for_append(dir / "fifo", 0600); }));
  EXPECT_EQ(fd, -1);
  std::filesystem::create_symlink("/dev/null", dir / "null");
  EXPECT_EQ(open_regular_for_append(dir / "null", 0600), -1);
}

// On a full disk a line is appended whole or not at all: the next line that fits starts on a
// line of its own, never glued to a torn one.
TEST(AppendToFile, ALineThatDoesNotFitLeavesNoPartOfIt) {
  pvtest::SmallDisk disk(1 << 20);
  if (!disk.why_missing().empty()) GTEST_SKIP() << disk.why_missing();
  const std::string log = disk / "trace.jsonl";
  ASSERT_EQ(append_to_file(log, 0600, "{\"kind\":\"first\"}\n"), 0);
  pvtest::write_file(disk / "filler", std::string((1 << 20) - 64 * 1024, 'f'));
  const std::string big = "{\"kind\":\"" + std::string(200 * 1024, 'x') + "\"}\n";
  EXPECT_EQ(append_to_file(log, 0600, big), ENOSPC);
  EXPECT_EQ(pvtest::read_file(log), "{\"kind\":\"first\"}\n");
  ASSERT_EQ(append_to_file(log, 0600, "{\"kind\":\"next\"}\n"), 0);
  EXPECT_EQ(pvtest::read_file(log), "{\"kind\":\"first\"}\n{\"kind\":\"next\"}\n");
}

// A temporary file that a crash left is known by its lock, not by its writer's process id,
// which a later process may have: the clean-up takes every leftover whose lock it can take.
TEST(StaleTempFiles, AFileIsKeptOnlyWhileItsWriterHoldsItsLock) {
  pvtest::TempDir dir;
  const std::string own_pid = std::to_string(::getpid());
  const std::string reused = dir / (".config.json." + own_pid + "-0-1.tmp");  // a live id, no lock
  const std::string writing = dir / (".config.json." + own_pid + "-1-1.tmp");
  pvtest::write_file(reused, "{\"api_key\":\"sk-1\"}");
  pvtest::write_file(writing, "{\"api_key\":\"sk-2\"}");
  const int held = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  remove_stale_temp_files(dir.path());
  EXPECT_FALSE(pvtest::exists(reused));
  EXPECT_TRUE(pvtest::exists(writing));
  ::close(held);
  remove_stale_temp_files(dir.path());
  EXPECT_FALSE(pvtest::exists(writing));

  // A write in progress holds its lock up to its rename: the clean-up that runs meanwhile
  // leaves it alone, and the file arrives whole.
  for (int i = 0; i < 200; ++i) {
    std::thread cleaner([&] { remove_stale_temp_files(dir.path()); });
    EXPECT_TRUE(write_file_atomic(dir / "config.json", "{\"n\":" + std::to_string(i) + "}").ok());
    cleaner.join();
  }
  EXPECT_EQ(pvtest::read_file(dir / "config.json"), "{\"n\":199}");
}

TEST(MakeDirs, CreatesParentsAndReportsAFileInTheWay) {
  pvtest::TempDir dir;
  EXPECT_TRUE(make_dirs(dir / "a/b/c").ok());
  EXPECT_TRUE(is_dir(dir / "a/b/c"));
  EXPECT_TRUE(make_dirs(dir / "a/b/c").ok()) << "an existing folder is fine";
  pvtest::write_file(dir / "f", "x");
  EXPECT_FALSE(make_dirs(dir / "f/g").ok());
}
