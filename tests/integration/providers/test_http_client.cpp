// The HTTP client against loopback servers: whole bodies, redirects, caps, schemes, the three
// kinds of time failure, stop while waiting, and real TLS with a CA made by the test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fakes/fake_provider.hpp"
#include "platform/http.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using pvtest::FakeProvider;
using pvtest::FakeReply;

// How long a limit of a fraction of a second may take to show on a busy machine. The fake's
// delays lie far beyond it, so a limit that was not kept cannot pass for one that was.
constexpr std::chrono::milliseconds SHOWN_WITHIN = pvtest::scaled(std::chrono::milliseconds(10s));
// FAR_BEYOND is three times SHOWN_WITHIN. A request that sat out one of the fake's delays would
// therefore overrun every EXPECT_LT bound below and fail it, rather than pass by luck.
constexpr std::chrono::milliseconds FAR_BEYOND = 3 * SHOWN_WITHIN;

// Builds a plain-text reply with the given status and body. Tests then change headers, splits,
// delays or drop points on the copy it returns.
FakeReply reply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

// Builds a reply with an empty body that points at `to` through a Location header. The status
// defaults to 302, and a relative target is sent exactly as written.
FakeReply redirect(const std::string& to, int status = 302) {
  FakeReply r = reply(status, "");
  r.headers = {{"Location", to}};
  return r;
}

// Builds a GET limited to the Web scheme set that follows up to five redirects. Each test changes
// schemes, limits or callbacks on the result as it needs.
pv::HttpRequest get(const std::string& url) {
  pv::HttpRequest req;
  req.url = url;
  req.schemes = pv::HttpSchemes::Web;
  req.max_redirects = 5;
  return req;
}

// The reason must be "OK" from the client's own table, and the UTF-8 bytes must come back intact
// after the fake writes the body in pieces.
TEST(HttpClient, GetSendsHeadersAndReadsWholeBodyWithOurReasonPhrase) {
  FakeProvider fake;
  FakeReply r = reply(200, "hello 世界");
  r.splits = {3, 7};  // the body arrives in pieces and is joined
  r.headers = {{"X-Reply", "yes"}};
  fake.script("/page", {r});
  pv::HttpRequest req = get(fake.origin() + "/page?q=1");
  req.headers = {{"User-Agent", "pivora-test"}, {"X-Test", "v"}};
  const auto out = pv::http_send(req);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.response.status, 200);
  EXPECT_EQ(out.response.reason, "OK");
  EXPECT_EQ(out.response.body, "hello 世界");
  EXPECT_FALSE(out.response.truncated);
  bool found = false;
  // Header names come back in lower case: the fake sent "X-Reply" and the client reports
  // "x-reply". The loop ORs over every pair, so order and duplicates don't change the result.
  for (const auto& [k, v] : out.response.headers) found |= k == "x-reply" && v == "yes";
  EXPECT_TRUE(found);
  // fake.requests lists what the server received for a path. Exactly one entry shows the client
  // sent the request once, with the headers it was given.
  const auto got = fake.requests("/page");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("User-Agent"), "pivora-test");
  EXPECT_EQ(got[0].header("X-Test"), "v");
}

TEST(HttpClient, ReasonPhrasesComeFromOurTable) {
  struct Case {
    long status;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {401, "401 Unauthorized"},
               {429, "429 Too Many Requests"},
               {503, "503 Service Unavailable"},
               {418, "418 I'm a teapot"},
               {599, "599 <unknown status code>"},
               {0, "0 <unknown status code>"}};
  // http_status_text joins the number and the table's phrase. Any status not in the table, such as
  // 599 or 0, gets "<unknown status code>".
  for (const auto& c : cases) EXPECT_EQ(pv::http_status_text(c.status), c.text);

  // The server's own phrase is not used.
  httplib::Server server;
  // A real httplib server that sends its own reason phrase, which the client must replace with
  // "Too Many Requests".
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.reason = "Slow Down Please";
    res.set_content("x", "text/plain");
  });
  // bind_to_any_port picks a free loopback port so runs don't collide. listen_after_bind then
  // serves on its own thread, and the request waits until is_running is true.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const auto out = pv::http_send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  // Stopping and joining come before the asserts. A failed ASSERT returns early, and a thread
  // still joinable at the end of scope would terminate the program.
  server.stop();
  t.join();
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.response.status, 429);
  EXPECT_EQ(out.response.reason, "Too Many Requests");
}

// Each /rN redirects to /r(N+1), and /r7 answers 404. Rescripting /r3 to a relative /r6 makes the
// chain r1 r2 r3 r6 r7.
TEST(HttpClient, FollowsAtMostFiveRedirectsAndReportsTheFinalStatus) {
  FakeProvider fake;
  const std::string o = fake.origin();
  for (int i = 1; i <= 6; ++i)
    fake.script("/r" + std::to_string(i), {redirect(o + "/r" + std::to_string(i + 1))});
  fake.script("/r7", {reply(404, "gone")});
  fake.script("/r3", {redirect("/r6", 301)});  // relative, and a 301 in the chain

  auto out = pv::http_send(get(o + "/r1"));  // r1 r2 r3 r6 r7: four redirects
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.response.status, 404);
  EXPECT_EQ(out.response.reason, "Not Found");
  EXPECT_EQ(out.response.body, "gone");
  // response.url is the last URL visited, not the one that was asked for.
  EXPECT_EQ(out.response.url, o + "/r7");

  // With /r3 restored, the chain needs six redirects, r1 through r6, which is one more than
  // max_redirects of 5. The send fails with an error that mentions redirect.
  fake.script("/r3", {redirect(o + "/r4")});  // r1..r7: six redirects
  out = pv::http_send(get(o + "/r1"));
  EXPECT_FALSE(out.ok());
  EXPECT_NE(out.error.find("redirect"), std::string::npos) << out.error;

  pv::HttpRequest none = get(o + "/r6");
  // With no redirects allowed, the 302 from /r6 comes back as the answer itself rather than as a
  // failure.
  none.max_redirects = 0;
  out = pv::http_send(none);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.response.status, 302);
  // Only the first run reached /r7. The second stopped after five hops, at /r6, and the third did
  // not follow /r6, so the count stays at one.
  EXPECT_EQ(fake.requests("/r7").size(), 1u);
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
  FakeProvider fake;
  fake.script("/ftp", {redirect("ftp://127.0.0.1/x")});
  fake.script("/file", {redirect("file:///etc/passwd")});
  // Redirects to the ftp and file schemes fail, and no body from either target is returned.
  for (const char* path : {"/ftp", "/file"}) {
    const auto out = pv::http_send(get(fake.origin() + path));
    EXPECT_FALSE(out.ok()) << path;
    EXPECT_TRUE(out.response.body.empty());
  }
  // A call that must stay on TLS is not downgraded by a redirect either.
  fake.script("/down", {redirect("http://127.0.0.1:1/x")});
  pv::HttpRequest req = get(fake.origin() + "/down");
  req.schemes = pv::HttpSchemes::SecureOrLoopback;
  EXPECT_FALSE(pv::http_send(req).ok());
}

// The fake sends 100000 bytes in 4096-byte writes with no gap. A cap of 10000 keeps exactly 10000
// bytes and sets truncated. A cap equal to the length keeps all of it and leaves truncated false,
// so a body exactly at the cap is not cut.
TEST(HttpClient, BodyIsCutAtTheCap) {
  FakeProvider fake;
  FakeReply big = reply(200, std::string(100000, 'a'));
  big.write_size = 4096;
  big.gap = 0ms;
  fake.script("/big", {big});
  pv::HttpRequest req = get(fake.origin() + "/big");
  req.max_body_bytes = 10000;
  auto out = pv::http_send(req);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.response.body.size(), 10000u);
  EXPECT_TRUE(out.response.truncated);
  req.max_body_bytes = 100000;
  out = pv::http_send(req);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.response.body.size(), 100000u);
  EXPECT_FALSE(out.response.truncated);
}

TEST(HttpClient, AddressesAndSchemesOutsideTheAllowedSetAreRefusedBeforeSending) {
  struct Case {
    const char* url;
    pv::HttpSchemes schemes;
  } cases[] = {
      {"ftp://127.0.0.1/x", pv::HttpSchemes::Web},
      {"file:///etc/passwd", pv::HttpSchemes::Web},
      {"127.0.0.1/x", pv::HttpSchemes::Web},
      {"http://user@127.0.0.1/", pv::HttpSchemes::Web},
      {"http://example.com/v1", pv::HttpSchemes::SecureOrLoopback},
      {"http://127.0.0.1/v1", pv::HttpSchemes::HttpsOnly},
  };
  // Every case must fail as InvalidRequest with kind Other, so the client turns it down before
  // connecting. The cases are foreign schemes, no scheme at all, user info in the authority, plain
  // http to a host other than loopback under SecureOrLoopback, and plain http under HttpsOnly.
  for (const auto& c : cases) {
    pv::HttpRequest req = get(c.url);
    req.schemes = c.schemes;
    const auto out = pv::http_send(req);
    EXPECT_EQ(out.failure, pv::HttpFailure::InvalidRequest) << c.url;
    EXPECT_EQ(out.kind, pv::ErrorKind::Other) << c.url;
    EXPECT_FALSE(out.error.empty());
  }
  pv::HttpRequest bad = get("http://127.0.0.1:1/");
  // A CR LF inside a header value would start a header of its own, so the client must turn the
  // request down as InvalidRequest.
  bad.headers = {{"X-A", "v\r\nX-Injected: 1"}};
  EXPECT_EQ(pv::http_send(bad).failure, pv::HttpFailure::InvalidRequest);
}

TEST(HttpClient, PostStreamsA2xxBodyPieceByPieceAndCollectsOthersWhole) {
  FakeProvider fake;
  FakeReply ok = reply(200, "aaa|bbb|ccc");
  ok.splits = {4, 8};
  ok.gap = 20ms;
  // Two replies are scripted for the same path, and the two sends below get them in turn: the 200
  // first, then the 500.
  fake.script("/stream", {ok, reply(500, "boom")});
  pv::HttpRequest req;
  req.method = "POST";
  req.url = fake.origin() + "/stream";
  req.body = std::string(5000, 'x');  // large enough that a client would otherwise send Expect
  req.headers = {{"Content-Type", "application/json"}};
  std::vector<std::string> pieces;
  // The callback keeps every piece and returns true, so streaming goes on to the end.
  req.on_piece = [&](std::string_view p) {
    pieces.emplace_back(p);
    return true;
  };
  auto out = pv::http_send(req);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.kind, pv::ErrorKind::Other);
  // The pieces follow the fake's splits at 4 and 8. With on_piece set and a 2xx status, the data
  // goes only to the callback, so response.body stays empty.
  EXPECT_EQ(pieces, (std::vector<std::string>{"aaa|", "bbb|", "ccc"}));
  EXPECT_TRUE(out.response.body.empty());
  const auto got = fake.requests("/stream");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, req.body);
  // The server got the whole 5000-byte body with no Expect header.
  EXPECT_FALSE(got[0].has_header("Expect"));
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");

  pieces.clear();
  // The second send gets the 500. A reply that is not 2xx is collected whole into response.body
  // and on_piece is never called. ok() still holds, with kind ServerReply.
  out = pv::http_send(req);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.response.status, 500);
  EXPECT_EQ(out.kind, pv::ErrorKind::ServerReply);
  EXPECT_EQ(out.response.body, "boom");
  EXPECT_TRUE(pieces.empty());
}

TEST(HttpClient, NoResponseIdleAndOverallLimitAreToldApart) {
  FakeProvider fake;
  FakeReply silent_head = reply(200, "late");
  silent_head.head_delay = FAR_BEYOND;
  FakeReply stall = reply(200, "data: 1\n\ndata: 2\n\n");
  stall.stall_at = 10;
  stall.stall = FAR_BEYOND;
  FakeReply chatty = stall;
  chatty.keepalive = 50ms;
  FakeReply dropped = reply(200, "0123456789");
  dropped.drop_at = 4;
  // The four fakes are: one holds back its head, one stalls after 10 bytes, one stalls while
  // sending keep-alive comments every 50ms, and one drops the connection after 4 bytes.
  fake.script("/silent", {silent_head});
  fake.script("/stall", {stall});
  fake.script("/chatty", {chatty});
  fake.script("/drop", {dropped});

  // Each send streams through on_piece and returns the outcome with its elapsed steady_clock time.
  auto send = [&](const std::string& path, std::chrono::milliseconds idle,
                  std::chrono::milliseconds total) {
    pv::HttpRequest req = get(fake.origin() + path);
    req.idle_timeout = idle;
    req.total_timeout = total;
    req.on_piece = [](std::string_view) { return true; };
    const auto t0 = std::chrono::steady_clock::now();
    auto out = pv::http_send(req);
    return std::make_pair(out, std::chrono::steady_clock::now() - t0);
  };
  // No head arrives within the 200ms idle limit, so the result is NoResponse with response_started
  // false. It ends far sooner than the fake's FAR_BEYOND delay.
  auto [head, t_head] = send("/silent", 200ms, 400ms);
  EXPECT_EQ(head.failure, pv::HttpFailure::NoResponse) << head.error;
  EXPECT_EQ(head.kind, pv::ErrorKind::Timeout);
  EXPECT_FALSE(head.response_started);
  EXPECT_LT(t_head, SHOWN_WITHIN);

  // The overall limit is far away, so only the 200ms idle limit can end the stall. t_idle of at
  // least 200ms shows the client waited out the whole limit.
  auto [idle, t_idle] = send("/stall", 200ms, FAR_BEYOND);
  EXPECT_EQ(idle.failure, pv::HttpFailure::Idle) << idle.error;
  EXPECT_EQ(idle.kind, pv::ErrorKind::Timeout);
  EXPECT_TRUE(idle.response_started);
  EXPECT_GE(t_idle, 200ms);
  EXPECT_LT(t_idle, SHOWN_WITHIN);

  // Keep-alive comments count as data: the idle limit never fires, the overall one does. The
  // comments come twenty times within the idle limit, so a busy machine does not miss one.
  auto [total, t_total] = send("/chatty", 1000ms, 3000ms);
  // When the overall limit fires after the body has started, it is reported as BodyBroken with
  // kind Timeout and "time limit" in the error.
  EXPECT_EQ(total.failure, pv::HttpFailure::BodyBroken) << total.error;
  EXPECT_EQ(total.kind, pv::ErrorKind::Timeout);
  EXPECT_NE(total.error.find("time limit"), std::string::npos) << total.error;
  EXPECT_LT(t_total, 3000ms + SHOWN_WITHIN);

  // Neither limit is near: the broken body alone ends the request.
  auto [drop, t_drop] = send("/drop", SHOWN_WITHIN, FAR_BEYOND);
  // The kind tells a dropped connection (Transport) apart from a time limit, even though both are
  // BodyBroken.
  EXPECT_EQ(drop.failure, pv::HttpFailure::BodyBroken) << drop.error;
  EXPECT_EQ(drop.kind, pv::ErrorKind::Transport);

  // Port 1 refuses the connection. The result is NoResponse with kind Transport, not Timeout.
  pv::HttpRequest refused = get("http://127.0.0.1:1/");
  const auto out = pv::http_send(refused);
  EXPECT_EQ(out.failure, pv::HttpFailure::NoResponse);
  EXPECT_EQ(out.kind, pv::ErrorKind::Transport);
  EXPECT_FALSE(out.error.empty());
}

TEST(HttpClient, StopIsSeenWhileWaitingForTheHead) {
  FakeProvider fake;
  FakeReply late = reply(200, "x");
  late.head_delay = FAR_BEYOND;
  fake.script("/late", {late});
  std::atomic<bool> stop{false};
  std::atomic<bool> sent{false};
  std::chrono::steady_clock::time_point stopped;
  pv::HttpRequest req = get(fake.origin() + "/late");
  // The client ends the request once should_stop returns true.
  req.should_stop = [&] { return stop.load(); };
  // The stop comes once the server holds the request, so the client is waiting for the head.
  std::thread stopper([&] {
    // eventually waits up to SHOWN_WITHIN for the fake to record the request. stopped is taken
    // just before the flag is set, so ended minus stopped measures how soon the client reacted.
    sent = pvtest::eventually([&] { return !fake.requests("/late").empty(); }, SHOWN_WITHIN);
    stopped = std::chrono::steady_clock::now();
    stop = true;
  });
  const auto out = pv::http_send(req);
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  // If the request never reached the server, the stop still fires but the test fails. A result of
  // Stopped before connecting cannot pass for a stop while waiting.
  ASSERT_TRUE(sent) << "the request never reached the server";
  EXPECT_EQ(out.failure, pv::HttpFailure::Stopped);
  EXPECT_EQ(out.kind, pv::ErrorKind::Stopped);
  EXPECT_FALSE(out.response_started);
  EXPECT_LT(ended - stopped, SHOWN_WITHIN);
}

// The overall limit holds while the connection is made: a server whose queue of connections is
// full never takes it, and the request ends at the limit, not at the connect limit.
TEST(HttpClient, OverallLimitAlsoBoundsAConnectionThatIsNeverTaken) {
  // The socket binds loopback with port 0, so the kernel picks a free port, and getsockname writes
  // it back into addr.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Never accepted: these fill the queue, and the kernel drops the client's handshake.
  std::vector<int> fillers;
  // These are non-blocking connects with their results ignored, so the loop doesn't wait on
  // handshakes the kernel is holding.
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  pv::HttpRequest req = get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  // The connect limit is far beyond the overall 400ms. Finishing under SHOWN_WITHIN with Timeout
  // therefore shows the overall limit ended the request.
  req.connect_timeout = FAR_BEYOND;
  req.total_timeout = 400ms;
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = pv::http_send(req);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The fillers and listener are closed only after the time is taken, so the queue stays full for
  // the whole request.
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
  EXPECT_EQ(out.failure, pv::HttpFailure::NoResponse) << out.error;
  EXPECT_EQ(out.kind, pv::ErrorKind::Timeout) << out.error;
  EXPECT_FALSE(out.response_started);
  EXPECT_LT(took, SHOWN_WITHIN);
}

TEST(HttpClient, TlsIsVerifiedAgainstTheConfiguredBundle) {
  pvtest::TempDir dir;
  // make_test_tls writes a test CA and server certificate into the temporary directory, and the
  // fake serves TLS with them.
  const auto tls = pvtest::make_test_tls(dir.path());
  FakeProvider fake(tls);
  fake.script("/secure", {reply(200, "secret")});
  pv::HttpRequest req = get(fake.origin() + "/secure");
  req.schemes = pv::HttpSchemes::HttpsOnly;
  {
    pvtest::ScopedEnv env;
    // PIVORA_CA_BUNDLE points the client at the test CA's PEM, so verification succeeds.
    env.set("PIVORA_CA_BUNDLE", tls.ca_pem);
    const auto out = pv::http_send(req);
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(out.response.body, "secret");
  }
  {
    pvtest::ScopedEnv env;
    env.unset("PIVORA_CA_BUNDLE");  // the system's bundle does not know the test CA
    const auto out = pv::http_send(req);
    // A failed certificate check is reported as NoResponse with kind Transport.
    EXPECT_EQ(out.failure, pv::HttpFailure::NoResponse);
    EXPECT_EQ(out.kind, pv::ErrorKind::Transport);
    EXPECT_FALSE(out.error.empty());
  }
  // Only the verified request reached the handler. The unverified one ended before any request was
  // recorded.
  EXPECT_EQ(fake.requests("/secure").size(), 1u);
}

}  // namespace

namespace {

// A call that may carry a key never goes to a loopback address through a proxy from the
// environment; a web request still does (so the proxy here is really in the way).
TEST(HttpClient, KeyedCallsToLoopbackNeverUseAProxy) {
  FakeProvider fake;
  fake.script("/v1/chat", {reply(200, "from the provider")});
  std::atomic<int> proxied{0};
  httplib::Server proxy;
  // The proxy counts every request it gets and answers with an empty 200.
  const auto record = [&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 200;  // an empty 200 that must not pass for the provider's answer
  };
  proxy.Get(".*", record);
  proxy.Post(".*", record);
  const int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { proxy.listen_after_bind(); });
  while (!proxy.is_running()) std::this_thread::yield();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    const char* variable;
    pv::HttpSchemes schemes;
    bool through_proxy;
  };
  const Case cases[] = {
      {"http_proxy", pv::HttpSchemes::SecureOrLoopback, false},
      {"ALL_PROXY", pv::HttpSchemes::SecureOrLoopback, false},
      {"all_proxy", pv::HttpSchemes::SecureOrLoopback, false},
      {"http_proxy", pv::HttpSchemes::Web, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + (c.through_proxy ? " web" : " keyed"));
    pvtest::ScopedEnv env;
    // Every proxy variable, in both cases, is cleared before the one under test is set, so no
    // leftover setting decides the route.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy"})
      env.unset(v);
    env.set(c.variable, proxy_url);
    // The reply is rescripted and the counter reset on each pass, so each case starts with a fresh
    // provider answer and a zero count.
    fake.script("/v1/chat", {reply(200, "from the provider")});
    proxied = 0;
    pv::HttpRequest req;
    req.method = "POST";
    req.url = fake.origin() + "/v1/chat";
    // The Authorization header and SecureOrLoopback together make this a keyed call. Under Web,
    // the same request goes through the proxy.
    req.headers = {{"Authorization", "Bearer sk-test"}};
    req.body = "{}";
    req.schemes = c.schemes;
    const auto out = pv::http_send(req);
    ASSERT_TRUE(out.ok()) << out.error;
    // A proxied request gets the proxy's empty body. A direct one gets the provider's text.
    EXPECT_EQ(proxied.load() > 0, c.through_proxy);
    EXPECT_EQ(out.response.body, c.through_proxy ? "" : "from the provider");
  }
  // The proxy is stopped and its thread joined only after all cases have run.
  proxy.stop();
  serve.join();
}

}  // namespace
