#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fs.hpp"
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

TEST(MakeDirs, CreatesParentsAndReportsAFileInTheWay) {
  pvtest::TempDir dir;
  EXPECT_TRUE(make_dirs(dir / "a/b/c").ok());
  EXPECT_TRUE(is_dir(dir / "a/b/c"));
  EXPECT_TRUE(make_dirs(dir / "a/b/c").ok()) << "an existing folder is fine";
  pvtest::write_file(dir / "f", "x");
  EXPECT_FALSE(make_dirs(dir / "f/g").ok());
}
