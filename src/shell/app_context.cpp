/*
 * Serves the embedded page assets. serve_asset turns a request path into a table key and tries it
 * with fallbacks, and lookup unpacks the matching entry's brotli stream anew on every hit.
 * generate_context fills in the fixed identity, one default window and the page access list.
 */
#include "shell/app_context.hpp"

#include <brotli/decode.h>

#include <cstring>

#include "base/utf8.hpp"

namespace pv {
namespace {

std::optional<std::string> unpack(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buf[65536];
  // Each pass decodes into the 64 KiB buffer and appends what it filled. The loop repeats only
  // while the decoder reports that buffer full. A stream whose input ran out before its end
  // reports needing more input, not success, so it yields nothing.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the '%'. A lone or malformed one is copied literally:
    // "a%20b" gives "a b", but "%zz" and a trailing "%4" stay as they are.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return utf8_lossy(out);
}

std::string mime_of(std::string_view key) {
  const auto ends = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  for (std::size_t i = 0; i < count; ++i)
    if (key == entries[i].key) return unpack(entries[i].data, entries[i].size);
  return std::nullopt;
}

AppContext generate_context(AssetTable assets) {
  AppContext ctx;
  ctx.product_name = std::string(APP_PRODUCT_NAME);
  ctx.version = std::string(APP_CONTEXT_VERSION);
  ctx.identifier = std::string(APP_IDENTIFIER);
  ctx.windows.push_back(WindowSettings{});
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  ctx.package.version = SemVer{0, 4, 0};
  ctx.page_access = build_page_access_list();
  ctx.assets = assets;
  return ctx;
}

ServedAsset serve_asset(const AssetTable& assets, std::string_view request_path) {
  std::string_view p = request_path;
  // The query and fragment are not part of the path.
  if (const auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  // Only one trailing slash is removed, so "/docs/" becomes "/docs". A bare "/" becomes empty and
  // then maps to "index.html".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  // "/" followed by the path's parts joined by "/" (empty parts dropped).
  std::string key;
  std::size_t i = 0;
  // Splitting on every slash and skipping empty parts normalises repeated slashes. For example,
  // "a//b" gives the key "/a/b".
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::string part =
        path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    if (!part.empty()) key += "/" + part;
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  // Tried in order: "/about" checks "/about", "/about.html", "/about/index.html", then the page
  // itself.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    // lookup also returns nothing when an entry fails to unpack, so a damaged entry falls through
    // to the next candidate.
    if (auto bytes = assets.lookup(candidate))
      return {candidate, mime_of(candidate), std::move(*bytes)};
  }
  // Reached only if even "/index.html" is missing or fails to unpack; the answer is then empty
  // bytes labelled as HTML.
  return {"/index.html", "text/html", {}};
}

}  // namespace pv
