#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "shell/app_context.hpp"
#include "shell/page_access.hpp"

using namespace pv;

namespace {

std::string pack(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct Fixture {
  std::string page = pack("<html>page</html>");
  std::string logo = pack("PNG-bytes");
  std::string nested = pack("<html>docs</html>");
  std::string cn = pack("中文");
  EmbeddedAsset entries[4] = {
      {"/index.html", reinterpret_cast<const unsigned char*>(page.data()), page.size()},
      {"/assets/logo-badge.png", reinterpret_cast<const unsigned char*>(logo.data()), logo.size()},
      {"/docs/index.html", reinterpret_cast<const unsigned char*>(nested.data()), nested.size()},
      {"/文件.html", reinterpret_cast<const unsigned char*>(cn.data()), cn.size()},
  };
  AssetTable table{entries, 4, nullptr};
};

}  // namespace

TEST(ServeAsset, PathsFallBackToThePage) {
  Fixture f;
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/logo-badge.png", "/assets/logo-badge.png", "image/png"},
      {"/assets/logo-badge.png/", "/assets/logo-badge.png", "image/png"},
      {"/assets//logo-badge.png", "/assets/logo-badge.png", "image/png"},
      {"/assets/logo-badge.png?v=2", "/assets/logo-badge.png", "image/png"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/%E6%96%87%E4%BB%B6", "/文件.html", "text/html"},
      {"/Assets/Logo-Badge.png", "/index.html", "text/html"},  // keys compare exactly
      {"/nothing/here", "/index.html", "text/html"},
      {"/%FF", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const ServedAsset a = serve_asset(f.table, c.path);
    EXPECT_EQ(a.key, c.key) << c.path;
    EXPECT_EQ(a.mime, c.mime) << c.path;
  }
  EXPECT_EQ(serve_asset(f.table, "/").bytes, "<html>page</html>");
  EXPECT_EQ(serve_asset(f.table, "/assets/logo-badge.png").bytes, "PNG-bytes");
  EXPECT_FALSE(f.table.lookup("/missing").has_value());
}

TEST(GenerateContext, MainWindowAndIdentity) {
  Fixture f;
  const AppContext ctx = generate_context(f.table);
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowSettings& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "皮沃");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1080, 740));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(820, 560));
  EXPECT_TRUE(w.center && w.decorations && w.resizable);
  EXPECT_EQ(ctx.version, "0.4.0");
  EXPECT_EQ(ctx.identifier, "com.pivora.app");
  EXPECT_EQ(ctx.page_access.allowed.size(), 97u);
}

TEST(CheckPageCommand, GrantOfTheMainWindow) {
  const PageAccessList list = build_page_access_list();
  struct Case {
    const char* command;
    const char* window;
    bool own_page;
    bool allowed;
  };
  const Case cases[] = {
      {"get_state", "main", true, true},  // own commands need no grant
      {"get_state", "main", false, false},
      {"plugin:event|listen", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|hide", "main", true, true},
      {"plugin:window|show", "main", true, true},
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|set_focus", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|set_always_on_top", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:Event|listen", "main", true, false},
  };
  for (const auto& c : cases) {
    const auto r = check_page_command(list, {c.command, c.window, c.window, c.own_page});
    EXPECT_EQ(!r.has_value(), c.allowed) << c.command << " " << c.window << " " << c.own_page;
    if (r) {
      EXPECT_EQ(*r, "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}
