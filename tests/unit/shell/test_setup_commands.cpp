// The provider setup commands through the dispatcher: activation checks in their order, what is
// stored and traced, what the page may see, model changes, and the choice and order of probes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "base/json.hpp"
#include "fakes/shell_app.hpp"
#include "fakes/shell_reply.hpp"
#include "providers/provider_table.hpp"
#include "shell/commands.hpp"
#include "shell/setup_commands.hpp"
#include "store/config.hpp"
#include "support/testkit.hpp"

namespace {

using pv::Json;
using pvtest::error_reply;
using pvtest::ok_reply;
using pvtest::ReplyRecord;

class SetupCommands : public ::testing::Test {
 protected:
  SetupCommands() {
    auto s = std::make_shared<pv::ShellServices>(*pv::default_shell_services());
    s->probe_key = [this](std::string key, const pv::ProviderSpec& row) {
      {
        std::lock_guard lock(mu);
        probes.push_back(row.id + "|" + key);
      }
      if (accepting.count(row.id))
        return pv::ProbeResult{
            row.id, row.label, true, {row.id + "-max", row.id + "-mini"}, row.id + "-max", ""};
      return pv::ProbeResult{row.id, row.label, false, {}, "", "HTTP 401"};
    };
    s->fetch_models = [this](std::string_view id, std::string_view key) {
      std::lock_guard lock(mu);
      fetches.push_back(std::string(id) + "|" + std::string(key));
      return std::vector<std::string>{"deepseek-chat", "deepseek-reasoner"};
    };
    services = s;
  }

  ReplyRecord call(const std::string& name, Json args = Json::object()) {
    return pvtest::call_command(pv::make_command_handler(services), app, pv, name, std::move(args))
        .value_or(ReplyRecord{false, "<none>"});
  }

  std::string config_path() const { return home.data() + "/config.json"; }
  std::vector<Json> trace_lines() const {
    std::vector<Json> out;
    if (!pvtest::exists(home.data() + "/trace.jsonl")) return out;
    std::istringstream in(pvtest::read_file(home.data() + "/trace.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> activate_traces() const {
    std::vector<Json> out;
    for (auto& r : trace_lines())
      if (r["kind"] == "activate") out.push_back(r["data"]);
    return out;
  }

  // get_state also says where the data folder is, for the key screen.
  std::string not_activated_state() const {
    return Json{{"activated", false}, {"data_dir", home.data()}, {"version", "0.4.0"}}.dump();
  }

  pvtest::TempHome home;
  std::shared_ptr<pvtest::FakeApp> app = std::make_shared<pvtest::FakeApp>();
  pv::PV pv = pv::PV::create();
  std::shared_ptr<pv::ShellServices> services;
  std::mutex mu;
  std::vector<std::string> probes;
  std::vector<std::string> fetches;
  std::set<std::string> accepting;
};

const std::string NOT_ACTIVATED_VIEW = R"({"activated":false,"version":"0.4.0"})";

TEST_F(SetupCommands, ActivationRefusalsComeInTheirOrderAndKeepTheOldSetup) {
  ASSERT_EQ(call("activate", {{"providerId", "ark"}, {"key", "old-key"}, {"model", "doubao"}}).ok,
            true);
  const std::string stored = pvtest::read_file(config_path());
  struct Case {
    Json args;
    std::string error;
  };
  const std::string unsafe = "不安全的接口地址(只允许 https,或本机的 http): ";
  const std::vector<Case> cases{
      {{{"providerId", "DeepSeek"}, {"key", "k"}, {"model", "m"}}, "未知 provider"},
      {{{"providerId", " deepseek"}, {"key", "k"}, {"model", "m"}}, "未知 provider"},
      {{{"providerId", "deepseek "}, {"key", "k"}, {"model", "m"}}, "未知 provider"},
      {{{"providerId", "nope"}, {"key", "  "}, {"model", ""}}, "未知 provider"},
      {{{"providerId", ""}, {"key", ""}, {"model", "m"}, {"baseUrl", "http://evil.example"}},
       "未知 provider"},
      {{{"providerId", "deepseek"}, {"key", " \t\n"}, {"model", "m"}}, "key 和模型不能为空"},
      {{{"providerId", "deepseek"}, {"key", "k"}, {"model", "\u3000"}}, "key 和模型不能为空"},
      {{{"providerId", "deepseek"},
        {"key", ""},
        {"model", "m"},
        {"baseUrl", "http://evil.example"}},
       "key 和模型不能为空"},
      {{{"providerId", "deepseek"},
        {"key", "k"},
        {"model", "m"},
        {"baseUrl", "http://evil.example/v1"}},
       unsafe + "http://evil.example/v1"},
      {{{"providerId", "deepseek"},
        {"key", "k"},
        {"model", "m"},
        {"baseUrl", "ftp://127.0.0.1/v1"}},
       unsafe + "ftp://127.0.0.1/v1"},
      {{{"providerId", "deepseek"},
        {"key", "k"},
        {"model", "m"},
        {"baseUrl", " https://x.example"}},
       unsafe + " https://x.example"},
      {{{"providerId", "deepseek"},
        {"key", "k"},
        {"model", "m"},
        {"baseUrl", "api.example.com/v1"}},
       unsafe + "api.example.com/v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("activate", c.args), error_reply(c.error)) << c.args;
    EXPECT_EQ(pvtest::read_file(config_path()), stored) << c.args;
  }
  EXPECT_EQ(activate_traces().size(), 1u);
}

TEST_F(SetupCommands, ActivationStoresTrimmedFieldsAndTracesTheModelAsGiven) {
  struct Case {
    Json args;
    pv::AppConfig stored;
    std::string reply;
  };
  const std::vector<Case> cases{
      {{{"providerId", "qwen"}, {"key", " \u3000sk-q\t"}, {"model", " auto "}},
       {"qwen", "sk-q", "auto", "", "通义千问"},
       R"({"activated":true,"model":"auto","provider_id":"qwen","provider_label":"通义千问","version":"0.4.0"})"},
      {{{"providerId", "openai"}, {"key", "sk-o"}, {"model", "gpt-4o"}, {"baseUrl", nullptr}},
       {"openai", "sk-o", "gpt-4o", "", "OpenAI"},
       ""},
      {{{"providerId", "openai"}, {"key", "sk-o"}, {"model", "gpt-4o"}, {"baseUrl", ""}},
       {"openai", "sk-o", "gpt-4o", "", "OpenAI"},
       ""},
      {{{"providerId", "openai"},
        {"key", "sk-o"},
        {"model", "gpt-4o"},
        {"baseUrl", "https://proxy.example/v1/ "}},
       {"openai", "sk-o", "gpt-4o", "https://proxy.example/v1/ ", "OpenAI"},
       ""},
      {{{"providerId", "deepseek"},
        {"key", "sk-d"},
        {"model", "deepseek-chat"},
        {"baseUrl", "http://127.0.0.1:8080"}},
       {"deepseek", "sk-d", "deepseek-chat", "http://127.0.0.1:8080", "DeepSeek"},
       ""},
      {{{"providerId", "anthropic"},
        {"key", "sk-ant-x"},
        {"model", "claude"},
        {"baseUrl", "http://localhost:9/v1"}},
       {"anthropic", "sk-ant-x", "claude", "http://localhost:9/v1", "Claude"},
       ""},
  };
  std::vector<Json> expected_traces;
  for (const auto& c : cases) {
    const ReplyRecord r = call("activate", c.args);
    ASSERT_TRUE(r.ok) << c.args << " " << r.text;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.text, c.reply);
    }
    EXPECT_EQ(pv::load_config(), c.stored) << c.args;
    EXPECT_EQ(std::filesystem::status(config_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    expected_traces.push_back(Json{{"model", c.args["model"]}, {"provider", c.args["providerId"]}});
  }
  EXPECT_EQ(activate_traces(), expected_traces);
  EXPECT_EQ(activate_traces().front(), (Json{{"model", " auto "}, {"provider", "qwen"}}));
}

TEST_F(SetupCommands, AFailedWriteIsTheErrorAndLeavesNoTrace) {
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(config_path() + "/blocked");
  const ReplyRecord r = call("activate", {{"providerId", "qwen"}, {"key", "k"}, {"model", "m"}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.text.empty());
  EXPECT_EQ(r.text.find("provider"), std::string::npos) << r.text;
  EXPECT_TRUE(activate_traces().empty());
  EXPECT_EQ(call("get_state"), ok_reply(not_activated_state()));
}

TEST_F(SetupCommands, ThePageNeverSeesTheKeyOrTheEndpoint) {
  const Json args{{"providerId", "openai"},
                  {"key", "sk-secret-4711"},
                  {"model", "gpt-4o"},
                  {"baseUrl", "https://hidden-endpoint.example/v1"}};
  std::vector<ReplyRecord> replies{call("activate", args), call("get_state"),
                                   call("set_model", {{"model", "gpt-4o-mini"}})};
  for (const auto& r : replies) {
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(r.text.find("sk-secret"), std::string::npos) << r;
    EXPECT_EQ(r.text.find("hidden-endpoint"), std::string::npos) << r;
  }
  EXPECT_EQ(
      replies[2].text,
      R"({"activated":true,"model":"gpt-4o-mini","provider_id":"openai","provider_label":"OpenAI","version":"0.4.0"})");
}

TEST_F(SetupCommands, SetModelChangesOnlyTheModel) {
  EXPECT_EQ(call("set_model", {{"model", "x"}}), error_reply("未激活"));
  EXPECT_FALSE(pvtest::exists(config_path()));

  ASSERT_TRUE(
      call("activate",
           {{"providerId", "ark"}, {"key", "k"}, {"model", "m"}, {"baseUrl", "https://a.example"}})
          .ok);
  EXPECT_TRUE(call("set_model", {{"model", "\u3000doubao-pro "}}).ok);
  EXPECT_EQ(pv::load_config(),
            (pv::AppConfig{"ark", "k", "doubao-pro", "https://a.example", "火山方舟"}));

  // A blank model reads as no setup, though the file still holds provider and key.
  EXPECT_EQ(call("set_model", {{"model", "  "}}), ok_reply(NOT_ACTIVATED_VIEW));
  EXPECT_EQ(call("get_state"), ok_reply(not_activated_state()));
  EXPECT_NE(pvtest::read_file(config_path()).find("\"k\""), std::string::npos);
  EXPECT_EQ(call("set_model", {{"model", "m"}}), error_reply("未激活"));
}

TEST_F(SetupCommands, DeactivateRemovesTheSetupAndNeverFails) {
  EXPECT_EQ(call("deactivate"), ok_reply(NOT_ACTIVATED_VIEW));
  ASSERT_TRUE(call("activate", {{"providerId", "qwen"}, {"key", "k"}, {"model", "m"}}).ok);
  EXPECT_EQ(call("deactivate"), ok_reply(NOT_ACTIVATED_VIEW));
  EXPECT_FALSE(pvtest::exists(config_path()));
  EXPECT_EQ(call("list_models"), ok_reply("[]"));
  EXPECT_TRUE(fetches.empty());
}

TEST_F(SetupCommands, ListModelsAsksTheConfiguredProvider) {
  ASSERT_TRUE(call("activate", {{"providerId", "deepseek"},
                                {"key", " sk-d "},
                                {"model", "m"},
                                {"baseUrl", "https://elsewhere.example"}})
                  .ok);
  EXPECT_EQ(call("list_models"), ok_reply(R"(["deepseek-chat","deepseek-reasoner"])"));
  EXPECT_EQ(fetches, std::vector<std::string>{"deepseek|sk-d"});
}

TEST_F(SetupCommands, DetectKeyChoosesRowsAndPutsAcceptedOnesFirst) {
  struct Case {
    std::string key;
    std::set<std::string> accepting;
    std::vector<std::string> probed;  // row|key as the probe got it, sorted
    std::vector<std::string> order;   // provider ids of the reply
  };
  std::vector<std::string> table;  // the rows' ids in table order
  for (const auto& row : pv::PROVIDERS) table.push_back(row.id);
  auto probed_all = [&](const std::string& key) {
    std::vector<std::string> out;
    for (const auto& id : table) out.push_back(id + "|" + key);
    std::sort(out.begin(), out.end());
    return out;
  };
  // These first, then the other rows in table order.
  auto first = [&](std::vector<std::string> ids) {
    for (const auto& id : table)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return ids;
  };
  const std::vector<Case> cases{
      {"", {}, probed_all(""), table},
      {" sk-x ", {"qwen", "anthropic"}, probed_all("sk-x"), first({"qwen", "anthropic"})},
      {"sk-x", {"openai"}, probed_all("sk-x"), first({"openai"})},
      {"\u3000sk-ant-api03-abc\n", {}, {"anthropic|sk-ant-api03-abc"}, {"anthropic"}},
      {"sk-ant-", {"anthropic"}, {"anthropic|sk-ant-"}, {"anthropic"}},
      {"sk-an", {}, probed_all("sk-an"), table},
      {"SK-ANT-x", {}, probed_all("SK-ANT-x"), table},
  };
  for (const auto& c : cases) {
    accepting = c.accepting;
    probes.clear();
    const ReplyRecord r = call("detect_key", {{"key", c.key}});
    ASSERT_TRUE(r.ok) << c.key;
    std::vector<std::string> order;
    for (const auto& e : Json::parse(r.text)) order.push_back(e["provider_id"]);
    EXPECT_EQ(order, c.order) << c.key;
    std::sort(probes.begin(), probes.end());
    EXPECT_EQ(probes, c.probed) << c.key;
  }
  EXPECT_FALSE(pvtest::exists(config_path()));
}

TEST_F(SetupCommands, ProbeResultsKeepTheirDeclaredFieldOrder) {
  accepting = {"qwen"};
  const ReplyRecord r = call("detect_key", {{"key", "k"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(
      r.text.substr(0, r.text.find("},") + 1),
      R"([{"provider_id":"qwen","label":"通义千问","ok":true,"models":["qwen-max","qwen-mini"],)"
      R"("default_model":"qwen-max","error":""})");
  EXPECT_NE(
      r.text.find(
          R"({"provider_id":"deepseek","label":"DeepSeek","ok":false,"models":[],"default_model":"","error":"HTTP 401"})"),
      std::string::npos)
      << r.text;
}

TEST(SortProbeResults, IsStableWithinAcceptedAndRefused) {
  auto r = [](std::string id, bool ok) {
    return pv::ProbeResult{std::move(id), "", ok, {}, "", ""};
  };
  std::vector<pv::ProbeResult> v{r("a", false), r("b", true), r("c", false), r("d", true),
                                 r("e", true)};
  pv::sort_probe_results(v);
  std::string ids;
  for (const auto& x : v) ids += x.provider_id;
  EXPECT_EQ(ids, "bdeac");
}

}  // namespace
