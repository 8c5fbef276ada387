#include "platform/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/settings.hpp"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;

struct ReasonEntry {
  long code;
  const char* phrase;
};

// The standard reason phrases; a server's own phrase is never used.
constexpr ReasonEntry REASONS[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// libcurl is loaded when the first request is made, not with the program: the window starts
// without the network stack and the TLS libraries it pulls in (their constructors and relocations
// are a measurable part of start-up and of the window's memory).
struct CurlLib {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why it could not be loaded; empty when it was
};

template <class F>
bool bind_symbol(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

const CurlLib& curl() {
  static const CurlLib lib = [] {
    CurlLib c;
    void* so = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!so) {
      const char* why = dlerror();
      c.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return c;
    }
    const bool all = bind_symbol(so, "curl_global_init", c.global_init) &&
                     bind_symbol(so, "curl_easy_init", c.easy_init) &&
                     bind_symbol(so, "curl_easy_cleanup", c.easy_cleanup) &&
                     bind_symbol(so, "curl_easy_setopt", c.easy_setopt) &&
                     bind_symbol(so, "curl_easy_getinfo", c.easy_getinfo) &&
                     bind_symbol(so, "curl_easy_strerror", c.easy_strerror) &&
                     bind_symbol(so, "curl_multi_init", c.multi_init) &&
                     bind_symbol(so, "curl_multi_cleanup", c.multi_cleanup) &&
                     bind_symbol(so, "curl_multi_add_handle", c.multi_add_handle) &&
                     bind_symbol(so, "curl_multi_remove_handle", c.multi_remove_handle) &&
                     bind_symbol(so, "curl_multi_perform", c.multi_perform) &&
                     bind_symbol(so, "curl_multi_poll", c.multi_poll) &&
                     bind_symbol(so, "curl_multi_info_read", c.multi_info_read) &&
                     bind_symbol(so, "curl_multi_strerror", c.multi_strerror) &&
                     bind_symbol(so, "curl_slist_append", c.slist_append) &&
                     bind_symbol(so, "curl_slist_free_all", c.slist_free_all);
    if (!all) {
      c.error = "cannot load libcurl: a function is missing";
      return c;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "cannot initialise libcurl";
    return c;
  }();
  return lib;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  const HttpRequest* req = nullptr;
  CURL* handle = nullptr;
  HttpResponse* resp = nullptr;
  bool started = false;
  bool status_known = false;
  bool streaming = false;
  bool capped = false;         // the body cap was reached: the abort is a success
  bool piece_stopped = false;  // on_piece asked to end
  Clock::time_point last_activity;
  char errbuf[CURL_ERROR_SIZE] = {0};  // libcurl's own words on a failure
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  t->started = true;
  t->last_activity = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (after a redirect or an interim 1xx): its headers replace any earlier.
    t->resp->headers.clear();
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name;
  for (const char c : trim_ows(line.substr(0, colon))) name += lower(c);
  t->resp->headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->started = true;
  t->last_activity = Clock::now();
  if (!t->status_known) {
    long code = 0;
    curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    t->resp->status = code;
    t->status_known = true;
    t->streaming = t->req->on_piece && code >= 200 && code <= 299;
  }
  if (t->streaming) {
    if (!t->req->on_piece(std::string_view(data, len))) {
      t->piece_stopped = true;
      return 0;
    }
    return len;
  }
  const size_t room =
      t->req->max_body_bytes - std::min(t->req->max_body_bytes, t->resp->body.size());
  if (len > room) {
    t->resp->body.append(data, room);
    t->resp->truncated = true;
    t->capped = true;
    return 0;
  }
  t->resp->body.append(data, len);
  return len;
}

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto c = ms.count();
  if (c % 1000 == 0) return std::to_string(c / 1000) + " s";
  return std::to_string(c) + " ms";
}

HttpOutcome invalid(std::string text) {
  HttpOutcome out;
  out.failure = HttpFailure::InvalidRequest;
  out.error = std::move(text);
  return out;
}

// Why the request cannot be sent as it is; empty when it can.
std::string validate(const HttpRequest& req, const std::optional<UrlParts>& parts) {
  if (!parts) return "not an http(s) address: " + req.url;
  switch (req.schemes) {
    case HttpSchemes::Web: break;
    case HttpSchemes::SecureOrLoopback:
      if (!is_secure_or_loopback_url(req.url))
        return "plain http is allowed to loopback hosts only: " + req.url;
      break;
    case HttpSchemes::HttpsOnly:
      if (parts->scheme != "https") return "only https is allowed: " + req.url;
      break;
  }
  if (req.method != "GET" && req.method != "POST") return "unsupported method " + req.method;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      return "invalid header " + name;
  }
  return {};
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// The easy handle inside the multi handle for as long as this lives; both handles must outlive it.
class Attached {
 public:
  Attached(CURLM* m, CURL* h) : m_(m), h_(h) { curl().multi_add_handle(m_, h_); }
  ~Attached() { curl().multi_remove_handle(m_, h_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* m_;
  CURL* h_;
};

HeaderList header_list(const HttpRequest& req) {
  const CurlLib& lib = curl();
  HeaderList list;
  const auto append = [&](const std::string& line) {
    // It gives the head of the list, which is the first node; on failure null, and the list
    // so far stays as it was.
    curl_slist* head = lib.slist_append(list.get(), line.c_str());
    if (!list) list.reset(head);
  };
  for (const auto& [name, value] : req.headers)
    append(value.empty() ? name + ";" : name + ": " + value);
  append("Expect:");
  return list;
}

void configure(CURL* h, const HttpRequest& req, const UrlParts& parts, Transfer& t,
               curl_slist* headers) {
  const CurlLib& lib = curl();
  lib.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // A call that may carry a key goes to a loopback address directly: through a proxy the key
  // would leave this machine (in the clear, on http), and the proxy could answer in its place.
  if (req.schemes != HttpSchemes::Web && is_loopback_host(parts.host))
    lib.easy_setopt(h, CURLOPT_PROXY, "");
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
#if LIBCURL_VERSION_NUM >= 0x075700
  // The overall limit holds during the name lookup too: at a timeout libcurl would otherwise
  // wait for its lookup thread to return, however slow the resolver; left alone, that thread
  // cleans up after itself.
  lib.easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
  lib.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  lib.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  lib.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = ca_bundle_path();  // libcurl keeps its own copy
  if (!ca.empty()) lib.easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  const char* protocols = req.schemes == HttpSchemes::HttpsOnly ? "https" : "http,https";
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  if (req.max_redirects > 0) {
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    // A redirect cannot downgrade a request that must stay on TLS.
    lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                    req.schemes == HttpSchemes::Web ? "http,https" : "https");
  } else {
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (req.method == "POST") {
    lib.easy_setopt(h, CURLOPT_POST, 1L);
    lib.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

// How the transfer loop ended.
struct PumpEnd {
  enum class How { Done, MultiFailed, Stopped, Idle };
  How how = How::Done;
  CURLcode result = CURLE_OK;  // of Done
  CURLMcode multi = CURLM_OK;  // of MultiFailed
};

// Drives the transfer until libcurl finishes it, the stop check says so or the idle limit runs out.
PumpEnd pump(CURLM* m, const HttpRequest& req, Transfer& t) {
  const CurlLib& lib = curl();
  const bool polled = static_cast<bool>(req.should_stop) || req.idle_timeout.count() > 0;
  while (true) {
    int running = 0;
    const CURLMcode mc = lib.multi_perform(m, &running);
    if (mc != CURLM_OK) return {PumpEnd::How::MultiFailed, CURLE_OK, mc};
    int queued = 0;
    std::optional<CURLcode> done;
    while (CURLMsg* msg = lib.multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) done = msg->data.result;
    }
    if (done) return {PumpEnd::How::Done, *done, CURLM_OK};
    if (req.should_stop && req.should_stop()) return {PumpEnd::How::Stopped};
    int wait_ms = 1000;
    if (req.idle_timeout.count() > 0 && (t.started || req.idle_before_head)) {
      const auto quiet = Clock::now() - t.last_activity;
      if (quiet >= req.idle_timeout) return {PumpEnd::How::Idle};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(req.idle_timeout - quiet);
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
    }
    if (polled) wait_ms = std::min(wait_ms, 20);
    lib.multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
}

// The failure, its text and its kind, from how the loop ended; the response is read already.
void classify(const PumpEnd& end, const Transfer& t, const HttpRequest& req, HttpOutcome& out) {
  const CurlLib& lib = curl();
  const HttpFailure broken = t.started ? HttpFailure::BodyBroken : HttpFailure::NoResponse;
  const auto set = [&out](HttpFailure failure, std::string error, ErrorKind kind) {
    out.failure = failure;
    out.error = std::move(error);
    out.kind = kind;
  };
  const auto curl_text = [&] {
    return t.errbuf[0] ? std::string(t.errbuf) : std::string(lib.easy_strerror(end.result));
  };
  switch (end.how) {
    case PumpEnd::How::MultiFailed:
      return set(broken, lib.multi_strerror(end.multi), ErrorKind::Transport);
    case PumpEnd::How::Stopped: return set(HttpFailure::Stopped, "stopped", ErrorKind::Stopped);
    case PumpEnd::How::Idle:
      return set(HttpFailure::Idle, "no data for " + seconds_text(req.idle_timeout),
                 ErrorKind::Timeout);
    case PumpEnd::How::Done: break;
  }
  if (end.result == CURLE_OK || (end.result == CURLE_WRITE_ERROR && t.capped)) {
    const ErrorKind kind = out.response.status >= 400 ? ErrorKind::ServerReply : ErrorKind::Other;
    return set(HttpFailure::None, "", kind);
  }
  if (end.result == CURLE_WRITE_ERROR && t.piece_stopped)
    return set(HttpFailure::Stopped, "stopped", ErrorKind::Stopped);
  if (end.result == CURLE_OPERATION_TIMEDOUT) {
    if (!t.started) return set(broken, curl_text(), ErrorKind::Timeout);
    return set(broken, "overall time limit of " + seconds_text(req.total_timeout) + " reached",
               ErrorKind::Timeout);
  }
  set(broken, curl_text(), ErrorKind::Transport);
}

// The final status, its reason phrase and the address after redirects.
void read_response(CURL* h, HttpResponse& resp) {
  const CurlLib& lib = curl();
  long code = 0;
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0) resp.status = code;
  if (resp.status != 0) resp.reason = std::string(http_reason_phrase(resp.status));
  char* eff = nullptr;
  if (lib.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) resp.url = eff;
}

// One transfer on handles of its own, into out; false when libcurl could not make them.
bool run_transfer(const HttpRequest& req, const UrlParts& parts, HttpOutcome& out) {
  const CurlLib& lib = curl();
  // Declared in this order so that they go in the reverse one: out of the multi handle, the
  // handles, then the header list and the transfer state that the easy handle points to.
  Transfer t;
  t.req = &req;
  t.resp = &out.response;
  HeaderList headers = header_list(req);
  EasyHandle easy(lib.easy_init());
  MultiHandle multi(easy ? lib.multi_init() : nullptr);
  if (!multi) return false;
  t.handle = easy.get();
  configure(easy.get(), req, parts, t, headers.get());

  t.last_activity = Clock::now();
  const Attached attached(multi.get(), easy.get());
  const PumpEnd end = pump(multi.get(), req, t);
  out.response_started = t.started;
  read_response(easy.get(), out.response);
  classify(end, t, req, out);
  return true;
}

}  // namespace

std::string_view http_reason_phrase(long status) {
  for (const auto& e : REASONS)
    if (e.code == status) return e.phrase;
  return "<unknown status code>";
}

std::string http_status_text(long status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

HttpOutcome http_send(const HttpRequest& req) {
  const std::optional<UrlParts> parts = parse_http_url(req.url);
  if (std::string why = validate(req, parts); !why.empty()) return invalid(std::move(why));
  if (!curl().error.empty()) return invalid(curl().error);
  HttpOutcome out;
  out.response.url = req.url;
  if (!run_transfer(req, *parts, out)) return invalid("cannot create an HTTP client");
  return out;
}

}  // namespace pv
