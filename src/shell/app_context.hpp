#pragma once
// The application context: what is fixed when the program is built — its identity, the one
// main window, the page permissions and the embedded page assets (each file stored as one
// brotli stream and unpacked per request, nothing cached).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_access.hpp"

namespace pv {

inline constexpr std::string_view APP_PRODUCT_NAME = "Pivora";
inline constexpr std::string_view APP_IDENTIFIER = "com.pivora.app";
inline constexpr std::string_view APP_CONTEXT_VERSION = "0.4.0";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

struct EmbeddedAsset {
  const char* key;  // "/index.html", "/assets/logo-badge.png", ...
  const unsigned char* data;
  std::size_t size;  // compressed bytes
};

struct AssetTable {
  const EmbeddedAsset* entries = nullptr;
  std::size_t count = 0;
  const unsigned char* icon_rgba = nullptr;  // 32 x 32 RGBA, rows top to bottom

  // The unpacked bytes of the entry with exactly this key, or nothing.
  std::optional<std::string> lookup(std::string_view key) const;
};

// Defined by the generated asset source that each executable links.
AssetTable embedded_assets();

struct WindowSettings {
  std::string label{MAIN_WINDOW_LABEL};
  std::string url = "index.html";
  std::string title = "皮沃";
  int width = 1080, height = 740;
  int min_width = 820, min_height = 560;
  bool center = true;
  bool resizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name{APP_PRODUCT_NAME};
  SemVer version;
  std::string authors;
  std::string description{APP_PRODUCT_NAME};
  std::string short_name = "pivora";
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist = "../ui";
  std::vector<std::string> bundle_icons;
  std::vector<WindowSettings> windows;
  PackageInfo package;
  PageAccessList page_access;
  AssetTable assets;
  static constexpr int icon_width = 32, icon_height = 32;
};

// Builds the context once at start-up; reads no file and no environment variable.
AppContext generate_context(AssetTable assets);

struct ServedAsset {
  std::string key;   // the entry that answered
  std::string mime;  // "text/html", "image/png", ...
  std::string bytes;
};

// Answers one request path of the page's own origin: unknown paths get the page.
ServedAsset serve_asset(const AssetTable& assets, std::string_view request_path);

}  // namespace pv
