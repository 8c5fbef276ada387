// The model list and the key probe against the loopback fake provider.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "fakes/fake_provider.hpp"
#include "providers/model_list.hpp"
#include "support/testkit.hpp"

namespace {

using pvtest::FakeProvider;
using pvtest::FakeReply;
using Names = std::vector<std::string>;

FakeReply json(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// Points every row at one fake (a closed port when `closed`).
struct Env {
  explicit Env(const std::string& origin) {
    for (const char* v : {"PIVORA_ORIGIN_DEEPSEEK", "PIVORA_ORIGIN_QWEN", "PIVORA_ORIGIN_ARK",
                          "PIVORA_ORIGIN_OPENAI", "PIVORA_ORIGIN_ANTHROPIC"})
      env.set(v, origin);
  }
  pvtest::ScopedEnv env;
};

std::string path_of(const char* provider, const char* leaf) {
  return pv::find_provider(provider)->api_path + leaf;
}

TEST(FetchModels, ChatModelsInKnownOrderOrTheFallbackList) {
  struct Case {
    const char* name;
    const char* provider;
    FakeReply reply;
    Names want;
  } cases[] = {
      {"filtered and ranked",
       "openai",
       json(
           200,
           R"({"data":[{"id":"text-embedding-3-small"},{"id":"gpt-4o"},{"id":"gpt-5.1-mini"},{"id":"babbage-002"}]})"),
       {"gpt-5.1-mini", "gpt-4o", "babbage-002"}},
      {"odd elements skipped, duplicates kept",
       "openai",
       json(200, R"({"data":[1,{"id":5},"gpt-4o",{"name":"x"},{"id":"gpt-4o"},{"id":"gpt-4o"}]})"),
       {"gpt-4o", "gpt-4o"}},
      {"empty data", "openai", json(200, R"({"data":[]})"), {"gpt-4o"}},
      {"no data",
       "deepseek",
       json(200, R"({"object":"list"})"),
       {"deepseek-chat", "deepseek-v4-pro"}},
      {"all rejected",
       "qwen",
       json(200, R"({"data":[{"id":"qwen-tts"},{"id":"wanx-v1"}]})"),
       {"qwen-plus"}},
      {"not json", "ark", json(200, "<html>"), {"doubao-seed-1-6-250615"}},
      {"201 is no list", "openai", json(201, R"({"data":[{"id":"gpt-5"}]})"), {"gpt-4o"}},
      {"401",
       "anthropic",
       json(401, R"({"error":{"message":"invalid x-api-key"}})"),
       {"claude-sonnet-4-6"}},
  };
  for (auto& c : cases) {
    FakeProvider fake;
    Env env(fake.origin());
    fake.script(path_of(c.provider, "/models"), {c.reply});
    EXPECT_EQ(pv::fetch_models(c.provider, "k"), c.want) << c.name;
    EXPECT_EQ(fake.requests().size(), 1u) << c.name;
  }
}

TEST(FetchModels, AuthenticatesByStyleAndUnknownIdsSendNothing) {
  FakeProvider fake;
  Env env(fake.origin());
  fake.script("/v1/models",
              {json(200, R"({"data":[{"id":"claude-haiku-4-5"},{"id":"claude-opus-4-8"}]})")});
  EXPECT_EQ(pv::fetch_models("anthropic", "sk-ant"),
            (Names{"claude-opus-4-8", "claude-haiku-4-5"}));
  // No known openai model among them: they keep the reply's order.
  EXPECT_EQ(pv::fetch_models("openai", "sk-oa"), (Names{"claude-haiku-4-5", "claude-opus-4-8"}));
  const auto got = fake.requests("/v1/models");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(got[0].has_header("Authorization"));
  EXPECT_EQ(got[1].header("Authorization"), "Bearer sk-oa");
  EXPECT_FALSE(got[1].has_header("x-api-key"));

  EXPECT_TRUE(pv::fetch_models("nope", "k").empty());
  EXPECT_TRUE(pv::fetch_models("", "k").empty());
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(FetchModels, NoNetworkGivesTheFallbackList) {
  Env env("http://127.0.0.1:1");
  EXPECT_EQ(pv::fetch_models("deepseek", "k"), (Names{"deepseek-chat", "deepseek-v4-pro"}));
}

TEST(ProbeKey, Verdicts) {
  struct Case {
    const char* name;
    const char* provider;
    FakeReply list;
    std::optional<FakeReply> chat;  // when a chat request is expected
    bool ok;
    Names models;
    std::string default_model;
    std::string error;
  } cases[] = {
      {"listed models, unsorted",
       "openai",
       json(200, R"({"data":[{"id":"gpt-4o-mini"},{"id":"whisper-1"},{"id":"gpt-5"}]})"),
       std::nullopt,
       true,
       {"gpt-4o-mini", "gpt-5"},
       "gpt-5",
       ""},
      {"no known model: first is default",
       "qwen",
       json(200, R"({"data":[{"id":"my-finetune"}]})"),
       std::nullopt,
       true,
       {"my-finetune"},
       "my-finetune",
       ""},
      {"empty list: first fallback is default",
       "openai",
       json(200, "not json"),
       std::nullopt,
       true,
       {},
       "gpt-4o",
       ""},
      {"401 with message",
       "openai",
       json(401, R"({"error":{"message":"Incorrect API key provided"}})"),
       std::nullopt,
       false,
       {},
       "",
       "Incorrect API key provided"},
      {"401 empty body", "ark", json(401, ""), std::nullopt, false, {}, "", "HTTP 401"},
      {"403 top-level message",
       "qwen",
       json(403, R"({"error":{"message":5},"message":"top"})"),
       std::nullopt,
       false,
       {},
       "",
       "top"},
      {"anthropic 404: no chat request",
       "anthropic",
       json(404, ""),
       std::nullopt,
       false,
       {},
       "",
       "HTTP 404"},
      {"anthropic 404 message",
       "anthropic",
       json(404, R"({"error":{"message":"not found"}})"),
       std::nullopt,
       false,
       {},
       "",
       "not found"},
      {"anthropic 201",
       "anthropic",
       json(201, R"({"data":[]})"),
       std::nullopt,
       false,
       {},
       "",
       "HTTP 201"},
      // A rate limit comes after the key was authenticated, in either style.
      {"anthropic 429: an authenticated key, only busy",
       "anthropic",
       json(
           429,
           R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests has exceeded your rate limit"}})"),
       std::nullopt,
       true,
       {"claude-sonnet-4-6"},
       "claude-sonnet-4-6",
       ""},
      // The default is one the chat endpoint serves: gpt-5.2-pro is only served by the Responses
      // API.
      {"listed Responses-only model is no default",
       "openai",
       json(200, R"({"data":[{"id":"gpt-5.2-pro"},{"id":"gpt-5.2"},{"id":"gpt-5.1-codex"}]})"),
       std::nullopt,
       true,
       {"gpt-5.2-pro", "gpt-5.2", "gpt-5.1-codex"},
       "gpt-5.2",
       ""},
      {"a ChatGPT snapshot takes no tools: no default",
       "openai",
       json(200, R"({"data":[{"id":"gpt-5-chat-latest"},{"id":"gpt-5"}]})"),
       std::nullopt,
       true,
       {"gpt-5-chat-latest", "gpt-5"},
       "gpt-5",
       ""},
      {"only Responses-only models listed: the fallback default",
       "openai",
       json(200, R"({"data":[{"id":"gpt-5-pro"},{"id":"gpt-5-codex"}]})"),
       std::nullopt,
       true,
       {"gpt-5-pro", "gpt-5-codex"},
       "gpt-4o",
       ""},
      {"chat 200",
       "deepseek",
       json(404, ""),
       json(200, "{}"),
       true,
       {"deepseek-chat", "deepseek-v4-pro"},
       "deepseek-chat",
       ""},
      {"chat 400",
       "deepseek",
       json(404, R"({"error":{"message":"x"}})"),
       json(400, "{}"),
       true,
       {"deepseek-chat", "deepseek-v4-pro"},
       "deepseek-chat",
       ""},
      {"201 list goes on to chat",
       "openai",
       json(201, "{}"),
       json(200, ""),
       true,
       {"gpt-4o"},
       "gpt-4o",
       ""},
      {"chat 401",
       "qwen",
       json(500, ""),
       json(401, R"({"error":{"message":"bad key"}})"),
       false,
       {},
       "",
       "HTTP 401"},
      {"chat 403", "ark", json(404, ""), json(403, ""), false, {}, "", "HTTP 403"},
      {"chat 429: an authenticated key, only busy",
       "deepseek",
       json(404, ""),
       json(429, ""),
       true,
       {"deepseek-chat", "deepseek-v4-pro"},
       "deepseek-chat",
       ""},
      {"chat 503 is no verified key",
       "deepseek",
       json(404, ""),
       json(503, ""),
       false,
       {},
       "",
       "HTTP 503"},
  };
  for (auto& c : cases) {
    FakeProvider fake;
    Env env(fake.origin());
    fake.script(path_of(c.provider, "/models"), {c.list});
    if (c.chat) fake.script(path_of(c.provider, "/chat/completions"), {*c.chat});
    const pv::ProviderSpec& row = *pv::find_provider(c.provider);
    const pv::ProbeResult r = pv::probe_provider_key("sk-1", row);
    EXPECT_EQ(r, (pv::ProbeResult{row.id, row.label, c.ok, c.models, c.default_model, c.error}))
        << c.name;
    const auto chats = fake.requests(path_of(c.provider, "/chat/completions"));
    ASSERT_EQ(chats.size(), c.chat ? 1u : 0u) << c.name;
    if (c.chat) {
      EXPECT_EQ(chats[0].method, "POST");
      EXPECT_EQ(chats[0].header("Authorization"), "Bearer sk-1");
      EXPECT_EQ(chats[0].header("Content-Type"), "application/json");
      EXPECT_EQ(chats[0].body,
                R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":")" +
                    row.fallback_models.front() + "\"}");
    }
  }
}

// OpenAI's project keys may be restricted to some scopes: one that may chat but not read the
// model list is a working key, offered with the row's fallback models; one that may do neither,
// or a 403 that names no missing right, stays refused.
TEST(ProbeKey, ARestrictedKeyIsJudgedByWhatItMayDo) {
  struct Case {
    const char* name;
    std::set<std::string> scopes;
    std::optional<FakeReply> list;  // instead of the scope rule
    bool ok;
    std::size_t chats;
    std::string error;
  } cases[] = {
      {"may chat", {"model.request"}, std::nullopt, true, 1, ""},
      {"may do neither", {}, std::nullopt, false, 1, "HTTP 403"},
      {"may list", {"api.model.read"}, std::nullopt, true, 0, ""},
      {"a 403 that names no right",
       {"api.model.read", "model.request"},
       json(403, R"({"error":{"message":"Country, region, or territory not supported"}})"),
       false,
       0,
       "Country, region, or territory not supported"},
  };
  for (auto& c : cases) {
    FakeProvider fake;
    Env env(fake.origin());
    fake.restrict_key("sk-proj-1", c.scopes);
    fake.script("/v1/models", {c.list ? *c.list : json(200, R"({"data":[{"id":"gpt-5"}]})")});
    fake.script("/v1/chat/completions", {json(200, "{}")});
    const pv::ProbeResult r = pv::probe_provider_key("sk-proj-1", *pv::find_provider("openai"));
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.ok && c.chats == 1) {
      EXPECT_EQ(r.models, Names{"gpt-4o"}) << c.name;  // the row's fallback list
      EXPECT_EQ(r.default_model, "gpt-4o") << c.name;
    }
    EXPECT_EQ(fake.requests("/v1/chat/completions").size(), c.chats) << c.name;
  }
}

TEST(ProbeKey, NoNetworkIsNotOkForEveryRow) {
  Env env("http://127.0.0.1:1");
  for (const auto& row : pv::PROVIDERS) {
    const pv::ProbeResult r = pv::probe_provider_key("k", row);
    EXPECT_FALSE(r.ok) << row.id;
    EXPECT_EQ(r.error.rfind("网络错误: ", 0), 0u) << r.error;
    EXPECT_GT(r.error.size(), std::string("网络错误: ").size());
    EXPECT_TRUE(r.models.empty() && r.default_model.empty());
  }
}

TEST(ProbeKey, ResultJsonKeepsTheDeclaredFieldOrder) {
  const pv::ProbeResult r{"qwen", "通义千问", true, {"qwen-plus", "qwen-max"}, "qwen-max", ""};
  EXPECT_EQ(
      pv::json_dump(pv::write_probe_result(r)),
      R"({"provider_id":"qwen","label":"通义千问","ok":true,"models":["qwen-plus","qwen-max"],)"
      R"("default_model":"qwen-max","error":""})");
}

}  // namespace
