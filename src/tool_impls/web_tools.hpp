#pragma once
// The two tools that reach the web: a search through the public HTML results page, turned
// into a short numbered list, and a fetch of any http(s) address, turned into text. Both wait
// on the network on the calling thread. Also their text functions.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pv {

inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";
inline constexpr int WEB_CONNECT_TIMEOUT_SECS = 10;
inline constexpr int WEB_SEARCH_TIMEOUT_SECS = 20;
inline constexpr int WEB_FETCH_TIMEOUT_SECS = 30;
inline constexpr std::size_t WEB_SEARCH_MAX_RESULTS = 8;
inline constexpr std::size_t WEB_FETCH_MAX_CHARS = 24000;
// Bytes of a body kept; the rest is dropped before it is turned into text.
inline constexpr std::size_t WEB_MAX_BODY_BYTES = 16u << 20;
inline constexpr int WEB_MAX_REDIRECTS = 5;

Result<std::string> web_search(const Json& args);  // query*
Result<std::string> web_fetch(const Json& args);   // url*

// Turns a results page into the tool's answer (exposed for tests of the page format).
std::string search_results_text(std::string_view query, std::string_view page);

// Readable text of an HTML page: scripts, styles, noscript, svg and the head removed, tags
// dropped, the common entities replaced, lines trimmed, runs of blank lines folded to one.
std::string html_to_text(std::string_view html);

// Percent-encodes every byte but ASCII letters, digits and "-._~" (upper-case hex).
std::string url_encode(std::string_view text);

// Decodes "%XX" and "+"; anything else stays; the bytes are then read as UTF-8 lossily.
std::string url_decode(std::string_view text);

}  // namespace pv
