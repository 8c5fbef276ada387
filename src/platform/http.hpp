#pragma once
// The HTTP(S) client of the program, on libcurl. One new handle per request (no connection is
// reused), HTTP/1.1, TLS 1.2+ verified against the bundle named by ca_bundle_path() or the
// system's, proxies from the environment (ALL_PROXY, HTTPS_PROXY, NO_PROXY, as libcurl reads
// them). A request has a connect limit and an overall limit that runs to the end of the body;
// a streamed body may also have an idle limit per piece and a stop check that is polled while
// the request waits, so a stop never waits for the network.
//
// The outcome tells apart the failures that callers word differently: no response at all
// (connection, TLS, the overall limit before the head arrived), a body that broke off (the
// overall limit included), a body that went quiet past the idle limit, and a stop; its kind
// says the same in the terms that Result errors use.
//
// Usage:
//   HttpRequest req;
//   req.url = "https://example.org/";
//   req.schemes = HttpSchemes::Web;  // http and https
//   req.max_redirects = 5;
//   req.max_body_bytes = 16 << 20;
//   HttpOutcome out = http_send(req);
//   if (!out.ok()) use out.error; else use out.response.status / .reason / .body.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace pv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class HttpSchemes {
  // http and https (web tools).
  Web,
  // https, or http to a loopback host only (calls that carry a key).
  SecureOrLoopback,
  // https only.
  HttpsOnly,
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  HttpHeaders headers;  // sent in this order; "Expect" is always suppressed
  std::string body;     // the POST body, sent as it is
  HttpSchemes schemes = HttpSchemes::SecureOrLoopback;
  // Redirects followed (each only to http or https, and only to schemes allowed above);
  // 0 follows none and reports the 3xx itself.
  int max_redirects = 0;
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{600000};
  // Longest wait for the next byte once the response head has begun; zero: no idle limit.
  std::chrono::milliseconds idle_timeout{0};
  // The idle limit also runs before the head: from the start of the request, so a server that
  // accepts the connection and never answers is left after idle_timeout too.
  bool idle_before_head = false;
  // Body bytes kept; the rest is not read (the response is marked truncated).
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
  // Polled about every 20 ms while the request runs; true ends it with HttpFailure::Stopped.
  std::function<bool()> should_stop;
  // When set, a 2xx body goes here piece by piece instead of into HttpResponse::body (other
  // statuses are still collected whole). Returning false ends the transfer as a stop.
  std::function<bool(std::string_view piece)> on_piece;
};

struct HttpResponse {
  long status = 0;
  std::string reason;   // http_reason_phrase(status)
  HttpHeaders headers;  // of the final response; names in lower case
  std::string body;     // empty when streamed through on_piece
  bool truncated = false;
  std::string url;  // the final address, after redirects
};

enum class HttpFailure {
  None,
  InvalidRequest,  // bad address, scheme not allowed, unknown method
  NoResponse,      // nothing came back: name lookup, connect, TLS, limit before the head
  BodyBroken,      // the response began and then failed (the overall limit included)
  Idle,            // no byte for idle_timeout after the head began
  Stopped,         // should_stop said so, or on_piece returned false
};

struct HttpOutcome {
  HttpFailure failure = HttpFailure::None;
  std::string error;  // readable description of the failure (English, from us or libcurl)
  // Stopped; Timeout for Idle and for a time limit that ended the request (NoResponse or
  // BodyBroken); Transport for the other NoResponse and BodyBroken; Other for InvalidRequest.
  // A whole response with a status of 400 or more is ServerReply, any other Other.
  ErrorKind kind = ErrorKind::Other;
  // Whether the response head had begun to arrive (also true for a stop inside the body).
  bool response_started = false;
  HttpResponse response;  // status and what was read so far, also on failure

  bool ok() const { return failure == HttpFailure::None; }
};

// Runs one request on the calling thread. Never throws.
HttpOutcome http_send(const HttpRequest& req);

// The standard reason phrase of a status ("Too Many Requests" for 429), from our own table;
// "<unknown status code>" for a code that it lacks.
std::string_view http_reason_phrase(long status);

// "429 Too Many Requests": the number, a blank and the reason phrase.
std::string http_status_text(long status);

}  // namespace pv
