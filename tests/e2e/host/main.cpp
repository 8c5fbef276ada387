// The test host of the page: serves the page file unchanged over loopback HTTP and carries the
// page's calls to the program's own commands, standing in for the window's bridge so that a
// browser test can drive the real native side. Never installed.
//
//   pivora-e2e-host [PAGE]      (or PIVORA_E2E_PAGE; the files beside it are served too)
//
// It listens on 127.0.0.1 on a free port and prints one JSON line {"port", "token", "url"}.
// Every request must carry the token (query "token", header "X-Pivora-Token", or the cookie
// set when the page was first fetched with it), name the host 127.0.0.1:PORT, and come from no
// other origin. Calls: POST /call {"cmd", "args"} answers {"ok": true, "value"} or {"ok": false,
// "error"}; the program's commands run on one dispatcher thread in arrival order, as on the UI
// thread. Events: GET /events, server-sent events, each `data: {"channel", "payload"}`.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "mcp/mcp_connection.hpp"
#include "platform/env.hpp"
#include "shell/commands.hpp"
#include "skills/skills.hpp"

namespace {

using pv::Json;
constexpr const char* TOKEN_COOKIE = "pivora_e2e_token";
constexpr std::size_t BACKLOG_MAX = 2000;

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t.push_back(hex[rd() % 16]);
  return t;
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const std::string& header, const std::string& name) {
  std::istringstream in(header);
  for (std::string part; std::getline(in, part, ';');) {
    const auto start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part = part.substr(start);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
  }
  return "";
}

// The events for the page: every connected stream gets each one; with none connected they wait.
class EventHub {
 public:
  void publish(const std::string& channel, Json payload) {
    const std::string line =
        "data: " + pv::json_dump(Json{{"channel", channel}, {"payload", std::move(payload)}}) +
        "\n\n";
    std::lock_guard lock(mu_);
    if (streams_.empty()) {
      if (backlog_.size() < BACKLOG_MAX) backlog_.push_back(line);
      return;
    }
    for (auto& [id, q] : streams_) q.push_back(line);
    cv_.notify_all();
  }
  int open() {
    std::lock_guard lock(mu_);
    const int id = next_++;
    streams_[id] = std::move(backlog_);
    backlog_.clear();
    return id;
  }
  void close(int id) {
    std::lock_guard lock(mu_);
    streams_.erase(id);
  }
  // Waits a while for events of a stream; gives them (empty on a quiet spell); false at stop.
  bool next(int id, std::deque<std::string>& out) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return stopping_ || !streams_[id].empty(); });
    if (stopping_) return false;
    out.swap(streams_[id]);
    return true;
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::deque<std::string>> streams_;
  std::deque<std::string> backlog_;
  int next_ = 1;
  bool stopping_ = false;
};

class HostApp final : public pv::AppHandle {
 public:
  explicit HostApp(EventHub& hub) : hub_(hub) {}
  void emit(const std::string& channel, Json payload) override {
    hub_.publish(channel, std::move(payload));
  }
  void minimize_main_window() override {}
  void exit(int code) override {
    std::lock_guard lock(mu);
    exit_code = code;
    exiting = true;
  }
  std::mutex mu;
  int exit_code = 0;
  bool exiting = false;

 private:
  EventHub& hub_;
};

// One call's answer as the HTTP body; answered with an error of its own when dropped unanswered.
class HostReply final : public pv::Reply {
 public:
  ~HostReply() override { send(pv::json_dump(Json{{"error", "命令没有应答"}, {"ok", false}})); }
  void ok(Json value) override { send(R"({"ok":true,"value":)" + pv::json_dump(value) + "}"); }
  void ok_ordered(pv::OrderedJson value) override {
    send(R"({"ok":true,"value":)" + pv::json_dump(value) + "}");
  }
  void error(std::string text) override {
    send(pv::json_dump(Json{{"error", std::move(text)}, {"ok", false}}));
  }
  std::future<std::string> body() { return body_.get_future(); }

 private:
  void send(std::string text) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    body_.set_value(std::move(text));
  }
  std::mutex mu_;
  bool done_ = false;
  std::promise<std::string> body_;
};

struct PendingCall {
  std::string cmd;
  Json args;
  std::shared_ptr<HostReply> reply;
};

// The stand-in UI thread: calls run one at a time, in arrival order.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<HostApp> app, pv::PV pv)
      : app_(std::move(app)),
        pv_(std::move(pv)),
        handler_(pv::make_command_handler()),
        thread_([this] { loop(); }) {}
  ~Dispatcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void submit(PendingCall call) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(call));
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      PendingCall call;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      run(std::move(call));
    }
  }
  void run(PendingCall call) {
    // The window shell's own commands that the page uses: events and window moves.
    if (call.cmd.rfind("plugin:", 0) == 0) {
      if (call.cmd == "plugin:event|listen") return call.reply->ok(next_listener_++);
      return call.reply->ok(nullptr);
    }
    handler_(app_, pv_, call.cmd, std::move(call.args), call.reply);
  }

  std::shared_ptr<HostApp> app_;
  pv::PV pv_;
  pv::CommandHandler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PendingCall> queue_;
  bool stopping_ = false;
  int next_listener_ = 1;
  std::thread thread_;
};

std::string mime_of(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

bool read_bytes(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string page = argc > 1 ? argv[1] : pv::env_get("PIVORA_E2E_PAGE").value_or("");
  if (page.empty()) {
    std::cerr << "usage: pivora-e2e-host PAGE (or PIVORA_E2E_PAGE)\n";
    return 2;
  }
  std::error_code ec;
  const std::filesystem::path page_path = std::filesystem::canonical(page, ec);
  if (ec || !std::filesystem::is_regular_file(page_path)) {
    std::cerr << "page not found: " << page << "\n";
    return 2;
  }
  const std::filesystem::path root = page_path.parent_path();

  // Signals are taken by one thread, so that a stop ends the MCP servers too.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // What the window's set-up does before the page's first call.
  pv::install_builtin_skills();
  pv::kill_orphan_mcp_servers();

  EventHub hub;
  auto app = std::make_shared<HostApp>(hub);
  Dispatcher dispatcher(app, pv::PV::create());
  const std::string token = random_token();

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_payload_max_length(64u << 20);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string origin = "http://" + host;

  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const bool host_ok = req.get_header_value("Host") == host;
    const bool origin_ok = !req.has_header("Origin") || req.get_header_value("Origin") == origin;
    std::string given = req.get_param_value("token");
    if (given.empty()) given = req.get_header_value("X-Pivora-Token");
    if (given.empty()) given = cookie_value(req.get_header_value("Cookie"), TOKEN_COOKIE);
    if (host_ok && origin_ok && same_secret(given, token))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  auto serve_file = [&](const httplib::Request& req, httplib::Response& res,
                        const std::filesystem::path& file) {
    std::string bytes;
    if (!read_bytes(file, bytes)) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    if (req.has_param("token"))
      res.set_header("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
    res.set_content(bytes, mime_of(file).c_str());
  };
  server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    serve_file(req, res, page_path);
  });
  server.Get("/index.html", [&](const httplib::Request& req, httplib::Response& res) {
    serve_file(req, res, page_path);
  });
  server.Post("/call", [&](const httplib::Request& req, httplib::Response& res) {
    Json msg = pv::json_parse_lenient(req.body);
    auto reply = std::make_shared<HostReply>();
    auto body = reply->body();
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      reply->error("调用格式不对");
    } else {
      Json args = msg.contains("args") && !msg["args"].is_null() ? msg["args"] : Json::object();
      dispatcher.submit({msg["cmd"].get<std::string>(), std::move(args), std::move(reply)});
    }
    reply.reset();
    res.set_content(body.get(), "application/json; charset=utf-8");
    std::lock_guard lock(app->mu);
    // win_close: the answer goes out, then the host ends with the code asked for.
    if (app->exiting)
      std::thread([&server, &hub] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hub.stop();
        server.stop();
      }).detach();
  });

  server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    const int id = hub.open();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, id](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> lines;
          if (!hub.next(id, lines)) {
            sink.done();
            return false;
          }
          if (lines.empty()) lines.push_back(": quiet\n\n");
          for (const auto& l : lines)
            if (!sink.write(l.data(), l.size())) return false;
          return true;
        },
        [&hub, id](bool) { hub.close(id); });
  });

  server.Get(R"(/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::filesystem::path wanted =
        std::filesystem::weakly_canonical(root / req.matches[1].str(), ec);
    const auto rel = wanted.lexically_relative(root);
    if (ec || rel.empty() || *rel.begin() == ".." || !std::filesystem::is_regular_file(wanted)) {
      res.status = 404;
      return;
    }
    serve_file(req, res, wanted);
  });

  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    hub.stop();
    server.stop();
  });
  signals.detach();

  std::cout << pv::json_dump(Json{{"port", port},
                                  {"token", token},
                                  {"url", origin + "/index.html?token=" + token}})
            << std::endl;
  server.listen_after_bind();
  hub.stop();
  pv::shutdown_mcp_servers();
  std::lock_guard lock(app->mu);
  return app->exit_code;
}
