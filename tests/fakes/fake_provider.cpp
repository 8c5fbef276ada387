#include "fakes/fake_provider.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "base/json.hpp"

namespace pvtest {
namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

EVP_PKEY* new_key() {
  return EVP_EC_gen("P-256");
}

void set_name(X509_NAME* name, const char* cn) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  set_name(X509_get_subject_name(cert), cn);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  X509* iss = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, iss, NID_basic_constraints, "CA:FALSE");
    add_ext(cert, iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    add_ext(cert, iss, NID_ext_key_usage, "serverAuth");
  }
  add_ext(cert, iss, NID_subject_key_identifier, "hash");
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

using pv::Json;

FakeReply refused(int status, const Json& body) {
  FakeReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump();
  return r;
}

// The error bodies of the APIs, as they send them.
FakeReply openai_style_error(const std::string& message) {
  return refused(400, Json{{"error", Json{{"message", message},
                                          {"type", "invalid_request_error"},
                                          {"param", nullptr},
                                          {"code", "invalid_request_error"}}}});
}
FakeReply dashscope_error(const std::string& message) {
  return refused(
      400, Json{{"error", Json{{"message", "<400> InternalError.Algo.InvalidParameter: " + message},
                               {"type", "invalid_request_error"},
                               {"param", nullptr},
                               {"code", "invalid_parameter_error"}}}});
}
FakeReply anthropic_error(const std::string& message) {
  return refused(400,
                 Json{{"type", "error"},
                      {"error", Json{{"type", "invalid_request_error"}, {"message", message}}}});
}

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool starts_with(const std::string& s, const std::string& head) {
  return s.compare(0, head.size(), head) == 0;
}

bool accepted_image_type(const std::string& media) {
  return media == "image/jpeg" || media == "image/png" || media == "image/gif" ||
         media == "image/webp";
}

// The media type of a data URL, or nothing for another address.
std::optional<std::string> data_url_type(const std::string& url) {
  if (!starts_with(url, "data:")) return std::nullopt;
  const std::string header =
      url.substr(5, url.find(',') == std::string::npos ? std::string::npos : url.find(',') - 5);
  return header.substr(0, header.find(';'));
}

constexpr std::size_t MESSAGES_IMAGE_MAX_BASE64 = 5u << 20;
constexpr std::size_t MESSAGES_IMAGE_MAX_SIDE = 8000;
constexpr std::size_t CHAT_IMAGE_MAX_BYTES = 20u << 20;
constexpr std::size_t MESSAGES_MAX_REQUEST_BYTES = 32u << 20;

std::size_t base64_bytes(const std::string& b64) {
  std::size_t n = b64.size() / 4 * 3;
  if (!b64.empty() && b64.back() == '=') --n;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') --n;
  return n;
}

// The longer side of a PNG given in base64 (its IHDR lies in the first 24 bytes), 0 for another.
std::size_t png_side(const std::string& b64) {
  static const std::string ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < b64.size() && bytes.size() < 24; ++i) {
    const auto v = ALPHABET.find(b64[i]);
    if (v == std::string::npos) break;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return 0;
  const auto be32 = [&](std::size_t at) {
    std::size_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
    return v;
  };
  return std::max(be32(16), be32(20));
}

// Tokens as the APIs count them, roughly and on the high side: four ASCII bytes or one other
// character each, a picture at a fixed cost whatever its bytes.
constexpr std::size_t IMAGE_TOKENS = 1600;

std::size_t text_tokens(const std::string& s) {
  std::size_t ascii = 0, other = 0;
  for (const unsigned char c : s) {
    if (c < 0x80)
      ++ascii;
    else if ((c & 0xC0) != 0x80)
      ++other;
  }
  return (ascii + 3) / 4 + other;
}

std::size_t request_tokens(const Json& v) {
  if (v.is_string()) return text_tokens(v.get_ref<const std::string&>());
  if (v.is_array()) {
    std::size_t n = 0;
    for (const auto& e : v) n += request_tokens(e);
    return n;
  }
  if (!v.is_object()) return 0;
  const std::string type =
      v.contains("type") && v["type"].is_string() ? v["type"].get<std::string>() : "";
  if (type == "image_url" || type == "image") return IMAGE_TOKENS;
  std::size_t n = 0;
  for (auto it = v.begin(); it != v.end(); ++it)
    n += text_tokens(it.key()) + request_tokens(it.value());
  return n;
}

// The context windows the providers document for their models.
std::size_t context_tokens(const std::string& provider, const std::string& model) {
  if (provider == "anthropic") return 200000;
  if (provider == "ark") return 262144;
  if (provider == "qwen") {
    if (starts_with(model, "qwen-mt-")) return 16384;
    if (starts_with(model, "qwen-max")) return 32768;
    return 131072;
  }
  if (provider == "openai") {
    if (starts_with(model, "gpt-4.1")) return 1047576;
    if (starts_with(model, "gpt-5")) return 400000;
    if (starts_with(model, "o3") || starts_with(model, "o4")) return 200000;
    return 128000;
  }
  return 131072;  // deepseek
}

bool has_pictures(const Json& v) {
  if (v.is_array()) return std::any_of(v.begin(), v.end(), has_pictures);
  if (!v.is_object()) return false;
  if (v.value("type", Json()).is_string() && (v["type"] == "image_url" || v["type"] == "image"))
    return true;
  return std::any_of(v.begin(), v.end(), has_pictures);
}

std::optional<FakeReply> too_long(const std::string& provider, std::size_t limit,
                                  std::size_t tokens, bool pictures) {
  const std::string n = std::to_string(limit), got = std::to_string(tokens);
  // Ark's error-code reference: a request with pictures over the window.
  if (provider == "ark" && pictures)
    return refused(400, Json{{"error", Json{{"code", "OutofContextError"},
                                            {"message",
                                             "Total tokens of image and text exceed max message "
                                             "tokens. Request id: 0217-test"},
                                            {"param", ""},
                                            {"type", "BadRequest"}}}});
  if (provider == "anthropic")
    return anthropic_error("prompt is too long: " + got + " tokens > " + n + " maximum");
  if (provider == "qwen") return dashscope_error("Range of input length should be [1, " + n + "]");
  FakeReply r = openai_style_error("This model's maximum context length is " + n +
                                   " tokens. However, you requested " + got + " tokens (" + got +
                                   " in the messages, 0 in the completion). Please reduce "
                                   "the length of the messages or completion.");
  if (provider == "openai") {
    Json body = Json::parse(r.body);
    body["error"]["code"] = "context_length_exceeded";
    body["error"]["param"] = "messages";
    r.body = body.dump();
  }
  return r;
}

// Models that the list offers but chat completions refuses.
std::optional<FakeReply> unserved_model(const std::string& provider, const Json& body) {
  const std::string model = lower(body.value("model", ""));
  const auto has = [&](const char* part) { return model.find(part) != std::string::npos; };
  if (provider == "openai" &&
      (has("codex") || has("-pro") || has("deep-research") || has("computer-use"))) {
    FakeReply r = openai_style_error(
        "This model is only supported in v1/responses and not in v1/chat/completions.");
    r.status = 404;
    Json b = Json::parse(r.body);
    b["error"]["param"] = "model";
    b["error"]["code"] = nullptr;
    r.body = b.dump();
    return r;
  }
  // The ChatGPT snapshots chat without function calling.
  if (provider == "openai" && member(body, "tools") &&
      (has("chatgpt-4o") || has("gpt-5-chat") || has("gpt-5.2-chat")))
    return openai_style_error(
        "tools is not supported in this model. For a list of supported models, refer to "
        "https://platform.openai.com/docs/guides/function-calling#models-supporting-function-"
        "calling.");
  if (provider == "qwen" && starts_with(model, "qwen-mt-")) {
    const Json* messages = member(body, "messages");
    const bool one_user = messages && messages->is_array() && messages->size() == 1 &&
                          (*messages)[0].value("role", "") == "user";
    if (!one_user || member(body, "tools"))
      return dashscope_error(
          "The translation model takes exactly one message with the role user; system "
          "messages, multi-turn conversations and tools are not supported.");
  }
  return std::nullopt;
}

// Chat completions: the rules of every compatible API, then the row's own.
std::optional<FakeReply> chat_refusal(const std::string& provider, const Json& body) {
  const Json* messages = member(body, "messages");
  if (!messages || !messages->is_array()) return openai_style_error("messages is required");
  if (auto no = unserved_model(provider, body)) return no;
  const std::string model = body.value("model", "");
  const bool thinking = thinking_model(provider, model);
  std::set<std::string> unanswered;  // tool-call ids of the last assistant turn still waiting
  std::string prev_role;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const Json& m = (*messages)[i];
    const std::string role = m.value("role", "");
    // A turn with tool calls is answered by one tool message per call before anything else.
    if (role == "tool") {
      const std::string id = m.value("tool_call_id", "");
      if (!unanswered.erase(id))
        return openai_style_error(
            "Invalid parameter: messages with role 'tool' must be a response to a "
            "preceeding message with 'tool_calls'.");
    } else if (!unanswered.empty()) {
      std::string ids;
      for (const auto& id : unanswered) ids += (ids.empty() ? "" : ", ") + id;
      return openai_style_error(
          "An assistant message with 'tool_calls' must be followed by tool messages "
          "responding to each 'tool_call_id'. The following tool_call_ids did not have "
          "response messages: " +
          ids);
    }
    if (thinking && role == prev_role && (role == "user" || role == "assistant"))
      return openai_style_error(
          model + " does not support successive user or assistant messages (messages[" +
          std::to_string(i - 1) + "] and messages[" + std::to_string(i) +
          "] in your input). You should interleave the user/assistant messages in the "
          "message sequence.");
    prev_role = role;
    if (role == "user" && member(m, "content") && m["content"].is_array()) {
      for (const Json& part : m["content"]) {
        if (part.value("type", "") != "image_url") continue;
        // Its text models read text parts only.
        if (provider == "deepseek")
          return openai_style_error(
              "Failed to deserialize the JSON body into the target type: messages[" +
              std::to_string(i) + "]: unknown variant `image_url`, expected `text`");
        const std::string url = part["image_url"].value("url", "");
        const auto media = data_url_type(url);
        if (provider == "openai" && media && !accepted_image_type(*media))
          return openai_style_error(
              "You uploaded an unsupported image. Please make sure your image has of one "
              "the following formats: ['png', 'jpeg', 'gif', 'webp'].");
        if (media && base64_bytes(url.substr(url.find(',') + 1)) > CHAT_IMAGE_MAX_BYTES)
          return openai_style_error("Invalid image: images must be at most 20 MB.");
      }
    }
    const Json* calls = member(m, "tool_calls");
    if (role != "assistant" || !calls || !calls->is_array() || calls->empty()) continue;
    if (thinking && !(member(m, "reasoning_content") && m["reasoning_content"].is_string()))
      return openai_style_error(
          "The reasoning_content in the thinking mode must be passed back to the API.");
    for (const Json& c : *calls) {
      unanswered.insert(c.value("id", ""));
      const Json* f = member(c, "function");
      const Json* args = f ? member(*f, "arguments") : nullptr;
      if (provider == "qwen" &&
          (!args || !args->is_string() || !Json::accept(args->get<std::string>())))
        return dashscope_error("function.arguments must be in JSON format");
    }
  }
  return std::nullopt;
}

std::optional<FakeReply> messages_refusal(const Json& body) {
  const Json* messages = member(body, "messages");
  if (!messages || !messages->is_array()) return anthropic_error("messages: Field required");
  std::set<std::string> pending;  // tool_use ids the next message must answer
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const Json& m = (*messages)[i];
    const std::string at = "messages." + std::to_string(i);
    const Json* content = member(m, "content");
    std::set<std::string> uses;
    if (content && content->is_array()) {
      for (std::size_t k = 0; k < content->size(); ++k) {
        const Json& b = (*content)[k];
        const std::string type = b.value("type", "");
        const std::string where = at + ".content." + std::to_string(k);
        if (type == "text" && b.value("text", "").find_first_not_of(" \t\r\n") == std::string::npos)
          return anthropic_error("messages: text content blocks must contain non-whitespace text");
        if (type == "image") {
          const std::string media = b["source"].value("media_type", "");
          if (!accepted_image_type(media))
            return anthropic_error(where +
                                   ".image.source.base64.media_type: Input should be 'image/jpeg', "
                                   "'image/png', 'image/gif' or 'image/webp'");
          // The limit is on the base64 text, not on the picture's own bytes.
          const std::string data = b["source"].value("data", "");
          if (data.size() > MESSAGES_IMAGE_MAX_BASE64)
            return anthropic_error(where + ".image.source.base64: image exceeds 5 MB maximum: " +
                                   std::to_string(data.size()) + " bytes > " +
                                   std::to_string(MESSAGES_IMAGE_MAX_BASE64) + " bytes");
          if (png_side(data) > MESSAGES_IMAGE_MAX_SIDE)
            return anthropic_error(
                where +
                ".image.source.base64.data: At least one of the image dimensions exceed "
                "max allowed size: 8000 pixels");
        }
        if (type == "tool_use") {
          if (!member(b, "input") || !b["input"].is_object())
            return anthropic_error(where + ".tool_use.input: Input should be a valid dictionary");
          uses.insert(b.value("id", ""));
        }
        if (type == "tool_result") pending.erase(b.value("tool_use_id", ""));
      }
    }
    if (!pending.empty()) {
      std::string ids;
      for (const auto& id : pending) ids += (ids.empty() ? "" : ", ") + id;
      return anthropic_error(
          at +
          ": `tool_use` ids were found without `tool_result` blocks immediately after: " + ids +
          ". Each `tool_use` block must have a corresponding `tool_result` block in "
          "the next message.");
    }
    pending = std::move(uses);
  }
  return std::nullopt;
}

}  // namespace

std::size_t input_tokens(const Json& body) {
  std::size_t tokens = 0;
  for (const char* part : {"messages", "system", "tools"})
    if (const Json* v = member(body, part)) tokens += request_tokens(*v);
  return tokens;
}

namespace {

// A 429 of the per-minute token budget, worded as the API words it: `alone` when the request by
// itself is over the budget.
FakeReply over_budget(const std::string& provider, const std::string& model, std::size_t limit,
                      std::size_t used, std::size_t tokens, bool alone, std::size_t wait_secs) {
  const std::string n = std::to_string(limit), got = std::to_string(tokens);
  FakeReply r;
  if (provider == "anthropic") {
    std::string grouped;  // "30,000", as the message writes it
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (i > 0 && (n.size() - i) % 3 == 0) grouped += ',';
      grouped += n[i];
    }
    r = refused(429, Json{{"type", "error"},
                          {"error", Json{{"type", "rate_limit_error"},
                                         {"message",
                                          "This request would exceed the rate limit for your "
                                          "organization (org-test) of " +
                                              grouped +
                                              " input tokens per minute. For details, refer to: "
                                              "https://docs.anthropic.com/en/api/rate-limits. You "
                                              "can see the response headers for current usage. "
                                              "Please reduce the prompt length or the maximum "
                                              "tokens requested, or try again later."}}}});
  } else {
    const std::string message =
        alone ? "Request too large for " + model +
                    " in organization org-test on tokens per min "
                    "(TPM): Limit " +
                    n + ", Requested " + got +
                    ". The input or output tokens must be reduced in order to run successfully. "
                    "Visit https://platform.openai.com/account/rate-limits to learn more."
              : "Rate limit reached for " + model +
                    " in organization org-test on tokens per min "
                    "(TPM): Limit " +
                    n + ", Used " + std::to_string(used) + ", Requested " + got +
                    ". Please try again in " + std::to_string(wait_secs) +
                    "s. Visit https://platform.openai.com/account/rate-limits to learn more.";
    r = refused(429, Json{{"error", Json{{"message", message},
                                         {"type", "tokens"},
                                         {"param", nullptr},
                                         {"code", "rate_limit_exceeded"}}}});
  }
  r.headers.emplace_back("retry-after", std::to_string(wait_secs));
  return r;
}

}  // namespace

bool thinking_model(const std::string& provider_id, const std::string& model) {
  return provider_id == "deepseek" &&
         (model == "deepseek-reasoner" || starts_with(model, "deepseek-v4"));
}

std::optional<FakeReply> provider_refusal(const std::string& provider_id, const std::string& body,
                                          std::size_t context_limit) {
  if (provider_id == "anthropic" && body.size() > MESSAGES_MAX_REQUEST_BYTES)
    return refused(413, Json{{"type", "error"},
                             {"error", Json{{"type", "request_too_large"},
                                            {"message", "Request exceeds the maximum size"}}}});
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    if (provider_id == "anthropic")
      return anthropic_error("There was an error parsing the body of your request");
    return openai_style_error("Failed to parse the request body as JSON");
  }
  auto no =
      provider_id == "anthropic" ? messages_refusal(parsed) : chat_refusal(provider_id, parsed);
  if (no) return no;
  const std::size_t limit =
      context_limit ? context_limit : context_tokens(provider_id, parsed.value("model", ""));
  const std::size_t tokens = input_tokens(parsed);
  if (tokens > limit) return too_long(provider_id, limit, tokens, has_pictures(parsed));
  // The Messages API holds the input and the requested output together to the window.
  const Json* max_tokens = member(parsed, "max_tokens");
  const std::size_t output =
      max_tokens && max_tokens->is_number_unsigned() ? max_tokens->get<std::size_t>() : 0;
  if (provider_id == "anthropic" && tokens + output > limit)
    return anthropic_error(
        "input length and `max_tokens` exceed context limit: " + std::to_string(tokens) + " + " +
        std::to_string(output) + " > " + std::to_string(limit) +
        ", decrease input length or `max_tokens` and try again");
  return std::nullopt;
}

std::string FakeRequest::header(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return {};
}

bool FakeRequest::has_header(const std::string& name) const {
  const std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == want; });
}

TlsFiles make_test_tls(const std::string& dir) {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Pivora Test CA", nullptr, nullptr, 1);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "127.0.0.1", ca, ca_key, 2);
  TlsFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  write_pem(files.ca_pem, ca, nullptr);
  write_pem(files.cert_pem, cert, nullptr);
  write_pem(files.key_pem, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return files;
}

FakeProvider::FakeProvider() : server_(std::make_unique<httplib::Server>()) {
  start();
}

FakeProvider::FakeProvider(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_pem.c_str(), tls.key_pem.c_str())),
      tls_(true) {
  start();
}

void FakeProvider::start() {
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake provider cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProvider::~FakeProvider() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeProvider::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeProvider::script(const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& list = scripts_[path];
  list.clear();
  for (auto& r : replies) list.push_back(std::make_shared<const FakeReply>(std::move(r)));
  served_[path] = 0;
}

void FakeProvider::enforce(const std::string& provider_id) {
  std::lock_guard<std::mutex> lock(mu_);
  enforced_ = provider_id;
}

void FakeProvider::limit_context(std::size_t tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  context_limit_ = tokens;
}

void FakeProvider::limit_tokens_per_minute(std::size_t tokens, std::chrono::milliseconds minute) {
  std::lock_guard<std::mutex> lock(mu_);
  minute_limit_ = tokens;
  minute_ = minute;
  spent_.clear();
}

void FakeProvider::restrict_key(const std::string& key, std::set<std::string> scopes) {
  std::lock_guard<std::mutex> lock(mu_);
  restricted_[key] = std::move(scopes);
}

// Called with mu_ held.
std::optional<std::string> FakeProvider::missing_scope(const FakeRequest& req,
                                                       bool model_call) const {
  std::string key = req.header("Authorization");
  if (key.rfind("Bearer ", 0) == 0) key.erase(0, 7);
  const auto it = restricted_.find(key);
  if (it == restricted_.end()) return std::nullopt;
  const bool list = req.method == "GET" && req.path.size() >= 7 &&
                    req.path.compare(req.path.size() - 7, 7, "/models") == 0;
  const std::string needed = list ? "api.model.read" : model_call ? "model.request" : "";
  if (needed.empty() || it->second.count(needed)) return std::nullopt;
  return needed;
}

FakeReply FakeProvider::restricted_key_refusal(const std::string& scope) {
  return refused(403, Json{{"error", Json{{"message",
                                           "You have insufficient permissions for this operation. "
                                           "Missing scopes: " +
                                               scope +
                                               ". Check that you have the correct role in your "
                                               "organization (Reader, Writer, Owner) and project "
                                               "(Member, Owner), and if you're using a restricted "
                                               "API key, that it has the necessary scopes."},
                                          {"type", "invalid_request_error"},
                                          {"param", nullptr},
                                          {"code", nullptr}}}});
}

// Called with mu_ held. The budget is a sliding window: what the requests of the last minute
// took, each counted as the context window counts it.
std::optional<FakeReply> FakeProvider::spend_minute_budget(const std::string& body) {
  const Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const std::string provider = enforced_.empty() ? "openai" : enforced_;
  const std::string model = parsed.value("model", "");
  const std::size_t tokens = input_tokens(parsed);
  const auto now = std::chrono::steady_clock::now();
  while (!spent_.empty() && now - spent_.front().first >= minute_) spent_.pop_front();
  std::size_t used = 0;
  for (const auto& [at, n] : spent_) used += n;
  const auto secs_until = [&](std::chrono::steady_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t + minute_ - now);
    return static_cast<std::size_t>(std::max<long long>(1, (ms.count() + 999) / 1000));
  };
  if (tokens > minute_limit_)
    return over_budget(provider, model, minute_limit_, used, tokens, true,
                       secs_until(spent_.empty() ? now : spent_.back().first));
  if (used + tokens > minute_limit_) {
    // The wait until enough of the minute's spending has aged out.
    std::size_t freed = 0;
    auto until = now;
    for (const auto& [at, n] : spent_) {
      freed += n;
      until = at;
      if (used - freed + tokens <= minute_limit_) break;
    }
    return over_budget(provider, model, minute_limit_, used, tokens, false, secs_until(until));
  }
  spent_.emplace_back(now, tokens);
  return std::nullopt;
}

std::vector<std::string> FakeProvider::refusals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refusals_;
}

std::vector<FakeRequest> FakeProvider::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeProvider::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeProvider::writes(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = writes_.find(path);
  return it == writes_.end() ? 0 : it->second;
}

bool FakeProvider::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeProvider::handle(const void* raw_req, void* raw_res) {
  const auto& req = *static_cast<const httplib::Request*>(raw_req);
  auto& res = *static_cast<httplib::Response*>(raw_res);
  FakeRequest rec{req.method, req.path, {}, req.body, std::chrono::steady_clock::now()};
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);

  std::shared_ptr<const FakeReply> reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(rec);
    const auto ends_with = [&](const std::string& tail) {
      return req.path.size() >= tail.size() &&
             req.path.compare(req.path.size() - tail.size(), tail.size(), tail) == 0;
    };
    const bool model_call =
        req.method == "POST" && (ends_with("/chat/completions") || ends_with("/messages"));
    std::optional<FakeReply> no;
    if (auto scope = missing_scope(rec, model_call)) no = restricted_key_refusal(*scope);
    if (!no && !enforced_.empty() && model_call)
      no = provider_refusal(enforced_, req.body, context_limit_);
    if (!no && model_call && minute_limit_ > 0) no = spend_minute_budget(req.body);
    if (no) {
      const Json err = Json::parse(no->body, nullptr, false);
      refusals_.push_back(
          err.is_object() && err.contains("error") ? err["error"].value("message", "") : no->body);
      reply = std::make_shared<const FakeReply>(std::move(*no));
    }
    const auto it = reply ? scripts_.end() : scripts_.find(req.path);
    if (it != scripts_.end() && !it->second.empty()) {
      std::size_t& n = served_[req.path];
      reply = it->second[std::min(n, it->second.size() - 1)];
      ++n;
    }
  }
  if (!reply) {
    res.status = 404;
    res.set_content("{\"error\":{\"message\":\"no such path\"}}", "application/json");
    return;
  }
  if (reply->head_delay.count() > 0) pause(reply->head_delay);
  res.status = reply->status;
  for (const auto& [k, v] : reply->headers) res.set_header(k, v);

  // Cut points: the chosen splits, every write_size bytes, and the stall and drop offsets.
  std::set<std::size_t> cuts(reply->splits.begin(), reply->splits.end());
  if (reply->write_size > 0)
    for (std::size_t at = reply->write_size; at < reply->body.size(); at += reply->write_size)
      cuts.insert(at);
  if (reply->stall_at) cuts.insert(*reply->stall_at);
  if (reply->drop_at) cuts.insert(*reply->drop_at);
  cuts.insert(reply->body.size());

  auto shared = reply;
  auto points = std::make_shared<std::vector<std::size_t>>(cuts.begin(), cuts.end());
  const std::string path = req.path;
  res.set_chunked_content_provider(
      shared->content_type, [this, shared, points, path](size_t, httplib::DataSink& sink) {
        const FakeReply& r = *shared;
        std::size_t at = 0;
        bool first = true;
        bool stalled = false;  // a stall at offset 0 is reached at the first two cuts: once only
        for (const std::size_t cut : *points) {
          if (cut > r.body.size()) break;
          if (!first && r.gap.count() > 0 && !pause(r.gap)) return false;
          first = false;
          if (r.stall_at && *r.stall_at == at && !stalled) {
            stalled = true;
            const auto until = std::chrono::steady_clock::now() + r.stall;
            while (std::chrono::steady_clock::now() < until) {
              const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  until - std::chrono::steady_clock::now());
              const auto step = r.keepalive.count() > 0 ? std::min(left, r.keepalive) : left;
              if (!pause(step)) return false;
              if (r.keepalive.count() > 0 && std::chrono::steady_clock::now() < until) {
                static const char kKeepAlive[] = ": keep-alive\n\n";
                if (!sink.write(kKeepAlive, sizeof(kKeepAlive) - 1)) return false;
              }
            }
          }
          if (r.drop_at && *r.drop_at == at) return false;
          if (cut > at) {
            if (!sink.write(r.body.data() + at, cut - at)) return false;
            std::lock_guard<std::mutex> lock(mu_);
            ++writes_[path];
          }
          at = cut;
        }
        if (r.drop_at && *r.drop_at >= r.body.size()) return false;
        sink.done();
        return true;
      });
}

std::string sse_data(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

}  // namespace pvtest
