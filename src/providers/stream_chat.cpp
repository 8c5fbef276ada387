#include "providers/stream_chat.hpp"

#include <thread>

#include "base/utf8.hpp"
#include "platform/http.hpp"
#include "platform/settings.hpp"
#include "providers/provider_table.hpp"
#include "providers/request_body.hpp"

namespace pv {
namespace {

constexpr const char* UNKNOWN_PROVIDER = "未知 provider";
constexpr const char* UNSAFE_ENDPOINT = "不安全的接口地址(只允许 https,或本机的 http): ";
constexpr const char* STOPPED = "已停止";
constexpr const char* CONNECT_FAILED = "连接失败: ";
constexpr const char* STREAM_IDLE = "流空闲超时(90s 无数据)";
constexpr const char* STREAM_BROKEN = "流中断: ";
constexpr const char* STREAM_CUT = "回答被截断: 连接在回答结束之前关闭了";
constexpr const char* QUEUE_EXPIRED_TAIL = " 内只收到保活信号,没有回答内容";

// Error bodies are only quoted in part; a server cannot make us hold more than this.
constexpr std::size_t ERROR_BODY_CAP = 64 * 1024;

// Waits, waking early for a stop. True when the stop flag was seen.
bool wait_or_stop(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop.load()) return true;
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
  return stop.load();
}

bool retryable(long status) {
  return status == 429 || status >= 500;
}

// How the providers word a request over the model's context window; a 413 is a request over the
// size the server takes at all.
constexpr std::string_view TOO_LONG_MARKERS[] = {
    "context_length_exceeded", "maximum context length", "prompt is too long",
    "Range of input length should be",  // DashScope
};

bool refused_as_too_long(long status, std::string_view body) {
  if (status == 413) return true;
  if (status != 400) return false;
  for (const auto marker : TOO_LONG_MARKERS)
    if (body.find(marker) != std::string_view::npos) return true;
  return false;
}

Error stopped() {
  return fail(STOPPED, ErrorKind::Stopped);
}

std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

Result<StreamResult> stream_chat(const AppConfig& config, const std::vector<Msg>& messages,
                                 const std::vector<ToolDef>& tools,
                                 const std::vector<Json>& mcp_tools,
                                 const std::atomic<bool>& stop_flag,
                                 const StreamEventSink& on_event, const StreamLimits& limits) {
  const ProviderSpec* row = find_provider(config.provider_id);
  if (!row) return fail(UNKNOWN_PROVIDER);
  const std::string endpoint = config.base_url.empty() ? row->base_url() : config.base_url;
  if (!is_secure_or_loopback_url(endpoint)) return fail(UNSAFE_ENDPOINT + endpoint);

  HttpRequest req;
  req.method = "POST";
  req.schemes = HttpSchemes::SecureOrLoopback;
  req.max_redirects = 0;
  req.connect_timeout = limits.connect;
  req.total_timeout = limits.total;
  req.idle_timeout = limits.idle;
  req.max_body_bytes = ERROR_BODY_CAP;
  // The last time a piece of answer came (the attempt's start before the first): the queue limit
  // runs from there, so a stream that keeps answering is never cut by it.
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_answer;
  bool queue_expired = false;
  req.should_stop = [&] {
    if (Clock::now() - last_answer > limits.queue) queue_expired = true;
    return queue_expired || stop_flag.load();
  };
  if (row->anthropic_api) {
    req.url = endpoint + "/messages";
    req.body = json_dump(anthropic_request_body(config, messages, tools, mcp_tools));
    req.headers = {{"x-api-key", config.api_key}, {"anthropic-version", ANTHROPIC_VERSION}};
  } else {
    req.url = endpoint + "/chat/completions";
    req.body = json_dump(openai_request_body(config, messages, tools, mcp_tools));
    req.headers = {{"Authorization", "Bearer " + config.api_key}};
  }
  req.headers.emplace_back("Content-Type", "application/json");

  Error last_error;
  for (int k = 0; k < HTTP_ATTEMPTS; ++k) {
    if (k >= 1 && wait_or_stop(limits.retry_base * (1 << k), stop_flag)) return stopped();
    if (stop_flag.load()) return stopped();

    SseStreamParser parser(row->anthropic_api, on_event);
    bool streamed = false;  // a 2xx head arrived: from here on this attempt is the answer
    last_answer = Clock::now();
    queue_expired = false;
    req.on_piece = [&](std::string_view piece) {
      streamed = true;
      const std::size_t before = parser.answer_bytes();
      const bool go_on = parser.feed(piece);
      if (parser.answer_bytes() != before) last_answer = Clock::now();
      return go_on && !stop_flag.load();
    };
    HttpOutcome out = http_send(req);
    if (parser.failed()) return fail(parser.error());
    if (queue_expired && out.failure == HttpFailure::Stopped) {
      const std::string what = seconds(limits.queue) + QUEUE_EXPIRED_TAIL;
      if (streamed) return fail(STREAM_BROKEN + what, ErrorKind::Timeout);
      last_error = fail(CONNECT_FAILED + what, ErrorKind::Timeout);
      continue;
    }
    const long status = out.response.status;
    const bool success_status = status >= 200 && status <= 299;
    if (out.response_started && success_status) streamed = true;

    if (streamed) {
      switch (out.failure) {
        case HttpFailure::None: {
          // A body that ends before the stream's end marker is a cut answer, not a whole one.
          StreamResult result = parser.finish();
          if (!result.ended) {
            if (result.stream_error.empty()) return fail(STREAM_CUT, ErrorKind::Transport);
            return fail(std::string(STREAM_ERROR_PREFIX) + result.stream_error,
                        ErrorKind::ServerReply);
          }
          return result;
        }
        case HttpFailure::Stopped: return parser.finish_stopped();
        case HttpFailure::Idle: return fail(STREAM_IDLE, ErrorKind::Timeout);
        default: return fail(STREAM_BROKEN + out.error, out.kind);
      }
    }
    if (out.failure == HttpFailure::Stopped) return stopped();
    if (!out.response_started || status == 0) {
      last_error = fail(CONNECT_FAILED + out.error, out.kind);
      continue;
    }
    // An error status: its body is quoted in part; a body that broke off counts as empty.
    const std::string body = out.ok() ? utf8_lossy(out.response.body) : std::string();
    const std::string quoted(utf8_first(body, ERROR_BODY_CHARS));
    last_error =
        fail("HTTP " + http_status_text(status) + ": " + quoted,
             refused_as_too_long(status, body) ? ErrorKind::TooLarge : ErrorKind::ServerReply);
    last_error.http_status = static_cast<int>(status);
    if (!retryable(status)) return last_error;
  }
  return last_error;
}

}  // namespace pv
