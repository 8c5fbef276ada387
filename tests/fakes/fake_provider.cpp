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

namespace pvtest {
namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

void set_name(X509_NAME* name, const char* cn) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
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

}  // namespace

std::string FakeRequest::header(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return {};
}

bool FakeRequest::has_header(const std::string& name) const {
  const std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == want; });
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

FakeProvider::FakeProvider() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeProvider::FakeProvider(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_pem.c_str(), tls.key_pem.c_str())), tls_(true) {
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
    const auto it = scripts_.find(req.path);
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
    for (std::size_t at = reply->write_size; at < reply->body.size(); at += reply->write_size) cuts.insert(at);
  if (reply->stall_at) cuts.insert(*reply->stall_at);
  if (reply->drop_at) cuts.insert(*reply->drop_at);
  cuts.insert(reply->body.size());

  auto shared = reply;
  auto points = std::make_shared<std::vector<std::size_t>>(cuts.begin(), cuts.end());
  res.set_chunked_content_provider(shared->content_type, [this, shared, points](size_t, httplib::DataSink& sink) {
    const FakeReply& r = *shared;
    std::size_t at = 0;
    bool first = true;
    for (const std::size_t cut : *points) {
      if (cut > r.body.size()) break;
      if (!first && r.gap.count() > 0 && !pause(r.gap)) return false;
      first = false;
      if (r.stall_at && *r.stall_at == at) {
        const auto until = std::chrono::steady_clock::now() + r.stall;
        while (std::chrono::steady_clock::now() < until) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          const auto step = r.keepalive.count() > 0 ? std::min(left, r.keepalive) : left;
          if (!pause(step)) return false;
          if (r.keepalive.count() > 0 && std::chrono::steady_clock::now() < until) {
            static const char kKeepAlive[] = ": keep-alive\n\n";
            if (!sink.write(kKeepAlive, sizeof(kKeepAlive) - 1)) return false;
          }
        }
      }
      if (r.drop_at && *r.drop_at == at) return false;
      if (cut > at && !sink.write(r.body.data() + at, cut - at)) return false;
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
