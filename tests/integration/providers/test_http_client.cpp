// The HTTP client against loopback servers: whole bodies, redirects, caps, schemes, limits.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "platform/http.hpp"

namespace {

using namespace std::chrono_literals;

class Loopback {
 public:
  Loopback() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Loopback() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, GetReadsWholeBodyWithOurReasonPhrase) {
  Loopback lb;
  lb.server().Get("/page", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content("hello " + req.get_header_value("X-Test"), "text/plain");
  });
  pv::HttpRequest req;
  req.url = lb.url("/page");
  req.schemes = pv::HttpSchemes::Web;
  req.headers = {{"X-Test", "world"}};
  const auto out = pv::http_send(req);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.response.status, 200);
  EXPECT_EQ(out.response.reason, "OK");
  EXPECT_EQ(out.response.body, "hello world");
}

}  // namespace
