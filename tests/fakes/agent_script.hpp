#pragma once
// What the agent tests need around run_task: model answers written as streams of either API
// style, and a harness that points a task at the loopback fake provider inside a temporary
// home, records its events and reads back its session and trace log.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/task_state.hpp"
#include "base/json.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/recording_sink.hpp"
#include "shared_state/app_state.hpp"
#include "store/session_types.hpp"
#include "support/testkit.hpp"

namespace pvtest {

enum class ApiStyle { OpenAi, Anthropic };
const char* style_name(ApiStyle style);

struct ScriptedCall {
  std::string id;  // empty: the provider sends none
  std::string name;
  std::string args;
};

// One streamed answer: reasoning (when given), the text in two pieces, then the tool calls.
std::string answer_stream(ApiStyle style, const std::string& text,
                          const std::vector<ScriptedCall>& calls = {},
                          const std::string& thinking = "");
FakeReply answer(ApiStyle style, const std::string& text,
                 const std::vector<ScriptedCall>& calls = {});
FakeReply http_error(int status, const std::string& body = "{\"error\":\"busy\"}");

class AgentHarness {
 public:
  explicit AgentHarness(ApiStyle style);
  ~AgentHarness();

  ApiStyle style;
  TempHome home;
  FakeProvider provider;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  pv::PV pv = pv::PV::create();
  pv::AppConfig config;
  pv::TaskOptions options;

  // Points the task at one provider row and model, and has the fake refuse what that
  // provider's API refuses. The row must speak this harness's API style.
  void use_row(const std::string& provider_id, const std::string& model);

  // The path the model calls go to.
  std::string chat_path() const;
  void script(std::vector<FakeReply> replies) { provider.script(chat_path(), std::move(replies)); }

  // Runs one task to its end on a thread of its own, as the shell does.
  void run(const std::string& text, pv::PermissionMode mode = pv::PermissionMode::Auto,
           std::vector<std::string> images = {}, const std::string& session_id = "s1");
  // Starts one; join() waits for it.
  void start(const std::string& text, pv::PermissionMode mode = pv::PermissionMode::Auto,
             std::vector<std::string> images = {}, const std::string& session_id = "s1");
  void join();

  // The request bodies the model calls sent, parsed.
  std::vector<pv::Json> chat_requests() const;
  std::optional<pv::Session> session(const std::string& id = "s1") const;
  std::vector<pv::Json> trace() const;
  std::vector<std::string> trace_kinds() const;
  std::vector<std::string> event_types() const { return sink->types(); }

 private:
  std::thread task_;
};

}  // namespace pvtest
