#pragma once
// The one streamed model call: builds the request of the configured provider's API style,
// sends it with up to three attempts (waits of 1000 and 2000 ms before a retry of a connection
// failure, 429 or 5xx, or longer when a 429 asks so in its retry-after header), streams the answer
// through the parser of that style, hands each text and reasoning piece to on_event as it arrives,
// and returns the collected answer.
//
// Blocking: it runs on the calling thread (the agent task's own thread). The stop flag is
// watched the whole time, also while the request waits for the provider: a stop before the
// answer began fails with "已停止"; a stop while the answer streams returns what came so far
// with finish_reason "cancelled" and StreamResult::stopped set.
//
// A key travels only over TLS: the endpoint must be https, or http to a loopback host; no
// redirect is followed.

#include <atomic>
#include <chrono>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "providers/stream_parse.hpp"
#include "store/config.hpp"
#include "store/session_types.hpp"
#include "tools/tool_def.hpp"

namespace pv {

inline constexpr int HTTP_ATTEMPTS = 3;
inline constexpr int RETRY_BASE_MS = 500;
inline constexpr int CONNECT_TIMEOUT_SECS = 8;
// A call streams as long as the answer keeps coming, up to a hard ceiling; keep-alive comments
// alone (a provider's queue) count toward the queue limit.
inline constexpr int CHAT_CEILING_SECS = 1800;
inline constexpr int CHAT_QUEUE_SECS = 660;
inline constexpr int STREAM_IDLE_SECS = 90;
inline constexpr std::size_t ERROR_BODY_CHARS = 400;
// The longest wait a rate limit's retry-after header may ask for before the next attempt.
inline constexpr std::size_t RETRY_AFTER_MAX_SECS = 30;
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";

// The limits of one call; tests shrink them.
struct StreamLimits {
  std::chrono::milliseconds connect{CONNECT_TIMEOUT_SECS * 1000};
  std::chrono::milliseconds total{CHAT_CEILING_SECS * 1000};  // the hard ceiling of one attempt
  // Longest time without a piece of answer (text, reasoning or tool-call arguments), from the
  // start of the attempt: comments and other events alone do not reset it.
  std::chrono::milliseconds queue{CHAT_QUEUE_SECS * 1000};
  std::chrono::milliseconds idle{STREAM_IDLE_SECS * 1000};
  std::chrono::milliseconds retry_base{RETRY_BASE_MS};  // the wait before attempt k is base << k
};

// config: provider_id selects the row, api_key authenticates, model is sent unchanged, a
// non-empty base_url replaces the row's endpoint. tools: the built-in definitions; mcp_tools:
// the MCP definitions in the chat-completions tool shape. stop_flag may be set by another
// thread at any time. on_event may be empty.
//
// Errors: "未知 provider", "不安全的接口地址(只允许 https,或本机的 http): {}", "已停止",
// "连接失败: {}", "HTTP {code} {reason}: {first 400 characters of the body}",
// "流空闲超时(90s 无数据)", "流中断: {}" (also a data line over 16 MiB or an answer over 64 MiB,
// and the queue limit: "流中断: {} 内只收到保活信号,没有回答内容"),
// "回答被截断: …" (the body ended before the stream's end marker). Their kinds: Stopped for
// "已停止"; the request's own (Transport or Timeout) for "连接失败" and a broken stream;
// Timeout for the idle limit; TooLarge for a request refused as over the model's context window
// (or a 413), or a 429 that says the request alone is over the per-minute token limit (not
// retried); ServerReply for another error status or the stream's own error event;
// Transport for a cut answer; Other for the rest.
Result<StreamResult> stream_chat(const AppConfig& config, const std::vector<Msg>& messages,
                                 const std::vector<ToolDef>& tools,
                                 const std::vector<Json>& mcp_tools,
                                 const std::atomic<bool>& stop_flag,
                                 const StreamEventSink& on_event, const StreamLimits& limits = {});

}  // namespace pv
