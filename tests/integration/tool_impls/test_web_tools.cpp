// Web search and web fetch against a loopback server standing in for the results page and
// for the pages fetched.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "fakes/agent_script.hpp"
#include "fakes/recording_sink.hpp"
#include "support/testkit.hpp"
#include "tool_impls/web_tools.hpp"

using namespace pv;

namespace {

std::string outcome(const Result<std::string>& r) {
  return r.ok() ? "OK " + r.value() : "FAIL " + r.error();
}

// One result block of the page, as the results page writes it.
std::string block(const std::string& href, const std::string& title, const std::string& snippet) {
  std::string b = "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"" +
                  href + "\">" + title + "</a></h2>\n";
  if (!snippet.empty())
    b += "<a class=\"result__snippet\" href=\"" + href + "\">" + snippet + "</a>\n";
  return b + "</div>\n";
}

class WebServer {
 public:
  WebServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~WebServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Seen {
    std::string target, user_agent;
  };
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.target, req.get_header_value("User-Agent")});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class WebTools : public ::testing::Test {
 protected:
  WebServer web;
  pvtest::ScopedEnv env;
  void SetUp() override {
    env.set("PIVORA_ORIGIN_SEARCH", web.origin());
    env.unset("http_proxy").unset("https_proxy").unset("HTTP_PROXY").unset("HTTPS_PROXY");
    env.unset("ALL_PROXY").unset("all_proxy");
  }
  void page(const std::string& path, int status, std::string body, std::string type = "text/html") {
    web.server().Get(path, [this, status, body = std::move(body), type = std::move(type)](
                               const httplib::Request& req, httplib::Response& res) {
      web.record(req);
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }
  void redirect(const std::string& path, const std::string& to) {
    web.server().Get(path, [this, to](const httplib::Request& req, httplib::Response& res) {
      web.record(req);
      res.status = 302;
      res.set_header("Location", to);
    });
  }
};

}  // namespace

TEST_F(WebTools, SearchMakesAtMostEightResultsFromTheBlocksThatHaveThem) {
  std::string body = "<html><head><title>x</title></head><body>\n";
  // Block 3 has no title link end, block 6 no address: neither uses up a number.
  for (int i = 1; i <= 12; ++i) {
    const std::string n = std::to_string(i);
    if (i == 3) {
      body += "<a class=\"result__a\" href=\"https://broken.example/\">no end of the title";
      continue;
    }
    if (i == 6) {
      body += "<a class=\"result__a\">no address</a>\n";
      continue;
    }
    const std::string target = "https%3A%2F%2Fsite" + n + ".example%2Fp%3Fa%3D1";
    const std::string href = i % 2 == 0 ? "https://direct" + n + ".example/"
                                        : "//duckduckgo.com/l/?uddg=" + target + "&amp;rut=abc";
    body += block(href, " Title <b>" + n + "</b> &amp; more ",
                  i == 4 ? "" : "Snippet " + n + " &lt;b&gt;");
  }
  page("/html/", 200, body + "</body></html>");
  const auto r = web_search({{"query", "a b 中"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string expected =
      "「a b 中」搜索结果:\n"
      "1. Title  1  & more\n   https://site1.example/p?a=1\n   Snippet 1 <b>\n"
      "2. Title  2  & more\n   https://direct2.example/\n   Snippet 2 <b>\n"
      "3. Title  4  & more\n   https://direct4.example/\n   \n"
      "4. Title  5  & more\n   https://site5.example/p?a=1\n   Snippet 5 <b>\n"
      "5. Title  7  & more\n   https://site7.example/p?a=1\n   Snippet 7 <b>\n"
      "6. Title  8  & more\n   https://direct8.example/\n   Snippet 8 <b>\n"
      "7. Title  9  & more\n   https://site9.example/p?a=1\n   Snippet 9 <b>\n"
      "8. Title  10  & more\n   https://direct10.example/\n   Snippet 10 <b>";
  EXPECT_EQ(*r, expected);
  const auto seen = web.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/html/?q=a%20b%20%E4%B8%AD");
  EXPECT_EQ(seen[0].user_agent, std::string(BROWSER_USER_AGENT));
}

TEST_F(WebTools, SearchSnippetMayEndAtTheTableCell) {
  page("/html/", 200,
       "<td><a class=\"result__a\" href=\"https://x.example/\">X</a></td>"
       "<td class=\"result__snippet\">cell <i>text</i></td>");
  EXPECT_EQ(outcome(web_search({{"query", "q"}})),
            "OK 「q」搜索结果:\n1. X\n   https://x.example/\n   cell  text");
}

TEST_F(WebTools, SearchWithoutResultsOrWithoutServer) {
  page("/html/", 503, "<html>busy</html>");  // the status is not looked at
  EXPECT_EQ(outcome(web_search({{"query", "无"}})),
            "OK 「无」没搜到结果(或搜索服务暂时不可用),可换 web_fetch 直接访问已知网址");
  EXPECT_EQ(outcome(web_search(Json::object())), "FAIL 缺 query");
  env.set("PIVORA_ORIGIN_SEARCH", "http://127.0.0.1:1");
  const auto down = web_search({{"query", "q"}});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().rfind("搜索请求失败: ", 0), 0u) << down.error();
}

TEST_F(WebTools, FetchTurnsHtmlIntoTextAndKeepsJson) {
  page("/page", 200,
       "<HTML><HEAD><Title>t</Title></HEAD><body><SCRIPT>alert(1)</script>"
       "<StYlE>p{}</sTyLe><h1>Hello</h1>\n\n\n<p>a &amp;lt; b</p></body></HTML>");
  page("/json", 200, "  [1,2]", "application/json");
  page("/obj", 200, "\n{\"a\": \"<b>\"}", "text/plain");
  const std::string base = web.origin();
  EXPECT_EQ(outcome(web_fetch({{"url", base + "/page"}})),
            "OK HTTP 200 " + base + "/page\nHello\n\na < b\n");
  EXPECT_EQ(outcome(web_fetch({{"url", base + "/json"}})),
            "OK HTTP 200 " + base + "/json\n  [1,2]");
  EXPECT_EQ(outcome(web_fetch({{"url", base + "/obj"}})),
            "OK HTTP 200 " + base + "/obj\n\n{\"a\": \"<b>\"}");
  const auto seen = web.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].user_agent, std::string(BROWSER_USER_AGENT) + " Pivora/0.1");
}

// A page is read in the encoding a browser picks: a byte-order mark over everything, then the
// header, then a <meta> element near its start (UTF-16 named there means UTF-8); an unknown one
// is passed over, and a page that declares none reads as UTF-8.
TEST_F(WebTools, FetchDecodesThePageByItsDeclaredCharset) {
  const std::string gbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4\xD2\xB3\xC3\xE6";  // 中文测试页面
  const std::string sjis =
      "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x79\x81\x5B\x83\x57";  // 日本語のページ
  const std::string utf16le(
      "\xFF\xFE\x3C\x00\x70\x00\x3E\x00\x2D\x4E\x87\x65\x3C\x00\x2F\x00\x70\x00\x3E\x00", 20);
  struct Case {
    const char* path;
    std::string type;
    std::string body;
    std::string note;  // the charset line; empty for none
    std::string text;
  };
  const Case cases[] = {
      {"/header", "text/html; charset=GBK", "<p>" + gbk + "</p>", "GBK", "中文测试页面\n"},
      {"/quoted", "text/html;charset=\"gb2312\"", "<p>" + gbk + "</p>", "gb2312", "中文测试页面\n"},
      {"/meta", "text/html",
       "<html><head><meta charset=\"gb2312\"><title>x</title></head><body>" + gbk +
           "</body></html>",
       "gb2312", "中文测试页面\n"},
      {"/equiv", "text/html",
       "<head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=Shift_JIS\"></head>" +
           sjis,
       "Shift_JIS", "日本語のページ\n"},
      {"/bom", "text/html", utf16le, "UTF-16LE", "中文\n"},
      {"/header-first", "text/html; charset=utf-8", "<meta charset=\"gbk\"><p>中文</p>", "",
       "中文\n"},
      {"/unknown", "text/html; charset=x-no-such-charset", "<p>中文 " + gbk + "</p>", "",
       "中文 " + pv::utf8_lossy(gbk) + "\n"},
      {"/none", "text/html", "<p>" + gbk + "</p>", "", pv::utf8_lossy(gbk) + "\n"},
      {"/bom-over-latin1", "text/html; charset=ISO-8859-1", "\xEF\xBB\xBF<p>中文</p>", "",
       "中文\n"},
      {"/bom-over-gbk", "text/html; charset=GBK", "\xEF\xBB\xBF<p>中文</p>", "", "中文\n"},
      {"/utf16-bom-over-utf8", "text/html; charset=utf-8", utf16le, "UTF-16LE", "中文\n"},
      {"/meta-utf16", "text/html", "<meta charset=\"utf-16\"><p>中文</p>", "", "中文\n"},
      {"/unknown-then-meta", "text/html; charset=x-no-such-charset",
       "<meta charset=\"gbk\"><p>" + gbk + "</p>", "gbk", "中文测试页面\n"},
  };
  for (const Case& c : cases) page(c.path, 200, c.body, c.type);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = web.origin() + c.path;
    const std::string note = c.note.empty() ? "" : "[页面编码 " + c.note + ",已转成 UTF-8]\n";
    EXPECT_EQ(outcome(web_fetch({{"url", url}})), "OK HTTP 200 " + url + "\n" + note + c.text);
  }
}

// The same rule on a task's road: what the model reads of a page with a byte-order mark.
TEST_F(WebTools, ATaskReadsAPageByItsByteOrderMarkWhateverItsHeaderSays) {
  page("/bom", 200, "\xEF\xBB\xBF<p>\xE4\xB8\xAD\xE6\x96\x87\xE7\xBD\x91\xE9\xA1\xB5</p>",
       "text/html; charset=GBK");
  pvtest::AgentHarness h(pvtest::ApiStyle::OpenAi);
  const std::string url = web.origin() + "/bom";
  h.script({pvtest::answer(h.style, "", {{"c1", "web_fetch", Json{{"url", url}}.dump()}}),
            pvtest::answer(h.style, "读到了。")});
  h.run("读这个网页");
  const Session s = h.session().value();
  const auto tool =
      std::find_if(s.msgs.begin(), s.msgs.end(), [](const Msg& m) { return m.role == "tool"; });
  ASSERT_NE(tool, s.msgs.end());
  EXPECT_NE(tool->content.find("中文网页"), std::string::npos) << tool->content;
  ASSERT_GE(h.chat_requests().size(), 2u);
  EXPECT_NE(json_dump(h.chat_requests()[1]).find("中文网页"), std::string::npos);
}

TEST_F(WebTools, FetchReportsEveryStatusAsSuccessTheFinalOneAfterRedirects) {
  page("/missing", 404, "<p>not here</p>");
  page("/final", 201, "done");
  redirect("/r1", "/r2");
  redirect("/r2", web.origin() + "/final");
  const std::string base = web.origin();
  EXPECT_EQ(outcome(web_fetch({{"url", base + "/missing"}})),
            "OK HTTP 404 " + base + "/missing\nnot here\n");
  EXPECT_EQ(outcome(web_fetch({{"url", base + "/r1"}})), "OK HTTP 201 " + base + "/r1\ndone\n");
}

TEST_F(WebTools, FetchRefusesOtherSchemesAndTooManyRedirects) {
  pvtest::TempDir dir;
  pvtest::write_file(dir / "secret.txt", "local secret");
  redirect("/to-file", "file://" + dir.path() + "/secret.txt");
  redirect("/to-ftp", "ftp://127.0.0.1/x");
  for (int i = 0; i < 6; ++i)
    redirect("/loop" + std::to_string(i), "/loop" + std::to_string(i + 1));
  page("/loop6", 200, "end of the chain");
  redirect("/five0", "/five1");
  for (int i = 1; i < 5; ++i)
    redirect("/five" + std::to_string(i), "/five" + std::to_string(i + 1));
  page("/five5", 200, "five hops");
  const std::string base = web.origin();
  const std::string refused[] = {base + "/to-file",
                                 base + "/to-ftp",
                                 base + "/loop0",
                                 "file://" + dir.path() + "/secret.txt",
                                 "example.com/page",
                                 "ftp://127.0.0.1/x",
                                 "http://127.0.0.1:1/closed"};
  for (const auto& url : refused) {
    const auto r = web_fetch({{"url", url}});
    ASSERT_FALSE(r.ok()) << url << " gave " << r.value();
    EXPECT_EQ(r.error().rfind("请求失败: ", 0), 0u) << url << ": " << r.error();
    EXPECT_EQ(r.error().find("local secret"), std::string::npos);
  }
  EXPECT_EQ(outcome(web_fetch({{"url", base + "/five0"}})),
            "OK HTTP 200 " + base + "/five0\nfive hops\n");
  EXPECT_EQ(outcome(web_fetch(Json::object())), "FAIL 缺 url");
}

TEST_F(WebTools, FetchKeepsAtMostTheBodyCap) {
  // JSON bodies skip the conversion, so the tail of what was read is shown as it is.
  const std::string filler = "[" + std::string(WEB_MAX_BODY_BYTES - 64, 'x');
  page("/under", 200, filler + "UNDER-TAIL", "application/json");
  page("/over", 200, filler + std::string(100, 'y') + "OVER-TAIL", "application/json");
  const std::string base = web.origin();
  const auto under = web_fetch({{"url", base + "/under"}});
  ASSERT_TRUE(under.ok()) << under.error();
  EXPECT_NE(under->find("UNDER-TAIL"), std::string::npos);
  EXPECT_NE(under->find("…[输出过长,中间已截断]…"), std::string::npos);
  const auto over = web_fetch({{"url", base + "/over"}});
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_EQ(over->find("OVER-TAIL"), std::string::npos) << "bytes past the cap are dropped";
  EXPECT_NE(over->find("yyyy"), std::string::npos) << "bytes up to the cap are kept";
}

TEST_F(WebTools, FetchCutsTheBodyCapAtACharacterBoundary) {
  // The cap falls inside the first 中: its lead byte is the last byte kept.
  page("/cut", 200, "[" + std::string(WEB_MAX_BODY_BYTES - 2, 'x') + "中中", "application/json");
  const auto r = web_fetch({{"url", web.origin() + "/cut"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->find("\xEF\xBF\xBD"), std::string::npos) << "a cut character became U+FFFD";
  EXPECT_TRUE(r->ends_with("xxxx")) << r->substr(r->size() - 16);
}

TEST_F(WebTools, FetchTakesAddressesAsABrowserDoes) {
  web.server().Get("/echo.*", [this](const httplib::Request& req, httplib::Response& res) {
    web.record(req);
    res.set_content(req.target, "text/plain");
  });
  const std::string host = "127.0.0.1:" + web.origin().substr(web.origin().rfind(':') + 1);
  const std::string base = "http://" + host;
  const struct {
    std::string url;
    std::string target;  // what the server is asked for
  } cases[] = {
      {base + "/echo/q?a=b c&d=e", "/echo/q?a=b%20c&d=e"},
      {"  " + base + "/echo/trimmed \n", "/echo/trimmed"},
      {"http://user:pw@" + host + "/echo/userinfo", "/echo/userinfo"},
      {base + "/echo/a b/中`{}?x=\"<y>\"'#frag ment",
       "/echo/a%20b/%E4%B8%AD%60%7B%7D?x=%22%3Cy%3E%22%27"},
      {base + "/echo/t\ta\nb\rc", "/echo/tabc"},
      {base + "/echo/%E4%B8%AD?q=a%20b+c", "/echo/%E4%B8%AD?q=a%20b+c"},
      {"HTTP://" + host + "/echo/Scheme", "/echo/Scheme"},
  };
  for (const auto& c : cases) {
    const auto r = web_fetch({{"url", c.url}});
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
    EXPECT_TRUE(r->starts_with("HTTP 200 " + c.url + "\n")) << *r;
    EXPECT_TRUE(r->ends_with("\n" + c.target + "\n")) << c.url << " gave " << *r;
  }
  // Still no address without a scheme or host.
  for (const std::string url : {"  127.0.0.1/echo", "http://", "http:// /echo"}) {
    const auto r = web_fetch({{"url", url}});
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().rfind("请求失败: ", 0), 0u) << url << ": " << r.error();
  }
}

TEST_F(WebTools, ABodyThatBreaksOffReportsTheClientErrorAlone) {
  web.server().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/html", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // close the connection after the first piece
      sink.write("<p>partial", 10);
      return true;
    });
  });
  const auto r = web_fetch({{"url", web.origin() + "/broken"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("请求失败", 0), std::string::npos) << r.error();
  EXPECT_FALSE(r.error().empty());
}
