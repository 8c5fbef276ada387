// The streamed model call against the loopback fake provider: requests of both styles, attempts
// and their waits, error texts, stop, the idle and overall limits, recorded real streams, TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_provider.hpp"
#include "providers/request_body.hpp"
#include "providers/stream_chat.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pv::StreamEvent;
using pv::StreamEventKind;
using pv::ToolCallOut;
using pvtest::FakeProvider;
using pvtest::FakeReply;

constexpr auto kBase = 50ms;  // retry base: waits of 100 and 200 ms

// Limits an answer from loopback never meets, also on a busy machine; the tests of a limit set
// that one short.
pv::StreamLimits fast_limits() {
  pv::StreamLimits l;
  l.connect = pvtest::scaled(10s);
  l.total = pvtest::scaled(30s);
  l.idle = pvtest::scaled(10s);
  l.retry_base = kBase;
  return l;
}

// A stream as it comes, cut or whole.
FakeReply raw_sse(std::string body) {
  FakeReply r;
  r.body = std::move(body);
  return r;
}

// A stream that ends with its style's end marker, as the APIs end every answer.
FakeReply sse(std::string body) {
  if (body.find("\"choices\"") != std::string::npos) {
    if (body.find("[DONE]") == std::string::npos) body += "data: [DONE]\n\n";
  } else if (body.find("\"type\":\"") != std::string::npos &&
             body.find("message_stop") == std::string::npos) {
    body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  }
  return raw_sse(std::move(body));
}

FakeReply status(int code, std::string body) {
  FakeReply r;
  r.status = code;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

std::string chunk(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + pv::json_quote(text) + R"(},"index":0}]})";
}

std::string text_delta(const std::string& text) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
         pv::json_quote(text) + "}}";
}

const std::vector<pv::Msg> kHello{pv::Msg{"user", "你好", {}, "", {}}};

// Points every provider row at the fake and collects the streamed pieces.
class StreamChat : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"PIVORA_ORIGIN_DEEPSEEK", "PIVORA_ORIGIN_QWEN", "PIVORA_ORIGIN_ARK",
                          "PIVORA_ORIGIN_OPENAI", "PIVORA_ORIGIN_ANTHROPIC"})
      env_.set(v, fake_.origin());
    env_.unset("PIVORA_CA_BUNDLE");
  }

  pv::Result<pv::StreamResult> call(const pv::AppConfig& cfg,
                                    const std::vector<pv::Msg>& msgs = kHello,
                                    pv::StreamLimits limits = fast_limits()) {
    events_.clear();
    return pv::stream_chat(
        cfg, msgs, {}, {}, stop_, [this](const StreamEvent& e) { events_.push_back(e); }, limits);
  }

  std::string joined(StreamEventKind kind) const {
    std::string s;
    for (const auto& e : events_)
      if (e.kind == kind) s += e.text;
    return s;
  }

  static pv::AppConfig openai() {
    return pv::AppConfig{"openai", "sk-test", "gpt-4o", "", "OpenAI"};
  }
  static pv::AppConfig anthropic() {
    return pv::AppConfig{"anthropic", "sk-ant-x", "claude-x", "", "Claude"};
  }

  FakeProvider fake_;
  pvtest::ScopedEnv env_;
  std::atomic<bool> stop_{false};
  std::vector<StreamEvent> events_;
};

TEST_F(StreamChat, EachStyleSendsItsPathHeadersAndExactBody) {
  fake_.script("/v1/chat/completions", {sse(pvtest::sse_data({chunk("好"), "[DONE]"}))});
  fake_.script("/v1/messages", {sse(pvtest::sse_data({text_delta("嗨")}))});
  pv::ToolDef tool{"ls", "列目录", pv::OrderedJson{{"type", "object"}}};
  const std::vector<pv::Json> mcp{
      pv::Json{{"function", {{"name", "mcp__a__b"}}}, {"type", "function"}}};

  auto r = pv::stream_chat(openai(), kHello, {tool}, mcp, stop_, nullptr, fast_limits());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "好");
  r = pv::stream_chat(anthropic(), kHello, {tool}, mcp, stop_, nullptr, fast_limits());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "嗨");

  const auto o = fake_.requests("/v1/chat/completions");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].method, "POST");
  EXPECT_EQ(o[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(o[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(o[0].has_header("x-api-key"));
  EXPECT_EQ(o[0].body, pv::json_dump(pv::openai_request_body(openai(), kHello, {tool}, mcp)));

  const auto a = fake_.requests("/v1/messages");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].header("x-api-key"), "sk-ant-x");
  EXPECT_EQ(a[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(a[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(a[0].has_header("Authorization"));
  EXPECT_EQ(a[0].body, pv::json_dump(pv::anthropic_request_body(anthropic(), kHello, {tool}, mcp)));
}

TEST_F(StreamChat, StoredBaseUrlReplacesTheEndpointUnchanged) {
  fake_.script("/custom//chat/completions", {sse(pvtest::sse_data({chunk("x")}))});
  fake_.script("/chat/completions", {sse(pvtest::sse_data({chunk("deepseek")}))});
  pv::AppConfig cfg = openai();
  cfg.base_url = fake_.origin() + "/custom/";  // the trailing slash stays: a double slash follows
  auto r = call(cfg);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "x");
  r = call(pv::AppConfig{"deepseek", "k", "deepseek-chat", "", ""});  // the row without a path
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "deepseek");
}

TEST_F(StreamChat, FailsBeforeAnyRequest) {
  struct Case {
    pv::AppConfig cfg;
    bool stop;
    std::string error;
  } cases[] = {
      {pv::AppConfig{"nope", "k", "m", "", ""}, false, "未知 provider"},
      {pv::AppConfig{"OpenAI", "k", "m", "", ""}, false, "未知 provider"},
      {pv::AppConfig{"openai", "k", "m", "http://api.example.com/v1", ""}, false,
       "不安全的接口地址(只允许 https,或本机的 http): http://api.example.com/v1"},
      {pv::AppConfig{"qwen", "k", "m", "ftp://127.0.0.1/v1", ""}, false,
       "不安全的接口地址(只允许 https,或本机的 http): ftp://127.0.0.1/v1"},
      {pv::AppConfig{"anthropic", "k", "m", "http://10.0.0.1:8080", ""}, false,
       "不安全的接口地址(只允许 https,或本机的 http): http://10.0.0.1:8080"},
      {pv::AppConfig{"anthropic", "k", "m", "http://localhost.evil.com/v1", ""}, false,
       "不安全的接口地址(只允许 https,或本机的 http): http://localhost.evil.com/v1"},
      {openai(), true, "已停止"},
  };
  for (auto& c : cases) {
    stop_ = c.stop;
    const auto r = call(c.cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The agent tells a stop from a failure by the kind alone.
    EXPECT_EQ(r.error_kind(), c.stop ? pv::ErrorKind::Stopped : pv::ErrorKind::Other);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(StreamChat, RetriesServerErrorsWithDoublingWaitsAndReturnsTheLastError) {
  fake_.script("/v1/chat/completions", {status(503, "busy 1"), status(502, "busy 2"),
                                        status(503, "{\"error\":\"busy 3\"}")});
  const auto r = call(openai());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 503 Service Unavailable: {\"error\":\"busy 3\"}");
  const auto got = fake_.requests("/v1/chat/completions");
  ASSERT_EQ(got.size(), 3u);
  const auto first_wait = got[1].received - got[0].received;
  const auto second_wait = got[2].received - got[1].received;
  EXPECT_GE(first_wait, 2 * kBase);
  EXPECT_GE(second_wait, 4 * kBase);
  EXPECT_LT(first_wait, 4 * kBase);
  for (const auto& g : got) EXPECT_EQ(g.body, got[0].body);
}

TEST_F(StreamChat, AttemptOutcomes) {
  const std::string cjk500 = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "错";
    return s;
  }();
  std::string cjk400;
  for (int i = 0; i < 400; ++i) cjk400 += "错";
  FakeReply slow_head = sse(pvtest::sse_data({chunk("never")}));
  slow_head.head_delay = 120s;
  FakeReply redirect = status(307, "");
  redirect.headers = {{"Location", "/elsewhere"}};

  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::size_t requests;
    std::string text;   // when it succeeds
    std::string error;  // when it fails (a prefix for texts of the client)
  } cases[] = {
      {"429 then 200",
       {status(429, "slow down"), sse(pvtest::sse_data({chunk("ok")}))},
       2,
       "ok",
       ""},
      {"401 is final, body cut at 400 characters",
       {status(401, cjk500)},
       1,
       "",
       "HTTP 401 Unauthorized: " + cjk400},
      {"400 is final",
       {status(400, "{\"error\":{\"message\":\"bad\"}}")},
       1,
       "",
       "HTTP 400 Bad Request: {\"error\":{\"message\":\"bad\"}}"},
      {"unknown code", {status(499, "")}, 1, "", "HTTP 499 <unknown status code>: "},
      {"redirect not followed", {redirect}, 1, "", "HTTP 307 Temporary Redirect: "},
      {"no response, then 200",
       {slow_head, sse(pvtest::sse_data({chunk("second")}))},
       2,
       "second",
       ""},
      {"no response three times", {slow_head}, 3, "", "连接失败: "},
      // A body that ends before the stream's end marker was cut, however much of it came.
      {"empty 2xx body", {sse("")}, 1, "", "回答被截断: 连接在回答结束之前关闭了"},
      {"a body without [DONE] or a finish reason",
       {raw_sse(pvtest::sse_data({chunk("半")}))},
       1,
       "",
       "回答被截断: 连接在回答结束之前关闭了"},
      {"a finish reason without [DONE]",
       {raw_sse(pvtest::sse_data(
           {chunk("全"), R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}))},
       1,
       "全",
       ""},
      {"201 streams too",
       {[] {
         FakeReply r = sse(pvtest::sse_data({chunk("c")}));
         r.status = 201;
         return r;
       }()},
       1,
       "c",
       ""},
  };
  for (auto& c : cases) {
    const std::string path =
        std::string("/case/") + std::to_string(&c - cases) + "/chat/completions";
    fake_.script(path, c.replies);
    pv::AppConfig cfg = openai();
    cfg.base_url =
        fake_.origin() + path.substr(0, path.size() - std::string("/chat/completions").size());
    pv::StreamLimits limits = fast_limits();
    // The ceiling of an attempt: above what an answer from loopback takes on a busy machine,
    // far below the silent head's two minutes.
    limits.total = pvtest::scaled(2s);
    const auto r = call(cfg, kHello, limits);
    EXPECT_EQ(fake_.requests(path).size(), c.requests) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->text, c.text) << c.name;
      EXPECT_EQ(r->finish_reason, "stop") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
      if (c.error.back() != ' ') {
        EXPECT_EQ(r.error(), c.error) << c.name;
      }
    }
  }
  EXPECT_TRUE(fake_.requests("/elsewhere").empty());
}

// The organisation's tokens per minute, as each API words its refusals: a request larger than
// the whole budget is too large at once, whatever retries would do; one over what is left of
// this minute is a rate limit that waits what retry-after asks, then goes through.
TEST_F(StreamChat, APerMinuteTokenLimitTellsARequestTooLargeFromABusyMinute) {
  const auto talk = [](std::size_t chars) {
    std::string text;
    for (std::size_t i = 0; i < chars; ++i) text += "长";
    return std::vector<pv::Msg>{pv::Msg{"user", text, {}, "", {}}};
  };
  fake_.script("/v1/chat/completions", {sse(pvtest::sse_data({chunk("好")}))});
  fake_.script("/v1/messages", {sse(pvtest::sse_data({text_delta("好")}))});
  for (const auto& [provider, cfg, path] : {std::tuple{"openai", openai(), "/v1/chat/completions"},
                                            std::tuple{"anthropic", anthropic(), "/v1/messages"}}) {
    fake_.enforce(provider);
    // A "minute" that the next call always falls within, also on a busy machine.
    fake_.limit_tokens_per_minute(1000, pvtest::scaled(3s));

    auto r = call(cfg, talk(2000));
    ASSERT_FALSE(r.ok()) << provider;
    EXPECT_EQ(r.error_kind(), pv::ErrorKind::TooLarge) << provider << ": " << r.error();
    EXPECT_EQ(r.error_http_status(), 429) << provider;
    EXPECT_EQ(fake_.requests(path).size(), 1u) << provider;  // not retried

    r = call(cfg, talk(700));
    ASSERT_TRUE(r.ok()) << provider << ": " << r.error();
    r = call(cfg, talk(400));  // over what the minute has left
    ASSERT_TRUE(r.ok()) << provider << ": " << r.error();
    const auto got = fake_.requests(path);
    ASSERT_EQ(got.size(), 4u) << provider;
    // The retry came no sooner than the refusal's retry-after (a second at least), far later
    // than the retry base alone would wait.
    EXPECT_GE(got[3].received - got[2].received, 1000ms) << provider;
    EXPECT_EQ(fake_.refusals().size(), provider == std::string("openai") ? 2u : 4u);
  }
}

TEST_F(StreamChat, PiecesSplitInsideCharactersDataPrefixesAndLineEndsArriveWhole) {
  const std::string body =
      "data: " + chunk("你好") + "\r\n\r\n: keep-alive\n\ndata: " + chunk("，世界") + "\r\n\r\n" +
      R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" + "\n\ndata: [DONE]\n\n";
  FakeReply r = sse(body);
  const std::size_t in_char = body.find("你") + 1;
  const std::size_t cr_lf = body.find("\r\n") + 1;
  const std::size_t in_data = body.find("data:", cr_lf) + 2;
  const std::size_t in_comma = body.find("，") + 2;
  r.splits = {in_char, in_char + 1, cr_lf, in_data, in_comma};
  r.gap = 15ms;
  fake_.script("/v1/chat/completions", {r});
  const auto res = call(openai());
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->text, "你好，世界");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].text, "你好");
  EXPECT_EQ(events_[1].text, "，世界");
  EXPECT_EQ(res->finish_reason, "stop");
}

TEST_F(StreamChat, StopWhileStreamingKeepsWhatCameSoFar) {
  // The tool call's piece comes before the text, so it has been read once the text has.
  FakeReply r = sse(pvtest::sse_data(
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_x","function":{"name":"ls","arguments":"{\"p\":"}}]}}]})",
       chunk("前半"), chunk("后半")}));
  r.stall_at = r.body.find("data: {\"choices\":[{\"delta\":{\"content\":\"后半");
  r.stall = 120s;
  fake_.script("/v1/chat/completions", {r});
  pv::StreamLimits limits = fast_limits();
  limits.idle = 10s;
  // The stop comes once the first part has been read, however long the start took.
  std::atomic<bool> first_part{false};
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{
      std::chrono::steady_clock::time_point::max()};
  std::thread stopper([&] {
    (void)pvtest::eventually([&] { return first_part.load(); }, 30s);
    stopped_at = std::chrono::steady_clock::now();
    stop_ = true;
  });
  const auto res = pv::stream_chat(
      openai(), kHello, {}, {}, stop_,
      [&](const StreamEvent& e) {
        events_.push_back(e);
        first_part = true;
      },
      limits);
  stopper.join();
  // Well before the 120 s stall ends.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at.load(), pvtest::scaled(10s));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_TRUE(res->stopped);
  EXPECT_EQ(res->finish_reason, "cancelled");
  EXPECT_EQ(res->text, "前半");
  EXPECT_EQ(res->tool_calls, (std::vector<ToolCallOut>{{"call_x", "ls", "{\"p\":"}}));
  EXPECT_EQ(joined(StreamEventKind::Text), "前半");
}

TEST_F(StreamChat, StopWhileWaitingForTheAnswerOrARetryEndsTheCall) {
  FakeReply late = sse(pvtest::sse_data({chunk("late")}));
  late.head_delay = 120s;
  fake_.script("/v1/chat/completions", {late});
  fake_.script("/v1/messages", {status(500, "down")});
  const std::pair<pv::AppConfig, std::string> styles[] = {{openai(), "/v1/chat/completions"},
                                                          {anthropic(), "/v1/messages"}};
  for (const auto& [cfg, path] : styles) {
    stop_ = false;
    pv::StreamLimits limits = fast_limits();
    limits.retry_base = 60s;  // the retry wait would be 120 s
    // The stop comes once the request has reached the fake, however long the start took.
    std::atomic<std::chrono::steady_clock::time_point> stopped_at{
        std::chrono::steady_clock::time_point::max()};
    std::thread stopper([&, path = path] {
      (void)pvtest::eventually([&] { return !fake_.requests(path).empty(); }, pvtest::scaled(30s));
      // The head awaited, or the 500 read and the retry wait begun.
      std::this_thread::sleep_for(200ms);
      stopped_at = std::chrono::steady_clock::now();
      stop_ = true;
    });
    const auto res = call(cfg, kHello, limits);
    stopper.join();
    // Neither the 120 s head nor the 120 s retry wait.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at.load(), pvtest::scaled(10s))
        << cfg.provider_id;
    ASSERT_FALSE(res.ok()) << cfg.provider_id;
    EXPECT_EQ(res.error(), "已停止");
    EXPECT_EQ(res.error_kind(), pv::ErrorKind::Stopped);
  }
  EXPECT_EQ(fake_.requests("/v1/messages").size(), 1u);
}

TEST_F(StreamChat, IdleLimitOverallLimitAndDroppedStreamHaveTheirOwnTexts) {
  const std::string body = pvtest::sse_data({chunk("a"), chunk("b")});
  FakeReply quiet = sse(body);
  quiet.stall_at = body.find("data:", 2);
  quiet.stall = 120s;
  FakeReply chatty = quiet;
  chatty.keepalive = 50ms;
  FakeReply silent_after_head = sse(body);
  silent_after_head.stall_at = 0;
  silent_after_head.stall = 120s;
  FakeReply dropped = sse(body);
  dropped.drop_at = body.size() - 3;
  fake_.script("/a/chat/completions", {quiet});
  fake_.script("/b/chat/completions", {chatty});
  fake_.script("/c/chat/completions", {silent_after_head});
  fake_.script("/d/chat/completions", {dropped});
  struct Case {
    const char* prefix;
    std::chrono::milliseconds total;
    std::string error;
  } cases[] = {
      {"/a", 5s, "流空闲超时(90s 无数据)"},
      {"/b", 2s,
       "流中断: overall time limit of 2 s reached"},  // keep-alive comments reset the idle limit
      {"/c", 5s, "流空闲超时(90s 无数据)"},
      {"/d", 5s, "流中断: "},
  };
  for (const auto& c : cases) {
    pv::AppConfig cfg = openai();
    cfg.base_url = fake_.origin() + c.prefix;
    pv::StreamLimits limits = fast_limits();
    limits.total = c.total;
    // Far above the 50 ms between keep-alive comments, also on a busy machine, and far below the
    // 120 s stalls.
    limits.idle = 1000ms;
    const auto t0 = std::chrono::steady_clock::now();
    const auto res = call(cfg, kHello, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, pvtest::scaled(10s)) << c.prefix;
    ASSERT_FALSE(res.ok()) << c.prefix;
    EXPECT_EQ(res.error().substr(0, c.error.size()), c.error) << res.error();
    // No retry once the answer has begun.
    EXPECT_EQ(fake_.requests(std::string(c.prefix) + "/chat/completions").size(), 1u) << c.prefix;
  }
}

// A provider's queue sends keep-alive comments until the answer starts: they alone count toward
// the queue limit, while a stream that keeps answering runs past it (up to the ceiling).
TEST_F(StreamChat, KeepAlivesAloneMeetTheQueueLimitAnAnswerThatKeepsComingDoesNot) {
  std::vector<std::string> pieces;
  std::string want;
  for (int i = 0; i < 24; ++i) {
    pieces.push_back(chunk("字" + std::to_string(i)));
    want += "字" + std::to_string(i);
  }
  const std::string body = pvtest::sse_data(pieces);
  FakeReply queued_then_answering = sse(body);
  queued_then_answering.stall_at = 0;
  queued_then_answering.stall = 600ms;  // well within the queue limit, also on a busy machine
  queued_then_answering.keepalive = 50ms;
  for (std::size_t at = body.find("data:", 1); at != std::string::npos;
       at = body.find("data:", at + 1))
    queued_then_answering.splits.push_back(at);
  queued_then_answering.gap = 250ms;  // 24 pieces: about 6 s in all, past the queue limit
  FakeReply only_queued = sse(body);
  only_queued.stall_at = 0;
  only_queued.stall = 120s;
  only_queued.keepalive = 50ms;
  fake_.script("/answering/chat/completions", {queued_then_answering});
  fake_.script("/queued/chat/completions", {only_queued});

  pv::StreamLimits limits = fast_limits();
  limits.total = 30s;
  limits.queue = 3000ms;
  limits.idle = 1000ms;
  pv::AppConfig cfg = openai();
  cfg.base_url = fake_.origin() + "/answering";
  const auto t0 = std::chrono::steady_clock::now();
  const auto answered = call(cfg, kHello, limits);
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_GT(std::chrono::steady_clock::now() - t0, limits.queue);
  EXPECT_EQ(answered->text, want);

  cfg.base_url = fake_.origin() + "/queued";
  const auto t1 = std::chrono::steady_clock::now();
  const auto queued = call(cfg, kHello, limits);
  EXPECT_LT(std::chrono::steady_clock::now() - t1,
            pvtest::scaled(20s));  // not the 120 s of the queue
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error(), "流中断: 3 s 内只收到保活信号,没有回答内容");
  EXPECT_EQ(queued.error_kind(), pv::ErrorKind::Timeout);
  EXPECT_EQ(fake_.requests("/queued/chat/completions").size(),
            1u);  // the answer had begun: no retry
}

// Recorded real streams, replayed in small writes.
// A server that never ends its line, or never ends its answer, is cut off at a cap.
TEST_F(StreamChat, ALineOrAnAnswerBeyondItsCapEndsTheCall) {
  const std::string piece(1 << 20, 'x');
  std::string endless_line = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  while (endless_line.size() < pv::MAX_SSE_LINE_BYTES + (2u << 20)) endless_line += piece;
  std::string endless_text;
  while (endless_text.size() < pv::MAX_ANSWER_BYTES + (2u << 20))
    endless_text += "data: " + chunk(piece) + "\n\n";
  struct Case {
    const char* name;
    std::string body;
    std::string_view error;
  } cases[] = {
      {"one line of 18 MiB", std::move(endless_line), pv::SSE_LINE_TOO_LONG},
      {"66 MiB of text", std::move(endless_text), pv::ANSWER_TOO_LARGE},
  };
  for (auto& c : cases) {
    FakeReply r = raw_sse(std::move(c.body));
    r.write_size = 1 << 20;
    r.gap = 0ms;
    fake_.script("/v1/chat/completions", {r});
    pv::StreamLimits limits = fast_limits();
    limits.total = 60s;
    limits.idle = 10s;
    const std::size_t before = fake_.requests().size();
    const auto result = call(openai(), kHello, limits);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(fake_.requests().size(), before + 1) << c.name;  // not tried again
  }
}

TEST_F(StreamChat, RecordedStreamsReplay) {
  const std::string dir = pvtest::sse_fixtures_dir();
  if (dir.empty()) GTEST_SKIP() << "recorded streams not found (PIVORA_SSE_FIXTURES)";
  auto load = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Raw chunks one per line, framed as the provider sends them.
  auto frame_lines = [](const std::string& jsonl) {
    std::string out, line;
    std::istringstream in(jsonl);
    while (std::getline(in, line))
      if (!line.empty()) out += "data: " + line + "\n\n";
    return out + "data: [DONE]\n\n";
  };
  const std::string weather =
      "I'm unable to provide real-time weather updates. To get the current weather in San "
      "Francisco, I recommend checking a reliable weather website or a weather app.";
  const std::string paris = "I'll check the current weather in Paris for you.";
  struct Case {
    const char* file;
    bool anthropic;
    std::string text;
    std::string thinking;
    std::vector<ToolCallOut> calls;
    std::string finish;
    std::size_t text_pieces;
  } cases[] = {
      {"anthropic-basic-text.sse", true, "Hello there!", "", {}, "end_turn", 3},
      {"anthropic-tool-use.sse",
       true,
       paris,
       "",
       {{"toolu_01NRLabsLyVHZPKxbKvkfSMn", "get_weather", "{\"location\": \"Paris\"}"}},
       "tool_calls",
       2},
      {"anthropic-tool-use-invalid-json.sse",
       true,
       paris,
       "",
       {{"toolu_01NRLabsLyVHZPKxbKvkfSMn", "get_weather",
         "{\"location\": \"Paris\", \"unit\": celsius}"}},
       "tool_calls",
       2},
      // A refusal is the answer, behind its mark.
      {"anthropic-refusal.sse",
       true,
       std::string(pv::REFUSAL_MARK) + std::string(pv::REFUSAL_STOP_TEXT),
       "",
       {},
       "refusal",
       1},
      {"anthropic-missing-usage.sse", true, "hi", "", {}, "end_turn", 1},
      {"openai-text.sse", false, weather, "", {}, "stop", 30},
      {"openai-one-tool-call.sse",
       false,
       "",
       "",
       {{"call_c91SqDXlYFuETYv8mUHzz6pp", "GetWeatherArgs",
         "{\"city\":\"Edinburgh\",\"country\":\"UK\",\"units\":\"c\"}"}},
       "tool_calls",
       0},
      {"openai-refusal.sse",
       false,
       std::string(pv::REFUSAL_MARK) + "I'm sorry, I can't assist with that request.",
       "",
       {},
       "stop",
       10},
      {"openai-logprobs.sse", false, "Foo!", "", {}, "stop", 2},
      {"openai-length-finish.sse", false, "{\"", "", {}, "length", 1},
      {"deepseek-reasoning-tool-call.chunks.jsonl",
       false,
       "",
       "The user asks about the weather in San Francisco. I should use the weather tool.",
       {{"call_00_IhCAliIHtM9gKpgfqbBV9873", "weather", "{\"location\": \"San Francisco\"}"}},
       "tool_calls",
       0},
  };
  for (const auto& c : cases) {
    std::string body = load(c.file);
    ASSERT_FALSE(body.empty()) << c.file;
    if (std::string(c.file).ends_with(".jsonl")) body = frame_lines(body);
    FakeReply r = sse(body);
    r.write_size = 37;  // odd-sized writes cut lines, prefixes and escapes anywhere
    r.gap = 0ms;
    const std::string path =
        std::string("/") + c.file + (c.anthropic ? "/messages" : "/chat/completions");
    fake_.script(path, {r});
    pv::AppConfig cfg = c.anthropic ? anthropic() : openai();
    cfg.base_url = fake_.origin() + "/" + c.file;
    const auto res = call(cfg);
    ASSERT_TRUE(res.ok()) << c.file << ": " << res.error();
    EXPECT_EQ(res->text, c.text) << c.file;
    EXPECT_EQ(joined(StreamEventKind::Text), c.text) << c.file;
    EXPECT_EQ(joined(StreamEventKind::Thinking), c.thinking) << c.file;
    std::size_t pieces = 0;
    for (const auto& e : events_) pieces += e.kind == StreamEventKind::Text;
    EXPECT_EQ(pieces, c.text_pieces) << c.file;
    EXPECT_EQ(res->tool_calls, c.calls) << c.file;
    EXPECT_EQ(res->finish_reason, c.finish) << c.file;
    EXPECT_FALSE(res->stopped);
  }
}

TEST(StreamChatTls, StreamsOverTlsVerifiedWithTheConfiguredBundle) {
  pvtest::TempDir dir;
  const auto tls = pvtest::make_test_tls(dir.path());
  FakeProvider fake(tls);
  fake.script("/v1/messages", {sse(pvtest::sse_data({text_delta("安全")}))});
  pvtest::ScopedEnv env;
  env.set("PIVORA_ORIGIN_ANTHROPIC", fake.origin());
  std::atomic<bool> stop{false};
  const pv::AppConfig cfg{"anthropic", "sk-ant", "claude-x", "", ""};
  env.unset("PIVORA_CA_BUNDLE");
  auto res = pv::stream_chat(cfg, kHello, {}, {}, stop, nullptr, fast_limits());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().rfind("连接失败: ", 0), 0u) << res.error();
  EXPECT_TRUE(fake.requests().empty());  // the key never left over an unverified connection

  env.set("PIVORA_CA_BUNDLE", tls.ca_pem);
  res = pv::stream_chat(cfg, kHello, {}, {}, stop, nullptr, fast_limits());
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->text, "安全");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("x-api-key"), "sk-ant");
}

}  // namespace
