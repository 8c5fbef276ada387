#include <gtest/gtest.h>

#include "support/testkit.hpp"
#include "tool_impls/paths.hpp"

using namespace pv;

TEST(ResolvePath, RelativeToTheHomeFolder) {
  pvtest::ScopedEnv env;
  env.unset("USERPROFILE").set("HOME", "/home/u");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "/home/u/"},
      {"   ", "/home/u/"},
      {"~", "/home/u"},
      {" ~ ", "/home/u"},
      {"\xE3\x80\x80~\t", "/home/u"},  // Unicode white space trimmed
      {"/", "/"},
      {"~/a", "/home/u/a"},
      {"~\\a", "/home/u/a"},
      {"~//x", "/home/u/x"},  // further separators stay inside the home folder, as in bash
      {"~///x//y", "/home/u/x//y"},
      {"~//", "/home/u/"},
      {"docs/x.txt", "/home/u/docs/x.txt"},
      {"/etc/hosts", "/etc/hosts"},
      {"a\\b", "/home/u/a\\b"},  // a backslash is an ordinary character here
      {"C:/x", "/home/u/C:/x"},  // drive forms are not absolute on this platform
      {"D:\\x", "/home/u/D:\\x"},
      {"\\\\server\\share", "/home/u/\\\\server\\share"},
      {"~x", "/home/u/~x"},
      {"中文/文件", "/home/u/中文/文件"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.in), c.out) << "[" << c.in << "]";
  env.set("HOME", "/home/u/");
  EXPECT_EQ(resolve_path("x"), "/home/u/x") << "no second separator after a trailing one";
  EXPECT_EQ(resolve_path(""), "/home/u/");
}

TEST(JoinPath, AbsolutePartReplacesBase) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "/b"), "/b");
  EXPECT_EQ(join_path("/a", ""), "/a/");
  EXPECT_EQ(join_path("", "b"), "b") << "an empty base adds no separator";
}
