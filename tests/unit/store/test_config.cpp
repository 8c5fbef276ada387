#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/config.hpp"
#include "store/data_dir.hpp"
#include "support/fifo.hpp"
#include "support/testkit.hpp"

using namespace pv;
using pvtest::TempHome;

TEST(SaveConfig, WritesTheExactFileAndReadsItBack) {
  TempHome home;
  const AppConfig cfg{"qwen", "sk-\"key\"\\\x01", "qwen-max", "", "通义千问\n/标签"};
  ASSERT_TRUE(save_config(cfg).ok());
  const std::string path = home.data() + "/config.json";
  EXPECT_EQ(pvtest::read_file(path),
            "{\n"
            "  \"provider_id\": \"qwen\",\n"
            "  \"api_key\": \"sk-\\\"key\\\"\\\\\\u0001\",\n"
            "  \"model\": \"qwen-max\",\n"
            "  \"base_url\": \"\",\n"
            "  \"provider_label\": \"通义千问\\n/标签\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the key";
  ASSERT_EQ(stat(home.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = load_config();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cfg);
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(home.data())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(LoadConfig, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
    std::string label = "";
  };
  const std::string base = R"("provider_id":"openai","api_key":"k","model":"m","base_url":"")";
  const Case cases[] = {
      {"without provider_label: empty label", "{" + base + "}", true, ""},
      {"with label and a final line break", "{" + base + R"(,"provider_label":"OpenAI"})" + "\n",
       true, "OpenAI"},
      {"keys in another order", R"({"model":"m","base_url":"","api_key":"k","provider_id":"x"})",
       true},
      {"unknown key skipped", "{" + base + R"(,"extra":{"a":[1,{"b":null}]}})", true},
      {"without base_url", R"({"provider_id":"openai","api_key":"k","model":"m"})", false},
      {"model twice", "{" + base + R"(,"model":"n"})", false},
      {"empty api_key", R"({"provider_id":"o","api_key":"","model":"m","base_url":""})", false},
      {"empty model", R"({"provider_id":"o","api_key":"k","model":"","base_url":""})", false},
      {"api_key of one space loads",
       R"({"provider_id":"o","api_key":" ","model":"m","base_url":""})", true},
      {"null label", "{" + base + R"(,"provider_label":null})", false},
      {"number where a text is expected",
       R"({"provider_id":1,"api_key":"k","model":"m","base_url":""})", false},
      {"second object after it", "{" + base + "}{}", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + base + "}", false},
      {"array of four", R"(["openai","k","m",""])", true, ""},
      {"array of five", R"(["openai","k","m","","L"])", true, "L"},
      {"array of three", R"(["openai","k","m"])", false},
      {"array of six", R"(["openai","k","m","","L","x"])", false},
      {"array with null", R"(["openai","k","m",null])", false},
      {"invalid UTF-8", "{" + base + ",\"provider_label\":\"\xC3\"}", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    TempHome home;
    pvtest::write_file(home.data() + "/config.json", c.text);
    const auto cfg = load_config();
    EXPECT_EQ(cfg.has_value(), c.loads) << c.name;
    if (cfg && c.loads) {
      EXPECT_EQ(cfg->provider_label, c.label) << c.name;
    }
  }
}

TEST(LoadConfig, NestingOfSkippedValuesIsLimitedTo128Levels) {
  const auto with_depth = [](int levels) {
    // The outer object is the first level; the skipped value holds the rest.
    return R"({"provider_id":"o","api_key":"k","model":"m","base_url":"","x":)" +
           std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  TempHome home;
  pvtest::write_file(home.data() + "/config.json", with_depth(128));
  EXPECT_TRUE(load_config().has_value());
  pvtest::write_file(home.data() + "/config.json", with_depth(129));
  EXPECT_FALSE(load_config().has_value());
}

TEST(LoadConfig, AFileThatIsNotRegularIsNoSetup) {
  TempHome home;
  const std::string path = home.data() + "/config.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::optional<AppConfig> cfg = AppConfig{};
  EXPECT_TRUE(pvtest::returns_without_waiting_on_fifo(path, [&] { cfg = load_config(); }))
      << "a FIFO without a writer";
  EXPECT_FALSE(cfg.has_value());
  std::filesystem::remove(path);
  // Endless bytes: read whole, they would exhaust the memory.
  std::filesystem::create_symlink("/dev/zero", path);
  EXPECT_FALSE(load_config().has_value());
}

TEST(ClearConfig, DeletesAndIgnoresAMissingFile) {
  TempHome home;
  clear_config();
  ASSERT_TRUE(save_config({"deepseek", "k", "auto", "", "DeepSeek"}).ok());
  EXPECT_TRUE(load_config().has_value());
  clear_config();
  EXPECT_FALSE(load_config().has_value());
  EXPECT_FALSE(pvtest::exists(home.data() + "/config.json"));
}

TEST(ClearConfig, DeletesWhatFailedWritesOfTheSetupLeft) {
  TempHome home;
  ASSERT_TRUE(save_config({"deepseek", "k", "auto", "", ""}).ok());
  // A writer that died between its write and its rename; one that is still writing (it holds
  // its file's lock); files of other names.
  const std::string dead = home.data() + "/.config.json.4194305-0-17.tmp";
  const std::string live = home.data() + "/.config.json." + std::to_string(::getpid()) + "-3-5.tmp";
  const std::vector<std::string> others = {home.data() + "/.mcp.json.4194305-0-1.tmp",
                                           home.data() + "/.config.json.tmp",
                                           home.data() + "/config.json.4194305-0-1.tmp"};
  for (const auto& p : others) pvtest::write_file(p, "x");
  pvtest::write_file(dead, "{\"api_key\": \"sk-secret\"}");
  pvtest::write_file(live, "x");
  const int writer = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  clear_config();
  ::close(writer);
  EXPECT_FALSE(pvtest::exists(dead));
  EXPECT_TRUE(pvtest::exists(live));
  for (const auto& p : others) EXPECT_TRUE(pvtest::exists(p)) << p;
}

TEST(SaveConfig, ReportsTheSystemErrorAndKeepsTheOldSetup) {
  TempHome home;
  ASSERT_TRUE(save_config({"deepseek", "old", "m", "", ""}).ok());
  // A regular file where the data folder's parent is expected makes every write fail.
  pvtest::ScopedEnv env;
  pvtest::write_file(home.home() + "/blocker", "x");
  env.set("PIVORA_HOME", home.home() + "/blocker/data");
  const Status st = save_config({"deepseek", "new", "m", "", ""});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 20)"), std::string::npos) << st.error();
  env.set("PIVORA_HOME", home.data());
  ASSERT_TRUE(load_config().has_value());
  EXPECT_EQ(load_config()->api_key, "old");
}
