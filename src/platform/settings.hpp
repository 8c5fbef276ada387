#pragma once
// The origins that the program talks to and the CA bundle, each with its default and the
// environment variable that overrides it (listed in the README). An origin is scheme, host
// and optional port: https, or http for a loopback host only (127.0.0.0/8, ::1 or the name
// localhost). A value that is no valid origin falls back to the default. Read afresh on
// every call, so tests can point them at loopback servers.

#include <optional>
#include <string>
#include <string_view>

namespace pv {

// The origins of the program's own services; each model provider's origin setting is named by
// its row (providers/provider_table.hpp) and read through read_origin.
enum class Setting {
  OriginSearch,
  OriginGit,
};

struct SettingInfo {
  Setting setting;
  const char* env_name;
  const char* default_value;
};

// Every origin setting of the Setting enum with its variable and default.
const SettingInfo* origin_settings(std::size_t& count);

// The effective origin ("https://html.duckduckgo.com", no trailing '/').
std::string setting_origin(Setting s);

// An origin setting: the variable that overrides it and the origin used without one.
struct OriginSetting {
  const char* env_name;
  const char* default_origin;
};

// The effective origin of any origin setting: the variable's value when it is a valid origin
// (normalize_origin), else the default.
std::string read_origin(const OriginSetting& s);

// PIVORA_UPDATE_FEED_URL, empty when unset.
std::string update_feed_url();

// PIVORA_CA_BUNDLE: the path of the CA bundle to verify TLS with; empty means the system's.
std::string ca_bundle_path();

// Host of an http(s) address or origin is loopback: 127.0.0.0/8, ::1 (bracketed or not) or
// the literal name localhost. Not resolved.
bool is_loopback_host(std::string_view host);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written, brackets of an IPv6 literal removed
  std::string port;    // digits, or empty
  std::string rest;    // path, query and fragment, from the first '/', '?' or '#'
};

// Splits an absolute http(s) address. Nothing for another scheme, a missing host, user
// information, or an invalid port.
std::optional<UrlParts> parse_http_url(std::string_view url);

// An origin that a setting may name: "scheme://host[:port]" with at most a trailing '/',
// https, or http with a loopback host. Gives the origin without the trailing '/'.
std::optional<std::string> normalize_origin(std::string_view value);

// An http(s) address that is safe to send a key to: https, or http to a loopback host.
bool is_secure_or_loopback_url(std::string_view url);

}  // namespace pv
