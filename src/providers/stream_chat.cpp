#include "providers/stream_chat.hpp"

#include <cctype>
#include <charconv>
#include <thread>

#include "base/text.hpp"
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
    "context_length_exceeded",
    "maximum context length",
    "prompt is too long",
    "exceed context limit",             // Messages: input length and max_tokens
    "Range of input length should be",  // DashScope
    "OutofContextError",                // Ark's code, with pictures
    "exceed max message tokens",        // and its text
};

// A 429 that says this one request is larger than the per-minute token limit: waiting never
// lets it through. OpenAI words it apart from an ordinary rate limit ("Rate limit reached").
constexpr std::string_view OVER_MINUTE_LIMIT_MARKERS[] = {"Request too large", "must be reduced"};
constexpr std::string_view PER_MINUTE_MARKER = "per min";
// The Messages API gives one wording for both: a request over the limit and a request over what
// is left of it this minute. Only its stated limit tells them apart.
constexpr std::string_view WOULD_EXCEED_MARKER = "would exceed";
constexpr std::string_view INPUT_TOKENS_PER_MINUTE = " input tokens per minute";

// The limit stated before " input tokens per minute" ("of 30,000 input tokens per minute"); 0
// when there is none.
std::size_t stated_minute_limit(std::string_view body) {
  const std::size_t end = body.find(INPUT_TOKENS_PER_MINUTE);
  if (end == std::string_view::npos) return 0;
  std::size_t begin = end;
  while (begin > 0 &&
         (std::isdigit(static_cast<unsigned char>(body[begin - 1])) || body[begin - 1] == ','))
    --begin;
  std::size_t limit = 0;
  for (std::size_t i = begin; i < end; ++i)
    if (body[i] != ',') limit = limit * 10 + static_cast<std::size_t>(body[i] - '0');
  return limit;
}

// The request's input tokens, roughly and on the high side as the providers count them: four
// ASCII bytes or one other character each, a picture at a fixed cost.
constexpr std::size_t PICTURE_TOKENS = 1600;

std::size_t estimated_tokens(const Json& v) {
  if (v.is_string()) {
    std::size_t ascii = 0, other = 0;
    for (const unsigned char c : v.get_ref<const std::string&>()) {
      if (c < 0x80)
        ++ascii;
      else if ((c & 0xC0) != 0x80)
        ++other;
    }
    return (ascii + 3) / 4 + other;
  }
  if (v.is_array()) {
    std::size_t n = 0;
    for (const auto& e : v) n += estimated_tokens(e);
    return n;
  }
  if (!v.is_object()) return 0;
  if (const auto type = v.find("type");
      type != v.end() && (*type == "image" || *type == "image_url"))
    return PICTURE_TOKENS;
  std::size_t n = 0;
  for (auto it = v.begin(); it != v.end(); ++it) n += estimated_tokens(it.value());
  return n;
}

bool over_minute_limit(std::string_view body, std::size_t request_tokens) {
  if (body.find(PER_MINUTE_MARKER) == std::string_view::npos) return false;
  if (contains_any(body, OVER_MINUTE_LIMIT_MARKERS)) return true;
  if (body.find(WOULD_EXCEED_MARKER) == std::string_view::npos) return false;
  const std::size_t limit = stated_minute_limit(body);
  return limit > 0 && request_tokens >= limit;
}

bool refused_as_too_long(long status, std::string_view body, std::size_t request_tokens) {
  if (status == 413) return true;
  if (status == 429) return over_minute_limit(body, request_tokens);
  return status == 400 && contains_any(body, TOO_LONG_MARKERS);
}

// The wait a rate limit asks for in its retry-after header (whole seconds), capped; zero when
// it names none.
std::chrono::milliseconds asked_wait(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name != "retry-after") continue;
    std::size_t secs = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    if (ec != std::errc() || end == value.data()) return {};
    return std::chrono::seconds(std::min<std::size_t>(secs, RETRY_AFTER_MAX_SECS));
  }
  return {};
}

// The address, headers and body of the row's style; gives the request's estimated input tokens.
std::size_t fill_request(HttpRequest& req, const ProviderSpec& row, const std::string& endpoint,
                         const AppConfig& config, const std::vector<Msg>& messages,
                         const std::vector<ToolDef>& tools, const std::vector<Json>& mcp_tools) {
  Json request;
  if (row.anthropic_api) {
    req.url = endpoint + "/messages";
    request = anthropic_request_body(config, messages, tools, mcp_tools);
    req.headers = {{"x-api-key", config.api_key}, {"anthropic-version", ANTHROPIC_VERSION}};
  } else {
    req.url = endpoint + "/chat/completions";
    request = openai_request_body(config, messages, tools, mcp_tools);
    req.headers = {{"Authorization", "Bearer " + config.api_key}};
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json_dump(request);
  return estimated_tokens(request);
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
  const std::size_t request_tokens =
      fill_request(req, *row, endpoint, config, messages, tools, mcp_tools);

  Error last_error;
  std::chrono::milliseconds asked{0};  // what the last rate limit asked to wait
  for (int k = 0; k < HTTP_ATTEMPTS; ++k) {
    if (k >= 1 && wait_or_stop(std::max(limits.retry_base * (1 << k), asked), stop_flag))
      return stopped();
    asked = {};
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
    const bool too_long = refused_as_too_long(status, body, request_tokens);
    last_error = fail("HTTP " + http_status_text(status) + ": " + quoted,
                      too_long ? ErrorKind::TooLarge : ErrorKind::ServerReply);
    last_error.http_status = static_cast<int>(status);
    if (too_long || !retryable(status)) return last_error;
    asked = asked_wait(out.response);
  }
  return last_error;
}

}  // namespace pv
