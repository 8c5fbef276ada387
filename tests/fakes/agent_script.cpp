#include "fakes/agent_script.hpp"

#include <sstream>

#include "agent/run_task.hpp"
#include "providers/stream_chat.hpp"
#include "store/data_dir.hpp"
#include "store/session_store.hpp"
#include "support/testkit.hpp"

namespace pvtest {
namespace {

using pv::Json;

// The first character boundary at or after byte i.
std::size_t char_boundary(const std::string& s, std::size_t i) {
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::string openai_stream(const std::string& text, const std::vector<ScriptedCall>& calls,
                          const std::string& thinking) {
  std::vector<std::string> chunks;
  auto delta = [&](Json d, Json finish = nullptr) {
    chunks.push_back(pv::json_dump(Json{
        {"choices",
         Json::array({Json{
             {"index", 0}, {"delta", std::move(d)}, {"finish_reason", std::move(finish)}}})}}));
  };
  if (!thinking.empty()) delta(Json{{"reasoning_content", thinking}});
  const std::size_t cut = char_boundary(text, text.size() / 2);
  if (!text.empty()) delta(Json{{"content", text.substr(0, cut)}});
  if (cut < text.size()) delta(Json{{"content", text.substr(cut)}});
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json t{{"index", i}, {"function", Json{{"name", calls[i].name}, {"arguments", ""}}}};
    if (!calls[i].id.empty()) t["id"] = calls[i].id;
    delta(Json{{"tool_calls", Json::array({t})}});
    const std::string& a = calls[i].args;
    const std::size_t mid = char_boundary(a, a.size() / 2);
    delta(Json{
        {"tool_calls",
         Json::array({Json{{"index", i}, {"function", Json{{"arguments", a.substr(0, mid)}}}}})}});
    delta(Json{
        {"tool_calls",
         Json::array({Json{{"index", i}, {"function", Json{{"arguments", a.substr(mid)}}}}})}});
  }
  delta(Json::object(), calls.empty() ? "stop" : "tool_calls");
  chunks.push_back("[DONE]");
  return sse_data(chunks);
}

std::string anthropic_stream(const std::string& text, const std::vector<ScriptedCall>& calls,
                             const std::string& thinking) {
  std::string out;
  auto event = [&](const std::string& name, const Json& data) {
    out += "event: " + name + "\ndata: " + pv::json_dump(data) + "\n\n";
  };
  event("message_start",
        Json{{"type", "message_start"}, {"message", Json{{"id", "msg_1"}, {"role", "assistant"}}}});
  int index = 0;
  if (!thinking.empty()) {
    event("content_block_start", Json{{"type", "content_block_start"},
                                      {"index", index},
                                      {"content_block", Json{{"type", "thinking"}}}});
    event("content_block_delta",
          Json{{"type", "content_block_delta"},
               {"index", index},
               {"delta", Json{{"type", "thinking_delta"}, {"thinking", thinking}}}});
    ++index;
  }
  if (!text.empty()) {
    const std::size_t cut = char_boundary(text, text.size() / 2);
    event("content_block_start", Json{{"type", "content_block_start"},
                                      {"index", index},
                                      {"content_block", Json{{"type", "text"}, {"text", ""}}}});
    for (const std::string& piece : {text.substr(0, cut), text.substr(cut)})
      if (!piece.empty())
        event("content_block_delta",
              Json{{"type", "content_block_delta"},
                   {"index", index},
                   {"delta", Json{{"type", "text_delta"}, {"text", piece}}}});
    event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  for (const auto& c : calls) {
    Json block{{"type", "tool_use"}, {"name", c.name}, {"input", Json::object()}};
    if (!c.id.empty()) block["id"] = c.id;
    event("content_block_start",
          Json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
    event("content_block_delta",
          Json{{"type", "content_block_delta"},
               {"index", index},
               {"delta", Json{{"type", "input_json_delta"}, {"partial_json", c.args}}}});
    event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  event("message_delta",
        Json{{"type", "message_delta"},
             {"delta", Json{{"stop_reason", calls.empty() ? "end_turn" : "tool_use"}}}});
  event("message_stop", Json{{"type", "message_stop"}});
  return out;
}

}  // namespace

const char* style_name(ApiStyle style) {
  return style == ApiStyle::OpenAi ? "openai" : "anthropic";
}

std::string answer_stream(ApiStyle style, const std::string& text,
                          const std::vector<ScriptedCall>& calls, const std::string& thinking) {
  return style == ApiStyle::OpenAi ? openai_stream(text, calls, thinking)
                                   : anthropic_stream(text, calls, thinking);
}

FakeReply answer(ApiStyle style, const std::string& text, const std::vector<ScriptedCall>& calls) {
  FakeReply r;
  r.body = answer_stream(style, text, calls);
  r.gap = std::chrono::milliseconds(0);
  return r;
}

FakeReply http_error(int status, const std::string& body) {
  FakeReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body;
  return r;
}

AgentHarness::AgentHarness(ApiStyle s) : style(s) {
  if (style == ApiStyle::OpenAi)
    config = pv::AppConfig{"openai", "sk-test", "gpt-4o", provider.origin() + "/v1", "OpenAI"};
  else
    config = pv::AppConfig{"anthropic", "sk-ant-test", "claude-sonnet-4-20250514",
                           provider.origin() + "/v1", "Anthropic"};
  options.retry_delay = std::chrono::milliseconds(5);
  // Longer than a busy machine takes to answer a confirmation.
  options.confirm_timeout = scaled(std::chrono::seconds(30));
  options.list_limits =
      pv::ListLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};
  pv::StreamLimits limits;
  limits.connect = std::chrono::milliseconds(2000);
  limits.total = std::chrono::milliseconds(30000);
  limits.idle = std::chrono::milliseconds(10000);
  limits.retry_base = std::chrono::milliseconds(1);
  options.model_call = [limits](const pv::AppConfig& c, const std::vector<pv::Msg>& m,
                                const std::vector<pv::ToolDef>& t, const std::vector<Json>& mt,
                                const std::atomic<bool>& stop, const pv::StreamEventSink& on) {
    return pv::stream_chat(c, m, t, mt, stop, on, limits);
  };
}

AgentHarness::~AgentHarness() {
  join();
}

void AgentHarness::use_row(const std::string& provider_id, const std::string& model) {
  config.provider_id = provider_id;
  config.model = model;
  provider.enforce(provider_id);
}

std::string AgentHarness::chat_path() const {
  return style == ApiStyle::OpenAi ? "/v1/chat/completions" : "/v1/messages";
}

void AgentHarness::run(const std::string& text, pv::PermissionMode mode,
                       std::vector<std::string> images, const std::string& session_id) {
  start(text, mode, std::move(images), session_id);
  join();
}

void AgentHarness::start(const std::string& text, pv::PermissionMode mode,
                         std::vector<std::string> images, const std::string& session_id) {
  join();
  pv.busy_flag->store(true);  // as send_message claims it
  task_ = std::thread([this, text, mode, images = std::move(images), session_id] {
    pv::run_task(config, session_id, text, images, sink, pv, mode, options);
  });
}

void AgentHarness::join() {
  if (task_.joinable()) task_.join();
}

std::vector<Json> AgentHarness::chat_requests() const {
  std::vector<Json> out;
  for (const auto& r : provider.requests(chat_path())) out.push_back(Json::parse(r.body));
  return out;
}

std::optional<pv::Session> AgentHarness::session(const std::string& id) const {
  return pv::load_session(id);
}

std::vector<Json> AgentHarness::trace() const {
  std::vector<Json> out;
  std::istringstream in(read_file(pv::data_dir() + "/trace.jsonl"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

std::vector<std::string> AgentHarness::trace_kinds() const {
  std::vector<std::string> out;
  for (const auto& r : trace()) out.push_back(r["kind"]);
  return out;
}

}  // namespace pvtest
