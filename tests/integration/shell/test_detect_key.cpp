// detect_key with the real key probe against a loopback provider per row: the probes run at the
// same time, calls run side by side, and a key with the Anthropic prefix reaches only that
// provider.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_provider.hpp"
#include "fakes/shell_app.hpp"
#include "fakes/shell_reply.hpp"
#include "providers/provider_table.hpp"
#include "shell/commands.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pv::Json;

// Each provider's answer to a listing: long enough that probes run one after another (twice
// this, or five times) stand apart from probes run side by side (this and a little), also on a
// busy machine; and well within the probe's own 10 s limit.
constexpr auto LIST_DELAY = 4s;

// A provider of every row, listing the row's first known model.
struct Row {
  std::string id;
  std::string env;
  std::string models_path;
  std::string model;
};
// Made on first use: the provider table of another file may not stand yet at static start.
const std::vector<Row>& rows() {
  static const std::vector<Row> made = [] {
    std::vector<Row> out;
    for (const pv::ProviderSpec& p : pv::PROVIDERS)
      out.push_back({p.id, p.origin.env_name, p.api_path + "/models", p.models.at(0)});
    return out;
  }();
  return made;
}
// The first row of each API style.
std::size_t first_row(bool anthropic_api) {
  for (std::size_t i = 0; i < pv::PROVIDERS.size(); ++i)
    if (pv::PROVIDERS[i].anthropic_api == anthropic_api) return i;
  return pv::PROVIDERS.size();
}

class DetectKey : public ::testing::Test {
 protected:
  DetectKey() {
    for (const Row& row : rows()) {
      auto p = std::make_unique<pvtest::FakeProvider>();
      pvtest::FakeReply list;
      list.content_type = "application/json";
      list.body = R"({"data":[{"id":")" + std::string(row.model) + R"("}]})";
      list.head_delay = LIST_DELAY;
      p->script(row.models_path, {list});
      env.set(row.env, p->origin());
      providers.push_back(std::move(p));
    }
  }

  std::shared_ptr<pvtest::RecordingReply> start(const std::string& key) {
    auto reply = std::make_shared<pvtest::RecordingReply>();
    EXPECT_TRUE(pv::invoke_dispatch(app, pv, "detect_key", {{"key", key}}, reply));
    return reply;
  }

  pvtest::TempHome home;
  pvtest::ScopedEnv env;
  std::vector<std::unique_ptr<pvtest::FakeProvider>> providers;
  std::shared_ptr<pvtest::FakeApp> app = std::make_shared<pvtest::FakeApp>();
  pv::PV pv = pv::PV::create();
};

TEST_F(DetectKey, SlowProvidersAnswerInTheTimeOfOne) {
  const auto t0 = std::chrono::steady_clock::now();
  auto first = start("sk-x");
  auto second = start("sk-y");  // a second call probes beside the first
  auto r1 = first->wait(LIST_DELAY + pvtest::scaled(30s));
  auto r2 = second->wait(LIST_DELAY + pvtest::scaled(30s));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r1 && r2);
  EXPECT_GE(elapsed, LIST_DELAY);
  EXPECT_LT(elapsed, LIST_DELAY + pvtest::scaled(2s)) << "the probes waited for one another";

  const Json list = Json::parse(r1->text);
  ASSERT_EQ(list.size(), rows().size());
  for (std::size_t i = 0; i < rows().size(); ++i) {
    EXPECT_EQ(list[i]["provider_id"], rows()[i].id);
    EXPECT_TRUE(list[i]["ok"]) << list[i];
    EXPECT_EQ(list[i]["default_model"], rows()[i].model) << list[i];
  }
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const auto reqs = providers[i]->requests(rows()[i].models_path);
    ASSERT_EQ(reqs.size(), 2u) << rows()[i].id;
  }
  // The key reaches each provider in its own header, trimmed.
  const std::size_t chat = first_row(false), messages = first_row(true);
  EXPECT_EQ(providers.at(chat)
                ->requests(rows()[chat].models_path)
                .at(0)
                .header("Authorization")
                .substr(0, 7),
            "Bearer ");
  EXPECT_FALSE(providers.at(messages)
                   ->requests(rows()[messages].models_path)
                   .at(0)
                   .header("x-api-key")
                   .empty());
}

TEST_F(DetectKey, AKeyWithTheAnthropicPrefixIsProbedOnThatRowOnly) {
  auto reply = start("  sk-ant-api03-secret ");
  auto r = reply->wait(LIST_DELAY + pvtest::scaled(30s));
  ASSERT_TRUE(r && r->ok);
  const Json list = Json::parse(r->text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["provider_id"], "anthropic");
  EXPECT_TRUE(list[0]["ok"]);
  for (std::size_t i = 0; i < rows().size(); ++i)
    EXPECT_EQ(providers[i]->requests().size(), rows()[i].id == "anthropic" ? 1u : 0u)
        << rows()[i].id;
  const std::size_t messages = first_row(true);
  EXPECT_EQ(providers.at(messages)->requests().at(0).header("x-api-key"), "sk-ant-api03-secret");
}

}  // namespace
