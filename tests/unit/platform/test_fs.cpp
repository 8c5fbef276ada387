#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.hpp"
#include "support/fifo.hpp"
#include "support/testkit.hpp"

using namespace pv;

TEST(WriteFileAtomic, ReplacesWholeFileWithTheAskedMode) {
  pvtest::TempDir dir;
  const std::string path = dir / "s1.json";
  pvtest::write_file(path, "old old old");
  ASSERT_TRUE(write_file_atomic(path, "new", {.mode = 0600, .sync = true}).ok());
  EXPECT_EQ(pvtest::read_file(path), "new");
  struct stat st{};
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
  EXPECT_TRUE(pvtest::returns_without_waiting_on_fifo(dir / "fifo", [&] { fifo = read_file_bytes(dir / "fifo"); }));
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
  struct stat st{};
  ASSERT_EQ(::stat((dir / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int fd = 0;
  EXPECT_TRUE(pvtest::returns_without_waiting_on_fifo(dir / "fifo", [&] { fd = open_regular_for_append(dir / "fifo", 0600); }));
  EXPECT_EQ(fd, -1);
  std::filesystem::create_symlink("/dev/null", dir / "null");
  EXPECT_EQ(open_regular_for_append(dir / "null", 0600), -1);
}

TEST(MakeDirs, CreatesParentsAndReportsAFileInTheWay) {
  pvtest::TempDir dir;
  EXPECT_TRUE(make_dirs(dir / "a/b/c").ok());
  EXPECT_TRUE(is_dir(dir / "a/b/c"));
  EXPECT_TRUE(make_dirs(dir / "a/b/c").ok()) << "an existing folder is fine";
  pvtest::write_file(dir / "f", "x");
  EXPECT_FALSE(make_dirs(dir / "f/g").ok());
}
