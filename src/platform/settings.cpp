/*
 * Resolves the program's configurable origins and paths from environment variables, read afresh on
 * each call. parse_http_url splits an absolute http(s) address into scheme, host, port and rest,
 * and normalize_origin builds on it to accept only a bare origin that is https, or http to a
 * loopback host as judged by is_loopback_host. read_origin and setting_origin fall back to the
 * built-in default whenever the variable is unset or its value fails normalize_origin.
 */
#include "platform/settings.hpp"

#include <iterator>

#include "platform/env.hpp"

namespace pv {
namespace {

// One row per Setting, scanned linearly by setting_origin and exposed whole by origin_settings.
constexpr SettingInfo ORIGIN_SETTINGS[] = {
    {Setting::OriginSearch, "PIVORA_ORIGIN_SEARCH", "https://html.duckduckgo.com"},
    {Setting::OriginGit, "PIVORA_ORIGIN_GIT", "https://github.com"},
};

// ASCII-only lower-casing that does not depend on the locale.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Characters allowed in a host without brackets. Anything else, such as '%' or a space, makes
// parse_http_url reject the address.
bool host_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// The pointer is to a static array, so it stays valid for the whole program.
const SettingInfo* origin_settings(std::size_t& count) {
  count = std::size(ORIGIN_SETTINGS);
  return ORIGIN_SETTINGS;
}

std::string read_origin(const OriginSetting& s) {
  if (const auto v = env_get(s.env_name)) {
    if (auto o = normalize_origin(*v)) return *o;
  }
  return s.default_origin;
}

// A Setting without a row gives an empty string.
std::string setting_origin(Setting s) {
  for (const auto& info : ORIGIN_SETTINGS)
    if (info.setting == s) return read_origin({info.env_name, info.default_value});
  return {};
}

// Unset and set-to-empty both give "".
std::string update_feed_url() {
  return env_get("PIVORA_UPDATE_FEED_URL").value_or("");
}

std::string ca_bundle_path() {
  return env_get("PIVORA_CA_BUNDLE").value_or("");
}

// The brackets are stripped and the host lower-cased, so "[::1]" and "LOCALHOST" both match. Other
// spellings of ::1 do not match.
bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string h;
  for (const char c : host) h += lower(c);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 as a dotted quad of decimal numbers.
  if (h.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t i = 0;
  // The <= lets a trailing dot yield an empty part, so "127.0.0.1." is rejected.
  while (i <= h.size()) {
    const std::size_t dot = h.find('.', i);
    const std::string_view p =
        std::string_view(h).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (const char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

std::optional<UrlParts> parse_http_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  for (const char c : url.substr(0, sep)) p.scheme += lower(c);
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'. Without one, it runs to the end and rest
  // stays empty.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  p.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // Any user information is refused outright.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  bool has_port = false;
  // A bracketed IPv6 literal. Only hex digits, ':' and '.' may appear inside the brackets, and
  // only ":port" may follow them.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
    for (const char c : p.host)
      if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f')))
        return std::nullopt;
  } else {
    // The last colon splits off the port. In "a:b:80" the host left is "a:b", which then fails
    // host_char_ok.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
      has_port = true;
    }
    p.host = std::string(authority);
    for (const char c : p.host)
      if (!host_char_ok(c)) return std::nullopt;
  }
  if (p.host.empty()) return std::nullopt;
  if (has_port) {
    // At most five digits keeps v from overflowing before the range check. The digits are kept as
    // written, so "00080" is stored as "00080".
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    p.port = std::string(port);
  }
  return p;
}

std::optional<std::string> normalize_origin(std::string_view value) {
  auto p = parse_http_url(value);
  // Only the root path is allowed, with or without '/'. Any path, query or fragment is refused.
  if (!p || !(p->rest.empty() || p->rest == "/")) return std::nullopt;
  if (p->scheme == "http" && !is_loopback_host(p->host)) return std::nullopt;
  std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  return p->scheme + "://" + host + (p->port.empty() ? "" : ":" + p->port);
}

// An address that parse_http_url rejects gives false.
bool is_secure_or_loopback_url(std::string_view url) {
  const auto p = parse_http_url(url);
  if (!p) return false;
  return p->scheme == "https" || is_loopback_host(p->host);
}

}  // namespace pv
