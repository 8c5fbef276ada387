// The provider table and the model choices that rest on it.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <tuple>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/settings.hpp"
#include "providers/provider_table.hpp"
#include "support/testkit.hpp"

namespace {

using pv::find_provider;
using Names = std::vector<std::string>;

const pv::ProviderSpec& row(const char* id) {
  return *find_provider(id);
}

TEST(ProviderTable, RowsInProbeOrderWithTheirApiStyle) {
  std::vector<std::string> ids;
  for (const auto& r : pv::PROVIDERS) ids.push_back(r.id);
  EXPECT_EQ(ids, (Names{"deepseek", "qwen", "ark", "openai", "anthropic"}));
  for (const auto& r : pv::PROVIDERS) {
    EXPECT_EQ(r.anthropic_api, r.id == "anthropic") << r.id;
    EXPECT_FALSE(r.models.empty() || r.fallback_models.empty() || r.fast_hints.empty() ||
                 r.strong_hints.empty());
  }
  const auto rows = pv::anthropic_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], &pv::PROVIDERS[4]);
}

TEST(ProviderTable, FindProviderIsExact) {
  EXPECT_EQ(find_provider("anthropic"), &pv::PROVIDERS[4]);
  EXPECT_EQ(find_provider("qwen")->label, "通义千问");
  for (const char* id : {"Anthropic", " qwen", "qwen ", "", "deep"})
    EXPECT_EQ(find_provider(id), nullptr) << id;
}

TEST(ProviderTable, EndpointIsTheOriginSettingPlusTheFixedPath) {
  pvtest::ScopedEnv env;
  env.unset("PIVORA_ORIGIN_QWEN").unset("PIVORA_ORIGIN_DEEPSEEK");
  EXPECT_EQ(row("qwen").base_url(), "https://dashscope.aliyuncs.com/compatible-mode/v1");
  EXPECT_EQ(row("deepseek").base_url(), "https://api.deepseek.com");
  env.set("PIVORA_ORIGIN_QWEN", "http://127.0.0.1:5000/");
  EXPECT_EQ(row("qwen").base_url(), "http://127.0.0.1:5000/compatible-mode/v1");
  env.set("PIVORA_ORIGIN_ARK", "http://example.com");  // not loopback: the default stays
  EXPECT_EQ(row("ark").base_url(), "https://ark.cn-beijing.volces.com/api/v3");
}

bool lower_case(const std::vector<std::string>& subs) {
  for (const auto& s : subs)
    if (s.empty() || pv::to_lower(s) != s) return false;
  return true;
}

// Whatever a provider needs is in its row; these hold for every row, a new one included.
TEST(ProviderTable, EveryRowIsWhole) {
  std::set<std::string> ids, variables;
  for (const auto& r : pv::PROVIDERS) {
    SCOPED_TRACE(r.id);
    EXPECT_TRUE(ids.insert(r.id).second);
    EXPECT_FALSE(r.label.empty());
    const std::string variable = r.origin.env_name;
    std::string upper = r.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(variable, "PIVORA_ORIGIN_" + upper);
    EXPECT_TRUE(variables.insert(variable).second);
    EXPECT_EQ(pv::normalize_origin(r.origin.default_origin), r.origin.default_origin);
    EXPECT_TRUE(std::string_view(r.origin.default_origin).starts_with("https://"));
    EXPECT_TRUE(r.api_path.empty() || (r.api_path.front() == '/' && r.api_path.back() != '/'));

    // The default model is one the row serves and lists as a chat model.
    ASSERT_FALSE(r.fallback_models.empty());
    EXPECT_TRUE(pv::served_by_chat_endpoint(r, r.fallback_models.front()));
    EXPECT_TRUE(pv::is_chat_model(r.fallback_models.front()));
    // Hints and markers are matched against lower-cased model ids.
    EXPECT_TRUE(lower_case(r.fast_hints) && lower_case(r.strong_hints));
    EXPECT_TRUE(r.unserved_markers.empty() || lower_case(r.unserved_markers));
    EXPECT_TRUE(r.pictures.model_markers.empty() || lower_case(r.pictures.model_markers));
    EXPECT_FALSE(r.pictures.every_model && !r.pictures.model_markers.empty());

    // The picture limits are the API's; reasoning echo is a chat-completions field.
    const pv::PictureLimits& want =
        r.anthropic_api ? pv::MESSAGES_PICTURE_LIMITS : pv::CHAT_PICTURE_LIMITS;
    EXPECT_EQ(r.pictures.limits.max_bytes, want.max_bytes);
    EXPECT_EQ(r.pictures.limits.counts_base64, want.counts_base64);
    EXPECT_EQ(r.pictures.limits.max_side, want.max_side);
    EXPECT_TRUE(!r.anthropic_api || r.reasoning_echo == pv::ReasoningEcho::WhenPresent);
  }
  for (const char* own : {"PIVORA_ORIGIN_SEARCH", "PIVORA_ORIGIN_GIT"})
    EXPECT_FALSE(variables.count(own)) << own;
}

// A row's variable moves that row's endpoint and no other, by the rules of every origin.
TEST(ProviderTable, EachRowsOriginSettingMovesOnlyItsEndpoint) {
  struct Case {
    const char* value;
    const char* effective;  // nullptr: the row's default stays
  } cases[] = {
      {"https://proxy.example:8443/", "https://proxy.example:8443"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://localhost:1/", "http://localhost:1"},
      {"http://example.com", nullptr},  // http only for loopback
      {"https://x.example/v1", nullptr},
      {"", nullptr},
  };
  pvtest::ScopedEnv env;
  for (const auto& r : pv::PROVIDERS) env.unset(r.origin.env_name);
  for (const auto& r : pv::PROVIDERS) {
    const std::string def = std::string(r.origin.default_origin) + r.api_path;
    EXPECT_EQ(r.base_url(), def) << r.id;
    for (const auto& c : cases) {
      env.set(r.origin.env_name, c.value);
      EXPECT_EQ(r.base_url(), c.effective ? c.effective + r.api_path : def)
          << r.id << " " << c.value;
      for (const auto& other : pv::PROVIDERS) {
        if (&other == &r) continue;
        EXPECT_EQ(other.base_url(), std::string(other.origin.default_origin) + other.api_path)
            << r.id << " moved " << other.id;
      }
    }
    env.unset(r.origin.env_name);
  }
}

// The README's table of settings names every origin variable with its default: the rows' and
// the program's own, and no other.
TEST(ProviderTable, ReadmeListsEveryOriginSetting) {
  const std::string readme = pvtest::read_file(std::string(PIVORA_SOURCE_DIR) + "/README.md");
  const auto listed = [&](std::string_view variable, std::string_view origin) {
    return readme.find("| `" + std::string(variable) + "` | `" + std::string(origin) + "` |") !=
           std::string::npos;
  };
  std::size_t n = 0;
  const pv::SettingInfo* own = pv::origin_settings(n);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_TRUE(listed(own[i].env_name, own[i].default_value)) << own[i].env_name;
  for (const auto& r : pv::PROVIDERS) {
    EXPECT_TRUE(listed(r.origin.env_name, r.origin.default_origin)) << r.id;
    // And the table of where each provider's requests go.
    const std::string chat = r.anthropic_api ? "/messages" : "/chat/completions";
    EXPECT_TRUE(pv::contains(readme, "| " + r.label + " | `" + r.origin.env_name + "` | `{origin}" +
                                         r.api_path + chat + "`"))
        << r.id;
  }
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = readme.find("\n| `PIVORA_ORIGIN_", at)) != std::string::npos; ++at)
    ++rows;
  EXPECT_EQ(rows, n + pv::PROVIDERS.size());
}

TEST(ProviderTable, ChatModelFilter) {
  for (const char* id :
       {"text-embedding-3-small", "GPT-4o-Realtime-Preview", "gpt-image-1", "whisper-1", "qwen-tts",
        "wan2.1-t2v-plus", "gpt-4o-mini-transcribe", "doubao-seedream-3-0", "gte-RERAN\u212A-v2"})
    EXPECT_FALSE(pv::is_chat_model(id)) << id;
  for (const char* id : {"gpt-4o", "deepseek-chat", "", "qwen-plus"})
    EXPECT_TRUE(pv::is_chat_model(id)) << id;
}

TEST(ProviderTable, SortByKnownOrderIsStableAndByContainment) {
  struct Case {
    const char* provider;
    Names in, out;
  } cases[] = {
      {"deepseek",
       {"deepseek-v4-flash", "foo", "deepseek-chat", "deepseek-v4-pro", "deepseek-reasoner"},
       {"deepseek-v4-pro", "deepseek-chat", "deepseek-v4-flash", "deepseek-reasoner", "foo"}},
      {"openai",
       {"zeta", "GPT-4O", "alpha", "gpt-4o-mini", "gpt-5.1-mini", "gpt-4o"},
       {"gpt-5.1-mini", "gpt-4o-mini", "gpt-4o", "zeta", "GPT-4O", "alpha"}},
      {"qwen", {}, {}},
  };
  for (auto& c : cases) {
    Names names = c.in;
    pv::sort_models_by_known_order(row(c.provider), names);
    EXPECT_EQ(names, c.out) << c.provider;
  }
}

TEST(ProviderTable, PreferredModel) {
  struct Case {
    const char* provider;
    Names candidates;
    const char* want;
  } cases[] = {
      {"qwen", {"qwen-plus", "qwen3-max-preview"}, "qwen3-max-preview"},  // known order decides
      {"qwen", {"QWEN3-MAX", "qwen-plus"}, "qwen-plus"},                  // case-sensitive
      {"qwen", {"QWEN3-MAX"}, "QWEN3-MAX"},                               // no known model: first
      {"qwen", {}, "qwen-plus"},                                          // none: first fallback
      // The ChatGPT snapshot takes no tools: passed over.
      {"openai", {"chatgpt-4o-latest", "gpt-4o-mini"}, "gpt-4o-mini"},
      {"openai", {"gpt-5-chat-latest", "gpt-5"}, "gpt-5"},
  };
  for (auto& c : cases)
    EXPECT_EQ(pv::preferred_model(row(c.provider), c.candidates), c.want) << c.provider;
}

TEST(ProviderTable, PickModelForTier) {
  struct Case {
    const char* provider;
    Names list;
    bool strong;
    const char* want;
  } cases[] = {
      {"deepseek",
       {"deepseek-v4-pro", "deepseek-chat", "deepseek-reasoner"},
       true,
       "deepseek-v4-pro"},
      {"deepseek",
       {"deepseek-v4-pro", "deepseek-chat", "deepseek-reasoner"},
       false,
       "deepseek-chat"},
      {"deepseek",
       {"deepseek-v4-pro", "deepseek-reasoner"},
       false,
       "deepseek-reasoner"},  // no hint: last
      {"qwen",
       {"qwen-max", "qwen-turbo", "qwen3-max"},
       true,
       "qwen-max"},  // hint order before list order
      {"openai", {}, true, "gpt-4o"},
      {"openai", {}, false, "gpt-4o"},
      {"openai", {"chatgpt-4o-latest", "gpt-4o-mini"}, true, "gpt-4o-mini"},
      {"openai", {"chatgpt-4o-latest", "gpt-4o-mini"}, false, "gpt-4o-mini"},
      {"anthropic",
       {"Claude-Opus-4-8"},
       true,
       "Claude-Opus-4-8"},  // matched lower-cased, kept as is
      {"anthropic", {"claude-opus-4-8", "claude-sonnet-4-6"}, false, "claude-sonnet-4-6"},
      {"nope", {"gpt-4o"}, true, ""},
      {"", {}, false, ""},
  };
  for (auto& c : cases)
    EXPECT_EQ(pv::pick_model_for_tier(c.provider, c.list, c.strong), c.want)
        << c.provider << " strong=" << c.strong;
}

// Model lists as the providers' own /models answer them (chat models only, in known order, as
// fetch_models hands them over): neither pick lands on a model the row's chat endpoint refuses.
TEST(ProviderTable, PicksOnlyModelsTheChatEndpointServes) {
  const Names openai_all{"gpt-5.2-pro",
                         "gpt-5.2",
                         "gpt-5.2-codex",
                         "gpt-5.1-codex-max",
                         "gpt-5.1-codex-mini",
                         "gpt-5.1-codex",
                         "gpt-5.1",
                         "gpt-5-pro",
                         "gpt-5-codex",
                         "gpt-5-mini",
                         "gpt-5-nano",
                         "gpt-5-search-api",
                         "gpt-5",
                         "gpt-4.1-mini",
                         "gpt-4.1",
                         "gpt-4o-search-preview",
                         "gpt-4o-mini-search-preview",
                         "gpt-4o-mini",
                         "gpt-4o",
                         "o3-deep-research",
                         "o3-pro",
                         "o3",
                         "o4-mini-deep-research",
                         "o4-mini",
                         "codex-mini-latest",
                         "computer-use-preview"};
  const Names openai_no_gpt5{
      "gpt-4.1-mini",          "gpt-4.1", "gpt-4o-mini", "gpt-4o",
      "o4-mini-deep-research", "o4-mini", "o1-pro",      "codex-mini-latest"};
  const Names openai_codex_first{"gpt-5.1-codex-mini", "gpt-5.1-mini", "gpt-4o"};
  // As OpenAI lists them: each ChatGPT snapshot before the model it follows.
  const Names openai_chat_snapshots{
      "gpt-5.2-chat-latest", "gpt-5.2", "gpt-5-chat-latest", "gpt-5", "gpt-5-mini",
      "chatgpt-4o-latest",   "gpt-4o",  "gpt-4o-mini"};
  const Names openai_only_snapshots{"gpt-5-chat-latest", "chatgpt-4o-latest"};
  const Names qwen_no_turbo{"qwen3-max",     "qwen-max",   "qwen-plus",     "qwen-mt-plus",
                            "qwen-mt-turbo", "qwen-flash", "qwen-mt-flash", "qwen-vl-max"};
  const Names qwen_only_mt{"qwen-mt-plus", "qwen-mt-turbo"};
  struct Case {
    const char* provider;
    const Names& list;
    const char* fast;
    const char* strong;
  } cases[] = {
      {"openai", openai_all, "gpt-5-mini", "gpt-5.2"},
      {"openai", openai_no_gpt5, "gpt-4.1-mini", "o4-mini"},
      {"openai", openai_codex_first, "gpt-5.1-mini", "gpt-5.1-mini"},
      {"openai", openai_chat_snapshots, "gpt-5-mini", "gpt-5.2"},
      {"openai", openai_only_snapshots, "gpt-4o", "gpt-4o"},  // nothing served: the fallback
      {"qwen", qwen_no_turbo, "qwen-flash", "qwen3-max"},
      {"qwen", qwen_only_mt, "qwen-plus", "qwen-plus"},  // nothing served: the fallback list
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::pick_model_for_tier(c.provider, c.list, false), c.fast) << c.provider;
    EXPECT_EQ(pv::pick_model_for_tier(c.provider, c.list, true), c.strong) << c.provider;
  }
  // What is served is served: a model chosen by hand is sent as chosen, and these stay.
  for (const auto& [provider, model, served] :
       std::vector<std::tuple<const char*, const char*, bool>>{
           {"openai", "gpt-5.1-codex-mini", false},
           {"openai", "GPT-5.2-Pro", false},
           {"openai", "o4-mini-deep-research", false},
           {"openai", "gpt-4o-search-preview", false},
           {"openai", "o3-pro", false},
           {"openai", "computer-use-preview", false},
           {"openai", "gpt-5-chat-latest", false},
           {"openai", "gpt-5.2-chat-latest", false},
           {"openai", "ChatGPT-4o-Latest", false},
           {"openai", "gpt-5.1-chat-latest", true},  // documented as taking tools
           {"openai", "gpt-5.3-chat-latest", true},
           {"openai", "gpt-5.2", true},
           {"openai", "gpt-4o-mini", true},
           {"openai", "o4-mini", true},
           {"qwen", "qwen-mt-turbo", false},
           {"qwen", "qwen-plus", true},
           {"qwen", "qwen3-max", true},
           {"deepseek", "deepseek-v4-pro", true},
           {"ark", "doubao-seed-1-6-250615", true},
           {"anthropic", "claude-opus-4-8", true},
           {"anthropic", "claude-fable-5-pro", true}})
    EXPECT_EQ(pv::served_by_chat_endpoint(row(provider), model), served)
        << provider << " " << model;
}

TEST(ProviderTable, SupportsImages) {
  struct Case {
    const char* provider;
    const char* model;
    bool want;
  } cases[] = {
      {"qwen", "Qwen-VL-Max", true},      {"qwen", "qwen-omni-turbo", true},
      {"qwen", "qwen-plus", false},       {"ark", "doubao-seed-1-6-flash", true},
      {"ark", "doubao-1-5-pro", false},   {"ark", "doubao-Vision", true},
      {"openai", "GPT-4o-mini", true},    {"openai", "o1", false},
      {"openai", "o4-mini", true},        {"anthropic", "", true},
      {"deepseek", "deepseek-vl", false}, {"other", "gpt-4o", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(pv::supports_images(c.provider, c.model), c.want) << c.provider << " " << c.model;
}

TEST(ProviderTable, NewMsgIsPlain) {
  const pv::Msg m = pv::new_msg("user", "");
  EXPECT_EQ(m, (pv::Msg{"user", "", {}, "", {}}));
  EXPECT_EQ(pv::new_msg("whatever", "x").role, "whatever");
}

}  // namespace
