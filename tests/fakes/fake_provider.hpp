#pragma once
// A loopback model provider for tests: serves scripted replies on any path (both API styles and
// the model list are just paths), replays a byte stream with writes split at chosen offsets,
// can wait before the head, stall mid-body (optionally sending keep-alive comments), drop the
// connection, and records every request it got. Plain http on 127.0.0.1, or https with a
// certificate from make_test_tls(). With enforce(), model calls are first checked against what
// one provider's API documents and refused as that API refuses them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace httplib {
class Server;
}

namespace pvtest {

struct FakeReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  std::string body;
  // Offsets at which the body is cut into separate writes, with `gap` between writes.
  std::vector<std::size_t> splits;
  std::size_t write_size = 0;  // when not 0: also cut every write_size bytes
  std::chrono::milliseconds gap{2};
  // Wait before the response head is sent.
  std::chrono::milliseconds head_delay{0};
  // At this offset the body pauses for `stall` (cut short when the fake shuts down).
  std::optional<std::size_t> stall_at;
  std::chrono::milliseconds stall{0};
  // While stalled, send ": keep-alive\n\n" this often (0: stay silent).
  std::chrono::milliseconds keepalive{0};
  // The connection is closed after this many body bytes, without finishing the body.
  std::optional<std::size_t> drop_at;
};

struct FakeRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point received;

  // The first header of that name (case-insensitive), or empty.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct TlsFiles {
  std::string ca_pem;    // the test CA's certificate, for the CA-bundle setting
  std::string cert_pem;  // the server certificate (127.0.0.1, ::1, localhost), signed by the CA
  std::string key_pem;   // its private key
};

// Makes a CA and a loopback server certificate signed by it, written into dir.
TlsFiles make_test_tls(const std::string& dir);

class FakeProvider {
 public:
  FakeProvider();                              // http
  explicit FakeProvider(const TlsFiles& tls);  // https
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  std::string origin() const;
  int port() const { return port_; }

  // Requests to this path (any method) get these replies in turn; the last one repeats.
  // A path without a script gets 404.
  void script(const std::string& path, std::vector<FakeReply> replies);

  // From now on every POST to a path ending in "/chat/completions" or "/messages" is checked
  // by the rules of that provider row ("deepseek", "qwen", "ark", "openai", "anthropic"); a
  // request that breaks one gets the API's own refusal and uses up no scripted reply.
  void enforce(const std::string& provider_id);
  // The context window the enforced rules hold a request to, in tokens, in place of the model's
  // own (a small local model's, say).
  void limit_context(std::size_t tokens);
  // A per-minute token budget over every model call (the organisation's tokens per minute),
  // `minute` long: a request larger than the whole budget is refused as too large, one over
  // what is left of it as an ordinary rate limit with retry-after, both as the enforced API
  // words them (chat completions when none is enforced).
  void limit_tokens_per_minute(std::size_t tokens,
                               std::chrono::milliseconds minute = std::chrono::minutes(1));
  // A key restricted to these scopes (OpenAI's project keys): "api.model.read" for the model
  // list, "model.request" for model calls; a request without the scope it needs gets 403
  // "Missing scopes: …". Other keys are unrestricted.
  void restrict_key(const std::string& key, std::set<std::string> scopes);
  // The requests refused so far, with the refusal's message.
  std::vector<std::string> refusals() const;

  std::vector<FakeRequest> requests() const;
  // Requests to one path.
  std::vector<FakeRequest> requests(const std::string& path) const;
  // How many writes of reply bodies have gone out to requests of one path (keep-alive
  // comments not counted): what a client can have seen of a stream so far.
  std::size_t writes(const std::string& path) const;

 private:
  void start();
  void handle(const void* req, void* res);
  std::optional<std::string> missing_scope(const FakeRequest& req, bool model_call) const;
  static FakeReply restricted_key_refusal(const std::string& scope);
  std::optional<FakeReply> spend_minute_budget(const std::string& body);
  // Sleeps up to d; false when the fake is shutting down.
  bool pause(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::vector<std::shared_ptr<const FakeReply>>>
      scripts_;  // shared: bodies may be large
  std::map<std::string, std::size_t> served_;
  std::map<std::string, std::size_t> writes_;
  std::vector<FakeRequest> requests_;
  std::string enforced_;
  std::size_t context_limit_ = 0;
  std::vector<std::string> refusals_;
  std::size_t minute_limit_ = 0;
  std::chrono::milliseconds minute_{std::chrono::minutes(1)};
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::size_t>> spent_;
  std::map<std::string, std::set<std::string>> restricted_;
};

// What a provider's API answers to one model-call body: nothing when it takes the request,
// else its refusal (status and error body as the API sends them). The request must fit the
// model's context window (context_limit tokens when not 0), counted roughly as the APIs count.
std::optional<FakeReply> provider_refusal(const std::string& provider_id, const std::string& body,
                                          std::size_t context_limit = 0);
// The input tokens of a model-call body, counted as provider_refusal counts them.
std::size_t input_tokens(const pv::Json& body);
// Whether the model runs in thinking mode by default (and so needs its reasoning back).
bool thinking_model(const std::string& provider_id, const std::string& model);

// Server-sent-event bodies for scripts.
// One "data: {json}\n\n" line per payload.
std::string sse_data(const std::vector<std::string>& payloads);

}  // namespace pvtest
