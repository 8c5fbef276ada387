#include <gtest/gtest.h>

#include "platform/settings.hpp"
#include "support/testkit.hpp"

using namespace pv;

TEST(Settings, OriginOverridesAndFallbacks) {
  struct Case {
    const char* value;
    std::string effective;
  };
  const std::string def = "https://api.openai.com";
  const Case cases[] = {
      {"https://proxy.example:8443", "https://proxy.example:8443"},
      {"https://proxy.example/", "https://proxy.example"},
      {"HTTPS://Proxy.Example", "https://Proxy.Example"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.8.9.10:9000", "http://127.8.9.10:9000"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://example.com", def},         // http only for loopback
      {"http://127.0.0.1.evil.com", def},  // not a loopback address
      {"http://localhost.evil.com", def},
      {"https://x.example/v1", def},  // an origin has no path
      {"https://user@x.example", def},
      {"https://x.example:0", def},
      {"https://x.example:99999", def},
      {"https://x.example:", def},
      {"ftp://x.example", def},
      {"x.example", def},
      {"", def},
  };
  const OriginSetting setting{"PIVORA_ORIGIN_OPENAI", "https://api.openai.com"};
  pvtest::ScopedEnv env;
  env.unset("PIVORA_ORIGIN_OPENAI");
  EXPECT_EQ(read_origin(setting), def);
  for (const auto& c : cases) {
    env.set("PIVORA_ORIGIN_OPENAI", c.value);
    EXPECT_EQ(read_origin(setting), c.effective) << c.value;
  }
}

// The program's own origins go through the same reader as any other.
TEST(Settings, OwnOriginsFollowTheirVariable) {
  pvtest::ScopedEnv env;
  env.set("PIVORA_ORIGIN_SEARCH", "http://127.0.0.1:7000/")
      .set("PIVORA_ORIGIN_GIT", "http://git.example");
  EXPECT_EQ(setting_origin(Setting::OriginSearch), "http://127.0.0.1:7000");
  EXPECT_EQ(setting_origin(Setting::OriginGit), "https://github.com");
}

TEST(Settings, DefaultsOfEveryOrigin) {
  pvtest::ScopedEnv env;
  std::size_t n = 0;
  const SettingInfo* all = origin_settings(n);
  ASSERT_EQ(n, 2u);  // and one per provider row: see the provider table's tests
  for (std::size_t i = 0; i < n; ++i) {
    env.unset(all[i].env_name);
    EXPECT_EQ(setting_origin(all[i].setting), all[i].default_value);
  }
  EXPECT_EQ(setting_origin(Setting::OriginGit), "https://github.com");
  EXPECT_EQ(setting_origin(Setting::OriginSearch), "https://html.duckduckgo.com");
  env.unset("PIVORA_UPDATE_FEED_URL").unset("PIVORA_CA_BUNDLE");
  EXPECT_EQ(update_feed_url(), "");
  EXPECT_EQ(ca_bundle_path(), "");
}

TEST(Settings, SecureOrLoopbackAddresses) {
  EXPECT_TRUE(is_secure_or_loopback_url("https://api.example.com/v1"));
  EXPECT_TRUE(is_secure_or_loopback_url("http://localhost:8080/v1"));
  EXPECT_TRUE(is_secure_or_loopback_url("http://[::1]/v1"));
  EXPECT_FALSE(is_secure_or_loopback_url("http://api.example.com/v1"));
  EXPECT_FALSE(is_secure_or_loopback_url("http://127.0.0.1@evil.com/"));
  EXPECT_FALSE(is_secure_or_loopback_url("file:///etc/passwd"));
  EXPECT_FALSE(is_secure_or_loopback_url("http://localhost:99999/"));
}
