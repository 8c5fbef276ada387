// Tool tasks against a fake that refuses what each provider's API refuses: every task runs to
// its end, and the next task of the same session still goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent_texts.hpp"
#include "fakes/agent_script.hpp"
#include "providers/model_list.hpp"
#include "providers/provider_table.hpp"
#include "providers/request_body.hpp"
#include "providers/stream_chat.hpp"
#include "providers/stream_parse.hpp"
#include "store/session_store.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pv::Json;
using pvtest::AgentHarness;
using pvtest::ApiStyle;
using pvtest::FakeReply;
using pvtest::ScriptedCall;

struct Row {
  const char* id;
  const char* model;
  ApiStyle style;
};

// Every row with a model of its own list (the DeepSeek one thinks by default).
const Row ROWS[] = {
    {"deepseek", "deepseek-v4-pro", ApiStyle::OpenAi},
    {"qwen", "qwen-plus", ApiStyle::OpenAi},
    {"ark", "doubao-seed-1-6-250615", ApiStyle::OpenAi},
    {"openai", "gpt-4o", ApiStyle::OpenAi},
    {"anthropic", "claude-sonnet-4-6", ApiStyle::Anthropic},
};

FakeReply reply(std::string body) {
  FakeReply r;
  r.body = std::move(body);
  r.gap = 0ms;
  return r;
}

// A whole answer, with reasoning first.
FakeReply thought(ApiStyle style, const std::string& text,
                  const std::vector<ScriptedCall>& calls = {}) {
  return reply(pvtest::answer_stream(style, text, calls, "先想一想:" + text));
}

std::string chunk(Json delta, Json finish = nullptr) {
  return pvtest::sse_data({pv::json_dump(Json{
      {"choices",
       Json::array({Json{
           {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}})});
}

std::string event(const Json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + pv::json_dump(data) + "\n\n";
}

// An answer whose write_file call is cut inside its arguments by the output limit (or, with
// `reason`, by the Messages API's other cut).
FakeReply cut_call(ApiStyle style, const std::string& id,
                   const std::string& reason = "max_tokens") {
  const std::string partial = R"({"path":"~/长文.md","content":"很长很长)";
  if (style == ApiStyle::OpenAi)
    return reply(
        chunk(Json{{"reasoning_content", "写一个长文件"}}) +
        chunk(Json{{"tool_calls", Json::array({Json{{"index", 0},
                                                    {"id", id},
                                                    {"function", Json{{"name", "write_file"},
                                                                      {"arguments", ""}}}}})}}) +
        chunk(
            Json{{"tool_calls",
                  Json::array({Json{{"index", 0}, {"function", Json{{"arguments", partial}}}}})}}) +
        chunk(Json::object(), "length") + "data: [DONE]\n\n");
  return reply(
      event(
          Json{{"type", "message_start"}, {"message", Json{{"id", "m"}, {"role", "assistant"}}}}) +
      event(Json{{"type", "content_block_start"},
                 {"index", 0},
                 {"content_block", Json{{"type", "tool_use"},
                                        {"id", id},
                                        {"name", "write_file"},
                                        {"input", Json::object()}}}}) +
      event(Json{{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", Json{{"type", "input_json_delta"}, {"partial_json", partial}}}}) +
      event(Json{{"type", "content_block_stop"}, {"index", 0}}) +
      event(Json{{"type", "message_delta"}, {"delta", Json{{"stop_reason", reason}}}}) +
      event(Json{{"type", "message_stop"}}));
}

// An answer whose connection closes before its end marker.
FakeReply cut_stream(ApiStyle style, const std::string& text) {
  std::string body = pvtest::answer_stream(style, text);
  body.erase(style == ApiStyle::OpenAi ? body.find("data: {\"choices\":[{\"delta\":{}")
                                       : body.find("event: message_delta"));
  return reply(body);
}

const ScriptedCall READ_NOTE{"c_read", "read_file", R"({"path":"~/note.txt"})"};
const ScriptedCall WRITE_SHORT{"c_write", "write_file", R"({"path":"~/长文.md","content":"短"})"};

// What every task of these tests shares: it ran to `status`, and the fake refused nothing.
void expect_task(AgentHarness& h, const Row& row, const std::string& status, std::size_t task = 0) {
  const auto done = h.sink->of_type("done");
  ASSERT_GT(done.size(), task) << row.id;
  EXPECT_EQ(done[task]["status"], status)
      << row.id << " task " << task << ": " << done[task]["text"];
  EXPECT_EQ(h.provider.refusals(), std::vector<std::string>{}) << row.id;
}

// A second task in the same session: its request carries the whole history, which the API
// must still take.
void second_task_completes(AgentHarness& h, const Row& row) {
  const std::size_t before = h.sink->of_type("done").size();
  h.script({pvtest::answer(row.style, "好的,接着来。")});
  h.run("继续");
  expect_task(h, row, "completed", before);
}

TEST(ProviderRules, TheFakeRefusesWhatEachApiRefuses) {
  const Json tool_turn =
      Json{{"content", ""},
           {"role", "assistant"},
           {"tool_calls", Json::array({Json{{"function", Json{{"arguments", R"({"path":"~/a)"},
                                                              {"name", "write_file"}}},
                                            {"id", "c1"},
                                            {"type", "function"}}})}};
  const Json tool_result = Json{{"content", "ok"}, {"role", "tool"}, {"tool_call_id", "c1"}};
  const Json user = Json{{"content", "hi"}, {"role", "user"}};
  auto chat = [](const std::string& model, Json messages) {
    return pv::json_dump(
        Json{{"messages", std::move(messages)}, {"model", model}, {"stream", true}});
  };
  auto with_tools = [&](const std::string& model) {
    Json body = Json::parse(chat(model, Json::array({user})));
    body["tools"] = Json::array({Json{{"function", Json{{"name", "ls"}}}, {"type", "function"}}});
    return pv::json_dump(body);
  };
  Json whole_turn = tool_turn;
  whole_turn["tool_calls"][0]["function"]["arguments"] = "{}";
  Json with_reasoning = whole_turn;
  with_reasoning["reasoning_content"] = "";
  const Json svg_part = Json{{"image_url", Json{{"url", "data:image/svg+xml;base64,PHN2Zz4="}}},
                             {"type", "image_url"}};
  auto messages_body = [](Json blocks) {
    return pv::json_dump(
        Json{{"max_tokens", 8192},
             {"messages", Json::array({Json{{"content", std::move(blocks)}, {"role", "user"}}})},
             {"model", "claude-sonnet-4-6"},
             {"stream", true}});
  };
  struct Case {
    const char* name;
    const char* provider;
    std::string body;
    std::string refusal;  // a part of the message; empty: taken
  } cases[] = {
      {"arguments not JSON", "qwen", chat("qwen-plus", {user, tool_turn, tool_result}),
       "function.arguments must be in JSON format"},
      {"whole arguments", "qwen", chat("qwen-plus", {user, whole_turn, tool_result}), ""},
      {"no reasoning on a tool turn, thinking", "deepseek",
       chat("deepseek-v4-pro", {user, whole_turn, tool_result, user}),
       "reasoning_content in the thinking mode must be passed back"},
      {"no reasoning on a tool turn, reasoner", "deepseek",
       chat("deepseek-reasoner", {user, whole_turn, tool_result}),
       "reasoning_content in the thinking mode must be passed back"},
      {"reasoning on the tool turn", "deepseek",
       chat("deepseek-v4-pro", {user, with_reasoning, tool_result}), ""},
      {"no reasoning, no thinking", "deepseek",
       chat("deepseek-chat", {user, whole_turn, tool_result}), ""},
      {"two user messages, thinking", "deepseek", chat("deepseek-reasoner", {user, user}),
       "does not support successive user or assistant messages"},
      {"two user messages elsewhere", "openai", chat("gpt-4o", {user, user}), ""},
      {"tools to a ChatGPT snapshot", "openai", with_tools("gpt-5-chat-latest"),
       "tools is not supported in this model"},
      {"tools to chatgpt-4o-latest", "openai", with_tools("chatgpt-4o-latest"),
       "tools is not supported in this model"},
      {"a ChatGPT snapshot without tools", "openai", chat("gpt-5-chat-latest", Json::array({user})),
       ""},
      {"tools to a snapshot that takes them", "openai", with_tools("gpt-5.1-chat-latest"), ""},
      {"a call left unanswered", "ark", chat("doubao-seed-1-6-250615", {user, whole_turn, user}),
       "must be followed by tool messages"},
      {"an svg picture", "openai",
       chat("gpt-4o", Json::array({Json{{"content", Json::array({svg_part})}, {"role", "user"}}})),
       "unsupported image"},
      {"an svg picture block", "anthropic",
       messages_body(Json::array(
           {Json{{"source",
                  Json{{"data", "PHN2Zz4="}, {"media_type", "image/svg+xml"}, {"type", "base64"}}},
                 {"type", "image"}}})),
       "media_type: Input should be"},
      {"a png picture block", "anthropic",
       messages_body(Json::array({Json{
           {"source", Json{{"data", "iVBO"}, {"media_type", "image/png"}, {"type", "base64"}}},
           {"type", "image"}}})),
       ""},
      {"tool_use input not an object", "anthropic",
       pv::json_dump(Json{
           {"messages", Json::array({Json{{"content", Json::array({Json{{"id", "t"},
                                                                        {"input", Json::array()},
                                                                        {"name", "ls"},
                                                                        {"type", "tool_use"}}})},
                                          {"role", "assistant"}}})}}),
       "valid dictionary"},
  };
  for (const auto& c : cases) {
    const auto refused = pvtest::provider_refusal(c.provider, c.body);
    EXPECT_EQ(refused.has_value(), !c.refusal.empty()) << c.name;
    if (refused) {
      EXPECT_EQ(refused->status, 400) << c.name;
      EXPECT_NE(refused->body.find(c.refusal), std::string::npos)
          << c.name << ": " << refused->body;
    }
  }
}

// The reasoning of a turn that called tools goes back in every later request.
TEST(ProviderRulesTask, ToolTasksWithReasoningComplete) {
  for (const Row& row : ROWS) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    pvtest::write_file(h.home.home() + "/note.txt", "笔记");
    h.script({thought(row.style, "", {READ_NOTE}), thought(row.style, "读完了。"),
              pvtest::answer(row.style, "读笔记")});
    h.run("读一下笔记");
    expect_task(h, row, "completed");
    const auto s = h.session();
    ASSERT_TRUE(s) << row.id;
    EXPECT_EQ(s->msgs.at(1).reasoning, "先想一想:") << row.id;
    if (row.style == ApiStyle::OpenAi) {
      EXPECT_EQ(h.chat_requests().at(1)["messages"][2]["reasoning_content"], "先想一想:") << row.id;
    }
    second_task_completes(h, row);
  }
}

// A session stored before reasoning was kept: its tool turns carry none.
TEST(ProviderRulesTask, AnOldSessionWithToolTurnsStillWorksWithAThinkingModel) {
  for (const char* model : {"deepseek-v4-pro", "deepseek-reasoner"}) {
    const Row row{"deepseek", model, ApiStyle::OpenAi};
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    pv::Session old{"s1", "旧", "2025-01-01 10:00", {}, {}};
    old.msgs.push_back(pv::Msg{"user", "看看目录", {}, "", {}});
    old.msgs.push_back(pv::Msg{"assistant", "", {{"c0", "list_dir", R"({"path":"~"})"}}, "", {}});
    old.msgs.push_back(pv::Msg{"tool", "a.txt", {}, "c0", {}});
    old.msgs.push_back(pv::Msg{"assistant", "有 a.txt。", {}, "", {}});
    pv::save_session(old);
    second_task_completes(h, row);
  }
}

// A call cut inside its arguments is not run; the model is told and retries shorter.
TEST(ProviderRulesTask, ACallCutAtTheOutputLimitIsNotRunAndTheModelRetries) {
  for (const Row& row : ROWS) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    h.script({cut_call(row.style, "c_cut"), thought(row.style, "", {WRITE_SHORT}),
              thought(row.style, "写好了。"), pvtest::answer(row.style, "写文件")});
    h.run("写一篇长文");
    expect_task(h, row, "completed");
    const auto ends = h.sink->of_type("tool_end");
    ASSERT_EQ(ends.size(), 2u) << row.id;
    EXPECT_EQ(ends[0], (Json{{"type", "tool_end"},
                             {"id", "c_cut"},
                             {"ok", false},
                             {"denied", false},
                             {"preview", std::string(pv::CUT_TOOL_TEXT)}}))
        << row.id;
    EXPECT_TRUE(ends[1]["ok"]) << row.id;
    EXPECT_EQ(pvtest::read_file(h.home.home() + "/长文.md"), "短") << row.id;
    // The stored call keeps what came; the request carries {} beside the result that says why.
    const auto s = h.session();
    EXPECT_EQ(s->msgs.at(1).tool_calls.at(0).args_json,
              R"({"path":"~/长文.md","content":"很长很长)")
        << row.id;
    EXPECT_EQ(s->msgs.at(2).content, pv::CUT_TOOL_TEXT) << row.id;
    second_task_completes(h, row);
  }
}

TEST(ProviderRulesTask, AnswersCutAgainAndAgainEndTheTaskWithoutLooping) {
  for (const Row& row : ROWS) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    h.script({cut_call(row.style, "c1"), cut_call(row.style, "c2")});
    h.run("写一篇长文");
    expect_task(h, row, "failed");
    EXPECT_EQ(h.sink->of_type("done").at(0)["text"], pv::CUT_TASK_END_TEXT) << row.id;
    EXPECT_EQ(h.chat_requests().size(), 2u) << row.id;
    EXPECT_FALSE(pvtest::exists(h.home.home() + "/长文.md")) << row.id;
    second_task_completes(h, row);
  }
}

// "Treat the response as truncated": an answer that filled the context window is cut like one
// that reached max_tokens.
TEST(ProviderRulesTask, AnAnswerCutAtTheContextWindowIsACutAnswer) {
  const Row row = ROWS[4];
  const std::string reason = "model_context_window_exceeded";
  std::string half = pvtest::answer_stream(row.style, "只说了一半");
  half.replace(half.find("end_turn"), 8, reason);
  AgentHarness h(row.style);
  h.use_row(row.id, row.model);
  h.script({reply(half), pvtest::answer(row.style, "长答")});
  h.run("写长一点");
  expect_task(h, row, "completed");
  EXPECT_EQ(h.sink->of_type("done").at(0)["text"], "只说了一半" + std::string(pv::CUT_ANSWER_NOTE));
  second_task_completes(h, row);

  AgentHarness calls(row.style);
  calls.use_row(row.id, row.model);
  calls.script({cut_call(row.style, "c1", reason), cut_call(row.style, "c2", reason)});
  calls.run("写一篇长文");
  expect_task(calls, row, "failed");
  EXPECT_EQ(calls.sink->of_type("done").at(0)["text"], pv::CUT_TASK_END_TEXT);
  EXPECT_EQ(calls.sink->of_type("tool_end").at(0)["preview"], pv::CUT_TOOL_TEXT);
  EXPECT_FALSE(pvtest::exists(calls.home.home() + "/长文.md"));
  second_task_completes(calls, row);
}

TEST(ProviderRulesTask, AStopWhileArgumentsStreamLeavesASessionTheApiTakes) {
  for (const Row& row : ROWS) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    FakeReply r = cut_call(row.style, "c_stop");
    // Everything up to the end of the argument piece, then silence.
    const std::string tail = row.style == ApiStyle::OpenAi ? "data: {\"choices\":[{\"delta\":{}"
                                                           : "event: content_block_stop";
    r.body.erase(r.body.find(tail));
    r.body = (row.style == ApiStyle::OpenAi
                  ? chunk(Json{{"content", "先写"}})
                  : event(Json{{"type", "content_block_delta"},
                               {"index", 9},
                               {"delta", Json{{"type", "text_delta"}, {"text", "先写"}}}})) +
             r.body + "\n";
    r.stall_at = r.body.size() - 1;
    r.stall = 20s;
    h.script({r});
    h.start("写一篇长文");
    // The argument piece comes in the same write as the text.
    ASSERT_TRUE(h.sink->wait_for("delta")) << row.id;
    h.pv.stop_flag->store(true);
    h.join();
    expect_task(h, row, "stopped");
    second_task_completes(h, row);
  }
}

// A task that failed before its answer leaves the user's message unanswered.
TEST(ProviderRulesTask, AUserMessageAfterAFailedTaskIsJoinedToTheNext) {
  for (const Row& row :
       {Row{"deepseek", "deepseek-reasoner", ApiStyle::OpenAi}, ROWS[0], ROWS[1], ROWS[4]}) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    h.script({pvtest::http_error(400, R"({"error":{"message":"bad"}})")});
    h.run("第一个问题");
    expect_task(h, row, "failed");
    second_task_completes(h, row);
    if (row.style == ApiStyle::OpenAi) {
      const Json last = h.chat_requests().back()["messages"];
      EXPECT_EQ(last.back(), (Json{{"content", "第一个问题\n\n继续"}, {"role", "user"}})) << row.id;
    }
    EXPECT_EQ(h.session()->msgs.size(), 3u) << row.id;  // stored apart
  }
}

TEST(ProviderRulesTask, ARefusalIsTheMarkedAnswerAndIsNotRetried) {
  const std::string mark(pv::REFUSAL_MARK);
  for (const Row& row : ROWS) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    const FakeReply refusal =
        row.style == ApiStyle::OpenAi
            ? reply(chunk(Json{{"content", nullptr}, {"refusal", "抱歉,我不能帮你做这件事。"}}) +
                    chunk(Json::object(), "stop") + "data: [DONE]\n\n")
            : reply(event(Json{{"type", "message_start"},
                               {"message", Json{{"id", "m"}, {"role", "assistant"}}}}) +
                    event(Json{{"type", "message_delta"},
                               {"delta", Json{{"stop_reason", "refusal"}}}}) +
                    event(Json{{"type", "message_stop"}}));
    h.script({refusal, pvtest::answer(row.style, "拒绝")});
    h.run("做坏事");
    expect_task(h, row, "completed");
    const std::string text = h.sink->of_type("done").at(0)["text"];
    EXPECT_EQ(text.rfind(mark, 0), 0u) << row.id << ": " << text;
    EXPECT_EQ(h.session()->msgs.at(1).content, text) << row.id;
    EXPECT_EQ(h.chat_requests().size(), 2u) << row.id;  // the answer and the title, no retry
    second_task_completes(h, row);
  }
}

// A stream that ends before its end marker is a failed attempt, retried; the end text says so.
TEST(ProviderRulesTask, AStreamCutBeforeItsEndIsAFailedCall) {
  for (const Row& row : ROWS) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    h.script({cut_stream(row.style, "只说了一半"), pvtest::answer(row.style, "完整的回答。"),
              pvtest::answer(row.style, "回答")});
    h.run("问一句");
    expect_task(h, row, "completed");
    EXPECT_EQ(h.sink->of_type("done").at(0)["text"], "完整的回答。") << row.id;
    EXPECT_EQ(h.session()->msgs.at(1).content, "完整的回答。") << row.id;

    AgentHarness cut(row.style);
    cut.use_row(row.id, row.model);
    cut.script({cut_stream(row.style, "只说了一半")});
    cut.run("问一句");
    expect_task(cut, row, "failed");
    const std::string end = cut.sink->of_type("done").at(0)["text"];
    EXPECT_NE(end.find("回答被截断"), std::string::npos) << row.id << ": " << end;
    // The text that was shown stays, marked as cut; the next task's request carries it.
    ASSERT_EQ(cut.session()->msgs.size(), 2u) << row.id;
    const pv::Msg kept = cut.session()->msgs[1];
    EXPECT_EQ(kept.role, "assistant") << row.id;
    EXPECT_EQ(kept.content.rfind("只说了一半"), 0u) << row.id << ": " << kept.content;
    EXPECT_TRUE(kept.content.ends_with(pv::CUT_ANSWER_MARK)) << row.id << ": " << kept.content;
    EXPECT_EQ(kept.error, end) << row.id;
    second_task_completes(cut, row);
  }
}

// A stored session whose tool turns carry far more than their text: eight write_file calls of
// `args` bytes each, with `reasoning` on every turn. Nineteen messages with the next task's:
// below the compaction count, so only the window decides what goes out.
pv::Session heavy_session(std::size_t args, std::size_t reasoning) {
  pv::Session s{"s1", "写文件", "2025-01-01 10:00", {}, {}};
  s.msgs.push_back(pv::Msg{"user", "写八个文件", {}, "", {}});
  for (int i = 0; i < 8; ++i) {
    const std::string id = "c" + std::to_string(i);
    const std::string content(args, 'x');
    pv::Msg call{
        "assistant",
        "",
        {{id, "write_file",
          R"({"path":"~/f)" + std::to_string(i) + R"(.txt","content":")" + content + "\"}"}},
        "",
        {}};
    call.reasoning = std::string(reasoning, 'r');
    s.msgs.push_back(std::move(call));
    s.msgs.push_back(pv::Msg{"tool", "已写入", {}, id, {}});
  }
  s.msgs.push_back(pv::Msg{"assistant", "都写好了。", {}, "", {}});
  return s;
}

// The window counts what a request carries, not only the messages' text: 560 KB of arguments
// (or of reasoning echoed back) over 18 messages of a few bytes of text each is over the
// context window of these models.
TEST(ProviderRulesTask, ToolTurnsHeavierThanTheirTextStayWithinTheContextWindow) {
  struct Case {
    Row row;
    std::size_t args, reasoning;
  } cases[] = {
      {{"deepseek", "deepseek-chat", ApiStyle::OpenAi}, 70000, 0},
      {{"openai", "gpt-4o", ApiStyle::OpenAi}, 70000, 0},
      {{"deepseek", "deepseek-v4-pro", ApiStyle::OpenAi}, 10, 70000},
      {{"anthropic", "claude-sonnet-4-6", ApiStyle::Anthropic}, 110000, 0},
  };
  for (const auto& c : cases) {
    AgentHarness h(c.row.style);
    h.use_row(c.row.id, c.row.model);
    pv::save_session(heavy_session(c.args, c.reasoning));
    second_task_completes(h, c.row);
    second_task_completes(h, c.row);
  }
}

std::string png(std::uint32_t width, std::uint32_t height, std::size_t bytes = 64);

// A model whose context is smaller than the window: the refused request compacts the history
// and goes again once, narrower, instead of failing this and every later task. Ark words it
// by its own code when the request carries a picture.
TEST(ProviderRulesTask, ARequestRefusedAsTooLongCompactsAndIsSentAgain) {
  for (const Row& row : ROWS) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    h.provider.limit_context(40000);
    pv::Session s{"s1", "长谈", "2025-01-01 10:00", {}, {}};
    for (int i = 0; i < 15; ++i) {
      s.msgs.push_back(
          pv::Msg{"user", "问题 " + std::to_string(i) + std::string(6000, 'q'), {}, "", {}});
      s.msgs.push_back(
          pv::Msg{"assistant", "回答 " + std::to_string(i) + std::string(6000, 'a'), {}, "", {}});
    }
    pv::save_session(s);
    h.script(
        {pvtest::answer(row.style, "此前谈了十五个问题。"), pvtest::answer(row.style, "接着说。")});
    const bool picture = row.id == std::string("ark");
    h.run("继续", pv::PermissionMode::Auto,
          picture ? std::vector<std::string>{png(10, 10)} : std::vector<std::string>{});
    if (picture) {
      ASSERT_EQ(h.provider.refusals().size(), 1u);
      EXPECT_EQ(h.provider.refusals()[0].rfind("Total tokens of image and text exceed", 0), 0u)
          << h.provider.refusals()[0];
    }
    const auto done = h.sink->of_type("done");
    ASSERT_EQ(done.size(), 1u) << row.id;
    EXPECT_EQ(done[0]["status"], "completed") << row.id << ": " << done[0]["text"];
    EXPECT_EQ(done[0]["text"], "接着说。") << row.id;
    EXPECT_EQ(h.provider.refusals().size(), 1u) << row.id;  // the first request, and only it
    EXPECT_EQ(h.sink->of_type("compact").size(), 1u) << row.id;
    EXPECT_EQ(h.session()->msgs.front().content.rfind("[此前对话摘要]", 0), 0u) << row.id;
    // The next task starts from the compacted session and goes through at once.
    const std::size_t refused = h.provider.refusals().size();
    h.script({pvtest::answer(row.style, "好的,接着来。")});
    h.run("再继续");
    EXPECT_EQ(h.sink->of_type("done").at(1)["status"], "completed") << row.id;
    EXPECT_EQ(h.provider.refusals().size(), refused) << row.id;
  }
}

// A request the provider refuses as too long even after the history was folded fails its step
// with the provider's own words, without a third request.
TEST(ProviderRulesTask, ARequestStillTooLongAfterCompactionFailsOnce) {
  const Row row = ROWS[3];
  AgentHarness h(row.style);
  h.use_row(row.id, row.model);
  h.provider.limit_context(2000);
  h.script({pvtest::answer(row.style, "摘要")});
  h.run(std::string(20000, 'z'));
  const auto done = h.sink->of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_NE(done[0]["text"].get<std::string>().find("maximum context length"), std::string::npos)
      << done[0]["text"];
  EXPECT_EQ(h.chat_requests().size(), 2u);
  EXPECT_EQ(h.sink->of_type("status").size(), 0u);  // no "retrying" for a request that cannot go
}

// DeepSeek keeps a queued request open with keep-alive comments: a task whose answer starts
// late and then streams longer than the queue limit completes; a queue that never answers
// fails the task, and the session takes the next one.
TEST(ProviderRulesTask, ALateAnswerThatKeepsStreamingIsNotCut) {
  const Row row = ROWS[0];
  pv::StreamLimits limits;
  limits.connect = pvtest::scaled(10s);
  limits.total = 60s;
  limits.queue = 3000ms;  // far more than the late answer's start takes on a busy machine
  limits.idle = 1000ms;
  limits.retry_base = 1ms;
  std::string text;
  std::vector<std::string> pieces;
  for (int i = 0; i < 20; ++i) {
    pieces.push_back(pv::json_dump(Json{
        {"choices", Json::array({Json{{"index", 0},
                                      {"delta", Json{{"content", "段" + std::to_string(i)}}}}})}}));
    text += "段" + std::to_string(i);
  }
  pieces.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  pieces.push_back("[DONE]");
  FakeReply late = reply(pvtest::sse_data(pieces));
  late.stall_at = 0;
  late.stall = 700ms;
  late.keepalive = 50ms;
  for (std::size_t at = late.body.find("data:", 1); at != std::string::npos;
       at = late.body.find("data:", at + 1))
    late.splits.push_back(at);
  late.gap = 250ms;  // about 5 s of answer after the queue
  FakeReply never = late;
  never.stall = 120s;

  AgentHarness h(row.style);
  h.use_row(row.id, row.model);
  h.options.model_call = [limits](const pv::AppConfig& c, const std::vector<pv::Msg>& m,
                                  const std::vector<pv::ToolDef>& t, const std::vector<Json>& mt,
                                  const std::atomic<bool>& stop, const pv::StreamEventSink& on) {
    return pv::stream_chat(c, m, t, mt, stop, on, limits);
  };
  h.script({late, pvtest::answer(row.style, "排队")});
  h.run("讲个长故事");
  expect_task(h, row, "completed");
  EXPECT_EQ(h.sink->of_type("done").at(0)["text"], text);

  h.script({never, never});
  h.run("再讲一个");
  const auto done = h.sink->of_type("done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["status"], "failed");
  EXPECT_NE(done[1]["text"].get<std::string>().find("只收到保活信号"), std::string::npos)
      << done[1]["text"];
  second_task_completes(h, row);
}

std::string base64(const std::string& bytes) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += ALPHABET[(v >> k) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A PNG data URL of `bytes` bytes that declares width × height pixels.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (const std::uint32_t v : {width, height})
    for (int k = 24; k >= 0; k -= 8) b += static_cast<char>((v >> k) & 0xFF);
  b += std::string("\x08\x06\0\0\0", 5);
  b.resize(std::max(bytes, b.size()), '\0');
  return "data:image/png;base64," + base64(b);
}

// The pictures the requests carried, in either style.
std::size_t pictures_sent(const Json& body) {
  std::size_t n = 0;
  for (const auto& m : body["messages"])
    if (m["content"].is_array())
      for (const auto& part : m["content"])
        n += part["type"] == "image" || part["type"] == "image_url";
  return n;
}

// A picture over its row's limit goes out with no request: the task is told once and goes on
// without it; the rest of the session's pictures still go.
TEST(ProviderRulesTask, APictureOverTheRowsLimitIsLeftOutWithANotice) {
  struct Case {
    const char* name;
    Row row;
    std::string picture;
    bool sent;
  } cases[] = {
      // 4.4 MB of picture is 5.9 MB of base64: over the Messages API's 5 MB.
      {"4.4 MB to Messages", ROWS[4], png(800, 600, 4400000), false},
      {"3.5 MB to Messages", ROWS[4], png(800, 600, 3500000), true},
      {"9000 px to Messages", ROWS[4], png(9000, 100), false},
      {"9000 px to chat completions", ROWS[3], png(9000, 100), true},
      {"6 MB to chat completions", ROWS[3], png(800, 600, 6000000), true},
      {"21 MB to chat completions", ROWS[3], png(800, 600, 21u << 20), false},
  };
  for (const auto& c : cases) {
    AgentHarness h(c.row.style);
    h.use_row(c.row.id, c.row.model);
    h.script({pvtest::answer(c.row.style, "看到了。"), pvtest::answer(c.row.style, "看图")});
    h.run("看看这两张", pv::PermissionMode::Auto, {c.picture, png(10, 10)});
    expect_task(h, c.row, "completed");
    EXPECT_EQ(pictures_sent(h.chat_requests().at(0)), c.sent ? 2u : 1u) << c.name;
    const auto statuses = h.sink->of_type("status");
    const std::string limit = c.row.style == ApiStyle::Anthropic ? "5 MB、每边 8000 像素" : "20 MB";
    if (c.sent) {
      EXPECT_TRUE(statuses.empty()) << c.name;
    } else {
      ASSERT_EQ(statuses.size(), 1u) << c.name;
      EXPECT_EQ(statuses[0]["text"], "有图片超过当前模型的大小上限(" + limit + "),没有发给模型。")
          << c.name;
    }
    second_task_completes(h, c.row);
  }
}

// Pictures stored in a session go only to a model that reads pictures; to any other they are a
// line of text, so the session stays usable on a text model.
TEST(ProviderRulesTask, StoredPicturesGoToATextModelAsText) {
  for (const Row& row : {ROWS[0], Row{"qwen", "qwen-plus", ApiStyle::OpenAi},
                         Row{"openai", "o1", ApiStyle::OpenAi}}) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    pv::Session s{"s1", "看图", "2025-01-01 10:00", {}, {}};
    s.msgs.push_back(pv::Msg{"user", "这张图里是什么", {}, "", {png(10, 10)}});
    s.msgs.push_back(pv::Msg{"assistant", "一只猫。", {}, "", {}});
    pv::save_session(s);
    second_task_completes(h, row);
    const Json first = h.chat_requests().at(0)["messages"][1];
    EXPECT_EQ(first,
              (Json{{"content", "这张图里是什么\n[图片: 当前模型不能读图]"}, {"role", "user"}}))
        << row.id;
    EXPECT_EQ(h.session()->msgs.at(0).images.size(), 1u) << row.id;  // the session keeps it
  }
}

// A picture of a type no provider takes stays in the session but never goes out.
TEST(ProviderRulesTask, APictureOfAnotherTypeDoesNotBreakTheSession) {
  for (const Row& row : {ROWS[3], ROWS[4]}) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    h.script({pvtest::answer(row.style, "这是一张图。"), pvtest::answer(row.style, "看图")});
    h.run("看看这个", pv::PermissionMode::Auto, {"data:image/svg+xml;base64,PHN2Zz48L3N2Zz4="});
    expect_task(h, row, "completed");
    EXPECT_EQ(h.session()->msgs.at(0).images.size(), 1u) << row.id;
    second_task_completes(h, row);
  }
}

// A stored conversation of `n` messages, user and answer in turn, each `chars` copies of `fill`.
pv::Session stored_talk(std::size_t n, std::size_t chars, const std::string& fill) {
  pv::Session s{"s1", "长谈", "2025-01-01 10:00", {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    std::string text = (i % 2 ? "回答 " : "问题 ") + std::to_string(i / 2) + " ";
    for (std::size_t k = 0; k < chars; ++k) text += fill;
    s.msgs.push_back(pv::Msg{i % 2 ? "assistant" : "user", std::move(text), {}, "", {}});
  }
  return s;
}

// The summary requests among the model calls.
std::size_t summary_requests(const AgentHarness& h) {
  std::size_t n = 0;
  for (const auto& r : h.chat_requests()) {
    const Json& first = r.contains("system") ? r["system"] : r["messages"][0]["content"];
    n += first == std::string(pv::COMPACT_PROMPT);
  }
  return n;
}

std::size_t trace_count(const AgentHarness& h, const std::string& kind) {
  const auto kinds = h.trace_kinds();
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

// The organisation's tokens per minute: a request larger than the whole budget folds the
// history and goes again narrower at once, not after the retries that cannot help; a request
// over what is left of the minute is an ordinary rate limit: it waits and folds nothing.
TEST(ProviderRulesTask, ARequestOverThePerMinuteLimitFoldsAtOnceABusyMinuteOnlyWaits) {
  struct Case {
    Row row;
    const char* too_large;  // how the API says the request alone is over the budget
  } cases[] = {
      {ROWS[3], "Request too large for gpt-4o"},
      {ROWS[4], "This request would exceed the rate limit"},
  };
  for (const auto& c : cases) {
    const Row& row = c.row;
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    // About 37,500 tokens of stored text: over the budget alone, within the model's window.
    h.provider.limit_tokens_per_minute(30000, 3s);
    pv::save_session(stored_talk(30, 5000, "q"));
    h.script(
        {pvtest::answer(row.style, "此前谈了十五个问题。"), pvtest::answer(row.style, "接着说。")});
    h.run("继续");
    const auto done = h.sink->of_type("done");
    ASSERT_EQ(done.size(), 1u) << row.id;
    EXPECT_EQ(done[0]["status"], "completed") << row.id << ": " << done[0]["text"];
    EXPECT_EQ(done[0]["text"], "接着说。") << row.id;
    const auto refused = h.provider.refusals();
    ASSERT_EQ(refused.size(), 1u) << row.id;
    EXPECT_EQ(refused[0].rfind(c.too_large, 0), 0u) << row.id << ": " << refused[0];
    EXPECT_EQ(h.chat_requests().size(), 3u) << row.id;  // refused, summary, narrower
    EXPECT_EQ(h.sink->of_type("compact").size(), 1u) << row.id;

    // The next task fits the budget, whatever this minute has left of it.
    h.script({pvtest::answer(row.style, "好的,接着来。")});
    h.run("再继续");
    const auto again = h.sink->of_type("done");
    ASSERT_EQ(again.size(), 2u) << row.id;
    EXPECT_EQ(again[1]["status"], "completed") << row.id << ": " << again[1]["text"];
    EXPECT_EQ(h.sink->of_type("compact").size(), 1u) << row.id;  // a busy minute folds nothing
    for (std::size_t i = 1; i < h.provider.refusals().size(); ++i) {
      const std::string ordinary = row.style == ApiStyle::OpenAi
                                       ? "Rate limit reached for gpt-4o"
                                       : "This request would exceed the rate limit";
      EXPECT_EQ(h.provider.refusals()[i].rfind(ordinary, 0), 0u) << row.id;
    }
  }
}

pvtest::FakeReply model_list(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back(Json{{"id", id}, {"object", "model"}});
  FakeReply r = reply(pv::json_dump(Json{{"data", data}, {"object", "list"}}));
  r.content_type = "application/json";
  return r;
}

// Tasks of the OpenAI row on "auto", whose model list comes from the fake too.
struct AutoOpenAi {
  AutoOpenAi() {
    h.use_row("openai", "auto");
    env.set("PIVORA_ORIGIN_OPENAI", h.provider.origin());
  }
  AgentHarness h{ApiStyle::OpenAi};
  pvtest::ScopedEnv env;
};

// OpenAI lists each ChatGPT snapshot before the model it follows, and the snapshots take no
// tools, which every request of a task carries: neither automatic pick lands on one. A model
// chosen by hand is still sent as chosen.
TEST(ProviderRulesTask, AutomaticChoiceSkipsModelsThatRefuseTools) {
  const Row row = ROWS[3];
  AutoOpenAi task;
  AgentHarness& h = task.h;
  h.provider.script("/v1/models",
                    {model_list({"gpt-5.2-chat-latest", "gpt-5.2", "gpt-5-chat-latest", "gpt-5",
                                 "gpt-5-mini", "chatgpt-4o-latest", "gpt-4o", "gpt-4o-mini"})});
  const struct {
    const char* text;
    const char* model;
  } tasks[] = {{"帮我分析一下这个方案", "gpt-5.2"}, {"打开微信", "gpt-5-mini"}};
  for (const auto& t : tasks) {
    h.script({pvtest::answer(row.style, "好的。"), pvtest::answer(row.style, "标题")});
    h.run(t.text);
    EXPECT_EQ(h.sink->of_type("model").back()["model"], t.model);
    EXPECT_EQ(h.chat_requests().back()["model"], t.model);
    expect_task(h, row, "completed", static_cast<std::size_t>(&t - tasks));
  }

  h.config.model = "gpt-5-chat-latest";
  h.script({pvtest::answer(row.style, "不会到这里。")});
  h.run("再来一次");
  EXPECT_EQ(h.chat_requests().back()["model"], "gpt-5-chat-latest");
  // Refused as the API refuses it, once and once more by the step's own retry.
  ASSERT_EQ(h.provider.refusals().size(), 2u);
  for (const auto& refusal : h.provider.refusals())
    EXPECT_EQ(refusal.rfind("tools is not supported in this model", 0), 0u) << refusal;
  EXPECT_EQ(h.sink->of_type("done").at(2)["status"], "failed");
  // The session goes on with a model that takes tools.
  h.config.model = "gpt-5";
  h.script({pvtest::answer(row.style, "好的,接着来。")});
  h.run("继续");
  EXPECT_EQ(h.sink->of_type("done").at(3)["status"], "completed");
  EXPECT_EQ(h.provider.refusals().size(), 2u);
}

// An OpenAI project key without the models scope: the key screen offers the row with its
// default model, and the key's tasks run, "auto" with the fallback list.
TEST(ProviderRulesTask, AKeyThatMayChatButNotListModelsIsAcceptedAndItsTasksRun) {
  const Row row = ROWS[3];
  AutoOpenAi task;
  AgentHarness& h = task.h;
  h.provider.restrict_key(h.config.api_key, {"model.request"});
  h.script({pvtest::answer(row.style, "hi")});  // the probe's chat request
  const pv::ProbeResult probe =
      pv::probe_provider_key(h.config.api_key, *pv::find_provider("openai"));
  EXPECT_EQ(probe, (pv::ProbeResult{"openai", "OpenAI", true, {"gpt-4o"}, "gpt-4o", ""}));

  for (std::size_t task = 0; task < 2; ++task) {
    h.script({pvtest::answer(row.style, "好的。"), pvtest::answer(row.style, "标题")});
    h.run(task == 0 ? "打开微信" : "再打开一次");
    const auto done = h.sink->of_type("done");
    ASSERT_EQ(done.size(), task + 1);
    EXPECT_EQ(done[task]["status"], "completed") << done[task]["text"];
    EXPECT_EQ(h.sink->of_type("model").back()["model"], "gpt-4o");
  }
  // Only the model lists were refused: the probe's and each task's.
  for (const auto& refusal : h.provider.refusals())
    EXPECT_NE(refusal.find("Missing scopes: api.model.read"), std::string::npos) << refusal;
}

// A stored conversation of n messages of `chars` Chinese characters each, on a model of the row
// whose input holds `context` tokens.
void stored_chinese_talk(AgentHarness& h, const Row& row, std::size_t context, std::size_t n,
                         std::size_t chars) {
  h.use_row(row.id, row.model);
  h.provider.limit_context(context);
  pv::save_session(stored_talk(n, chars, "长"));
}

// 220 Chinese messages on a model of 30,720 input tokens: the summary request is cut to fit,
// narrower each time the provider refuses it as too long, until it goes through; the history is
// folded and the step's own request is taken at once.
TEST(ProviderRulesTask, TheSummaryRequestIsSizedUntilItFits) {
  const Row row{"qwen", "qwen-vl-max", ApiStyle::OpenAi};
  AgentHarness h(row.style);
  stored_chinese_talk(h, row, 30720, 220, 560);
  h.script({pvtest::answer(row.style, "此前谈了一百一十个问题。"),
            pvtest::answer(row.style, "接着说。")});
  h.run("继续");
  const auto done = h.sink->of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "completed") << done[0]["text"];
  EXPECT_EQ(h.provider.refusals().size(), 2u);  // the two widest summaries
  EXPECT_EQ(h.sink->of_type("done").at(0)["text"], "接着说。");
  EXPECT_EQ(summary_requests(h), 3u);
  EXPECT_EQ(h.chat_requests().size(), 4u);  // three summaries, one step
  EXPECT_EQ(trace_count(h, "compact_failed"), 2u);
  const auto compact = h.sink->of_type("compact");
  ASSERT_EQ(compact.size(), 1u);
  EXPECT_EQ(compact[0]["folded"], 205);  // all but the newest 16 of 221
  // Each refused summary request was followed by a narrower one.
  const auto requests = h.provider.requests(h.chat_path());
  EXPECT_LT(requests[1].body.size(), requests[0].body.size());
  EXPECT_LT(requests[2].body.size(), requests[1].body.size());

  const std::size_t refused = h.provider.refusals().size();
  h.script({pvtest::answer(row.style, "好的,接着来。")});
  h.run("再继续");
  EXPECT_EQ(h.sink->of_type("done").at(1)["status"], "completed");
  EXPECT_EQ(h.provider.refusals().size(), refused);
}

// A summary that failed for another reason is traced, and the same summary request is not sent
// again in that step: the refused step request goes again narrower without it.
TEST(ProviderRulesTask, AFailedSummaryIsTracedAndNotAskedAgainForTheSameConversation) {
  const Row row{"qwen", "qwen-plus", ApiStyle::OpenAi};
  AgentHarness h(row.style);
  stored_chinese_talk(h, row, 60000, 60, 1500);
  h.script({pvtest::http_error(400, R"({"error":{"message":"summary refused"}})"),
            pvtest::answer(row.style, "接着说。")});
  h.run("继续");
  const auto done = h.sink->of_type("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "completed") << done[0]["text"];
  EXPECT_EQ(summary_requests(h), 1u);
  EXPECT_EQ(h.provider.refusals().size(), 1u);  // the wide step request
  const auto trace = h.trace();
  const auto failed = std::find_if(trace.begin(), trace.end(),
                                   [](const Json& r) { return r["kind"] == "compact_failed"; });
  ASSERT_NE(failed, trace.end());
  EXPECT_NE(failed->at("data")["err"].get<std::string>().find("summary refused"), std::string::npos)
      << *failed;
  EXPECT_EQ(failed->at("data")["folded"], 45);  // all but the newest 16 of 61
  EXPECT_TRUE(h.sink->of_type("compact").empty());

  // The next task asks again, and folds.
  h.script({pvtest::answer(row.style, "此前谈了三十个问题。"),
            pvtest::answer(row.style, "好的,接着来。")});
  h.run("再继续");
  EXPECT_EQ(h.sink->of_type("done").at(1)["status"], "completed");
  EXPECT_EQ(h.sink->of_type("compact").size(), 1u);
}

// The Messages API refuses a request whose input fits the window but not with the output it
// asks for: that too is folded and sent again narrower.
TEST(ProviderRulesTask, AMessagesRequestWithoutRoomForItsOutputCompactsAndIsSentAgain) {
  const Row row = ROWS[4];
  std::size_t input = 0;  // the first request's input tokens, measured without a limit
  for (const bool limited : {false, true}) {
    AgentHarness h(row.style);
    h.use_row(row.id, row.model);
    pv::save_session(stored_talk(30, 6000, "q"));
    if (limited) h.provider.limit_context(input + pv::ANTHROPIC_MAX_TOKENS / 2);
    h.script(
        {pvtest::answer(row.style, "此前谈了十五个问题。"), pvtest::answer(row.style, "接着说。")});
    h.run("继续");
    if (!limited) {
      input = pvtest::input_tokens(h.chat_requests().at(0));
      continue;
    }
    const auto refused = h.provider.refusals();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("input length and `max_tokens` exceed context limit", 0), 0u)
        << refused[0];
    EXPECT_EQ(h.sink->of_type("done").at(0)["status"], "completed");
    EXPECT_EQ(h.sink->of_type("compact").size(), 1u);
    h.script({pvtest::answer(row.style, "好的,接着来。")});
    h.run("再继续");
    EXPECT_EQ(h.sink->of_type("done").at(1)["status"], "completed");
    EXPECT_EQ(h.provider.refusals().size(), 1u);
  }
}

}  // namespace
