#include "tool_impls/web_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "base/truncate.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/http.hpp"
#include "platform/settings.hpp"
#include "tool_impls/file_support.hpp"

namespace pv {
namespace {

using tool_io::fill;
using tool_io::string_arg;

constexpr std::string_view T_MISSING_QUERY = "缺 query";
constexpr std::string_view T_MISSING_URL = "缺 url";
constexpr std::string_view T_SEARCH_FAILED = "搜索请求失败: {}";
constexpr std::string_view T_FETCH_FAILED = "请求失败: {}";
constexpr std::string_view T_RESULT = "{}. {}\n   {}\n   {}";
constexpr std::string_view T_RESULTS = "「{}」搜索结果:\n{}";
constexpr std::string_view T_NO_RESULTS =
    "「{}」没搜到结果(或搜索服务暂时不可用),可换 web_fetch 直接访问已知网址";
constexpr std::string_view T_FETCHED = "HTTP {} {}\n{}";
// The same, for a page in another encoding than UTF-8, which was converted.
constexpr std::string_view T_FETCHED_CHARSET = "HTTP {} {}\n[页面编码 {},已转成 UTF-8]\n{}";
constexpr std::string_view FETCH_AGENT_SUFFIX = " Pivora/0.1";
constexpr std::string_view RESULTS_PAGE_PATH = "/html/?q=";

constexpr std::string_view REMOVED_ELEMENT_TAGS[] = {"script", "style", "noscript", "svg", "head"};

struct Entity {
  std::string_view from, to;
};
constexpr Entity HTML_ENTITIES[] = {
    {"&nbsp;", " "},  {"&amp;", "&"},  {"&lt;", "<"},  {"&gt;", ">"},
    {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"},
};

inline char ascii_lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// First position >= from of pattern (which starts with '<' and is lower case), comparing
// ASCII letters without regard to case.
std::size_t find_tag_ci(std::string_view text, std::string_view pattern, std::size_t from) {
  const std::size_t m = pattern.size();
  while (from + m <= text.size()) {
    const void* lt = std::memchr(text.data() + from, '<', text.size() - from);
    if (lt == nullptr) return std::string_view::npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lt) - text.data());
    if (at + m > text.size()) return std::string_view::npos;
    std::size_t k = 1;
    while (k < m && ascii_lower_char(text[at + k]) == pattern[k]) ++k;
    if (k == m) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// Each element of the tag, from its first opening (matched as a prefix) to the first closing
// tag after it, becomes one space. A removal never creates a new opening before the point
// where it happened, so one forward pass gives what searching again from the start gives.
std::string remove_elements(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  std::size_t copied = 0;
  for (;;) {
    const std::size_t o = find_tag_ci(text, open, copied);
    if (o == std::string_view::npos) break;
    const std::size_t c = find_tag_ci(text, close, o);
    if (c == std::string_view::npos) break;
    out.append(text.substr(copied, o - copied));
    out += ' ';
    copied = c + close.size();
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string drop_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '<') {
      const std::size_t end = text.find('>', i + 1);
      if (end == std::string_view::npos) break;  // an unclosed tag drops the rest
      out += ' ';
      i = end + 1;
    } else {
      out += c == '>' ? ' ' : c;
      ++i;
    }
  }
  return out;
}
std::string fold_lines(std::string_view text) {
  std::string out;
  bool previous_empty = false;
  for (const auto line : tool_io::split_lines(text)) {
    const std::string_view t = trim(line);
    if (!t.empty()) {
      out.append(t);
      out += '\n';
    } else if (!previous_empty) {
      out += '\n';
    }
    previous_empty = t.empty();
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a failed request got no usable response: nothing came back, the address was
// refused, or a redirect could not be followed (a refused scheme, too many, an unreachable
// target: the last status seen is then the redirect's own).
bool no_response(const HttpOutcome& out) {
  if (out.failure == HttpFailure::InvalidRequest || out.failure == HttpFailure::NoResponse)
    return true;
  return out.response.status >= 300 && out.response.status <= 399;
}

HttpOutcome web_get(const std::string& url, std::string user_agent, int total_secs) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", std::move(user_agent)}};
  req.schemes = HttpSchemes::Web;
  req.max_redirects = WEB_MAX_REDIRECTS;
  req.connect_timeout = std::chrono::seconds(WEB_CONNECT_TIMEOUT_SECS);
  req.total_timeout = std::chrono::seconds(total_secs);
  req.max_body_bytes = WEB_MAX_BODY_BYTES;
  return http_send(req);
}

std::string_view after(std::string_view s, std::size_t pos) {
  return s.substr(pos);
}

// Appends the bytes of part, each byte that `encoded` names written as %XX (upper-case hex).
template <typename Pred>
void append_encoded(std::string& out, std::string_view part, Pred encoded) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if (encoded(c)) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += ch;
    }
  }
}

// The address as a browser reads it (the WHATWG URL parser): C0 controls and blanks around it
// trimmed, tabs and line breaks inside it removed, user information and the fragment (which
// is never sent) dropped, and what the parser percent-encodes in the path and the query
// encoded. Text that is no absolute address comes back trimmed, for the client to refuse.
std::string browser_address(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string url;
  for (const char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = std::string_view(url).substr(start, end - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view rest = std::string_view(url).substr(end);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);

  std::string out = url.substr(0, start);
  out += authority;
  const auto control = [](unsigned char c) { return c <= 0x20 || c >= 0x7F; };
  append_encoded(out, path, [&](unsigned char c) {
    return control(c) || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
  });
  if (q != std::string_view::npos) {
    append_encoded(out, rest.substr(q), [&](unsigned char c) {
      return control(c) || c == '"' || c == '<' || c == '>' || c == '\'';
    });
  }
  return out;
}

// A body cut at the size cap may end inside a character: that partial character goes, so it
// does not turn into U+FFFD.
std::string_view whole_characters(std::string_view body) {
  const std::size_t n = body.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(body[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    std::size_t len = 1;               // ASCII, or a byte that starts nothing
    if ((c & 0xE0) == 0xC0) len = 2;
    if ((c & 0xF0) == 0xE0) len = 3;
    if ((c & 0xF8) == 0xF0) len = 4;
    return len > back ? body.substr(0, n - back) : body;
  }
  return body;
}

// Where a page may declare its encoding in a <meta> element.
constexpr std::size_t META_CHARSET_SCAN_BYTES = 4096;

// The value of "charset=" in a Content-Type value or in a meta element's content, quotes
// removed; empty when there is none.
std::string charset_parameter(std::string_view value) {
  const std::string lower = ascii_lower(value);
  const std::size_t at = lower.find("charset");
  if (at == std::string::npos) return {};
  std::size_t i = at + 7;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  if (i >= value.size() || value[i] != '=') return {};
  ++i;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  if (i < value.size() && (value[i] == '"' || value[i] == '\'')) ++i;
  const std::size_t end = value.find_first_of("\"'; \t>/", i);
  return std::string(
      value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
}

// <meta charset="x"> or <meta http-equiv="Content-Type" content="...; charset=x"> in the first
// bytes of the page.
std::string meta_charset(std::string_view body) {
  const std::string_view head = body.substr(0, META_CHARSET_SCAN_BYTES);
  for (std::size_t at = find_tag_ci(head, "<meta", 0); at != std::string_view::npos;
       at = find_tag_ci(head, "<meta", at + 5)) {
    const std::size_t end = head.find('>', at);
    const std::string_view tag =
        head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const std::string lower = ascii_lower(tag);
    if (lower.find("charset") == std::string::npos) continue;
    // <meta charset=...> names it directly; http-equiv puts it inside content="...".
    if (std::string found = charset_parameter(tag); !found.empty()) return found;
  }
  return {};
}

// The charset of the Content-Type header; empty when it names none.
std::string header_charset(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name != "content-type") continue;
    if (std::string found = charset_parameter(value); !found.empty()) return found;
  }
  return {};
}

// Encoding labels are short names of letters, digits and a few marks; anything else is no
// label and never reaches the converter's lookup.
bool plausible_label(std::string_view label) {
  if (label.empty() || label.size() > 40) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
  });
}

bool is_utf8_label(std::string_view label) {
  const std::string l = ascii_lower(trim(label));
  return l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8";
}

// Pages labelled with a subset are written in its superset, as browsers read them.
std::string converter_name(std::string_view label) {
  const std::string l = ascii_lower(trim(label));
  if (l == "gb2312" || l == "gb_2312-80" || l == "csgb2312" || l == "x-gbk" || l == "chinese")
    return "GBK";
  if (l == "iso-8859-1" || l == "latin1" || l == "us-ascii" || l == "ascii") return "windows-1252";
  // A label of UTF-16 without a byte-order mark means little-endian.
  if (l == "utf-16" || l == "unicode" || l == "ucs-2" || l == "csunicode") return "UTF-16LE";
  return std::string(trim(label));
}

bool is_utf16_label(std::string_view label) {
  return converter_name(label) == "UTF-16LE" || ascii_lower(trim(label)) == "utf-16be";
}

struct DecodedBody {
  std::string text;
  std::string charset;  // the encoding it was converted from; empty for UTF-8
};

DecodedBody as_utf8(const HttpResponse& response, std::string_view body) {
  return {utf8_lossy(response.truncated ? whole_characters(body) : body), {}};
}

// The body as UTF-8, in the encoding a browser would pick: a byte-order mark first, then the
// header's charset, then a <meta> near the start (one naming UTF-16 in bytes that were read as
// ASCII means UTF-8), then UTF-8. A label that names no known encoding is passed over.
DecodedBody decode_body(const HttpResponse& response) {
  std::string_view body = response.body;
  if (body.starts_with("\xEF\xBB\xBF")) return as_utf8(response, body.substr(3));
  for (const char* bom_charset : {"UTF-16LE", "UTF-16BE"}) {
    const bool le = std::string_view(bom_charset) == "UTF-16LE";
    if (!body.starts_with(le ? "\xFF\xFE" : "\xFE\xFF")) continue;
    if (auto text = decode_to_utf8(body.substr(2), bom_charset, !response.truncated))
      return {std::move(*text), bom_charset};
  }
  std::string meta = meta_charset(body);
  if (is_utf16_label(meta)) meta = "UTF-8";
  for (const std::string& label : {header_charset(response), meta}) {
    if (label.empty() || !plausible_label(label)) continue;
    if (is_utf8_label(label)) return as_utf8(response, body);
    if (auto text = decode_to_utf8(body, converter_name(label), !response.truncated))
      return {std::move(*text), label};
  }
  return as_utf8(response, body);
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text(html);
  for (const auto name : REMOVED_ELEMENT_TAGS) text = remove_elements(text, name);
  text = drop_tags(text);
  for (const auto& e : HTML_ENTITIES) text = replace_all(text, e.from, e.to);
  return fold_lines(text);
}

std::string url_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string url_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

std::string search_results_text(std::string_view query, std::string_view page) {
  constexpr std::string_view MARK = "result__a";
  std::vector<std::string> results;
  std::size_t at = page.find(MARK);
  while (at != std::string_view::npos && results.size() < WEB_SEARCH_MAX_RESULTS) {
    const std::size_t start = at + MARK.size();
    const std::size_t next = page.find(MARK, start);
    at = next;
    const std::string_view piece =
        page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);

    const std::size_t href = piece.find("href=\"");
    if (href == std::string_view::npos) continue;
    const std::string_view rest = after(piece, href + 6);
    const std::size_t quote = rest.find('"');
    if (quote == std::string_view::npos) continue;
    std::string address(rest.substr(0, quote));
    if (const std::size_t u = address.find("uddg="); u != std::string::npos) {
      const std::string_view v = std::string_view(address).substr(u + 5);
      address = url_decode(v.substr(0, v.find('&')));
    }

    const std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) continue;
    const std::size_t end_a = rest.find("</a>", gt + 1);
    if (end_a == std::string_view::npos) continue;
    const std::string title(trim(html_to_text(rest.substr(gt + 1, end_a - gt - 1))));

    std::string snippet;
    if (const std::size_t s = piece.find("result__snippet"); s != std::string_view::npos) {
      const std::size_t sgt = piece.find('>', s);
      if (sgt != std::string_view::npos) {
        std::size_t send = piece.find("</a>", sgt + 1);
        if (send == std::string_view::npos) send = piece.find("</td>", sgt + 1);
        if (send != std::string_view::npos)
          snippet = std::string(trim(html_to_text(piece.substr(sgt + 1, send - sgt - 1))));
      }
    }
    if (title.empty() || address.empty()) continue;
    results.push_back(
        fill(T_RESULT, {std::to_string(results.size() + 1), title, address, snippet}));
  }
  if (results.empty()) return fill(T_NO_RESULTS, {query});
  std::string joined;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += results[i];
  }
  return fill(T_RESULTS, {query, joined});
}

Result<std::string> web_search(const Json& args) {
  const auto query = string_arg(args, "query");
  if (!query) return fail(std::string(T_MISSING_QUERY));
  const std::string url =
      setting_origin(Setting::OriginSearch) + std::string(RESULTS_PAGE_PATH) + url_encode(*query);
  const HttpOutcome out = web_get(url, std::string(BROWSER_USER_AGENT), WEB_SEARCH_TIMEOUT_SECS);
  if (!out.ok()) {
    if (no_response(out)) return fail(fill(T_SEARCH_FAILED, {out.error}));
    return fail(out.error);
  }
  return search_results_text(*query, utf8_lossy(out.response.body));
}

Result<std::string> web_fetch(const Json& args) {
  const auto url = string_arg(args, "url");
  if (!url) return fail(std::string(T_MISSING_URL));
  const HttpOutcome out = web_get(browser_address(*url),
                                  std::string(BROWSER_USER_AGENT) + std::string(FETCH_AGENT_SUFFIX),
                                  WEB_FETCH_TIMEOUT_SECS);
  if (!out.ok()) {
    if (no_response(out)) return fail(fill(T_FETCH_FAILED, {out.error}));
    return fail(out.error);
  }
  const DecodedBody decoded = decode_body(out.response);
  const std::string& body = decoded.text;
  const std::string_view lead = trim_start(body);
  // JSON answers pass through unchanged.
  const bool json = !lead.empty() && (lead.front() == '{' || lead.front() == '[');
  const std::string text = truncate_middle(json ? body : html_to_text(body), WEB_FETCH_MAX_CHARS);
  if (!decoded.charset.empty())
    return fill(T_FETCHED_CHARSET,
                {std::to_string(out.response.status), *url, decoded.charset, text});
  return fill(T_FETCHED, {std::to_string(out.response.status), *url, text});
}

}  // namespace pv
