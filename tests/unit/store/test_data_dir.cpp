#include <gtest/gtest.h>

#include "store/data_dir.hpp"
#include <filesystem>

#include "support/testkit.hpp"

using namespace pv;

TEST(HomeDir, EnvironmentOrder) {
  pvtest::ScopedEnv env;
  env.set("USERPROFILE", "/u").set("HOME", "/h");
  EXPECT_EQ(home_dir(), "/u");
  env.set("USERPROFILE", "");
  EXPECT_EQ(home_dir(), "") << "an empty USERPROFILE still counts";
  env.unset("USERPROFILE");
  EXPECT_EQ(home_dir(), "/h");
  env.set("HOME", "\xFF");
  EXPECT_NE(home_dir(), "\xFF") << "a value that is not Unicode is skipped";
  env.unset("HOME");
  EXPECT_FALSE(home_dir().empty()) << "the passwd entry, else /tmp";
}

TEST(DataDir, PivoraHomeOrHomeFolderAndCreatedOnUse) {
  pvtest::TempDir tmp;
  pvtest::ScopedEnv env;
  env.unset("USERPROFILE").set("HOME", tmp.path());
  env.set("PIVORA_HOME", "");
  EXPECT_EQ(data_dir(), tmp.path() + "/.pivora") << "an empty PIVORA_HOME is ignored";
  EXPECT_TRUE(pvtest::exists(tmp.path() + "/.pivora"));
  const std::string spaced = tmp.path() + "/ data ";
  env.set("PIVORA_HOME", spaced);
  EXPECT_EQ(data_dir(), spaced) << "taken unchanged, spaces kept";
  EXPECT_TRUE(pvtest::exists(spaced));
  std::filesystem::remove_all(spaced);
  EXPECT_EQ(data_path("config.json"), spaced + "/config.json");
  EXPECT_TRUE(pvtest::exists(spaced)) << "made again after it was deleted";
  env.set("PIVORA_HOME", tmp.path() + "/file/sub");
  pvtest::write_file(tmp.path() + "/file", "x");
  EXPECT_EQ(data_dir(), tmp.path() + "/file/sub") << "a folder that cannot be made is not an error";
}
