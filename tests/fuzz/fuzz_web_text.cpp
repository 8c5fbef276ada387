// The text tools of web pages and long outputs: html_to_text, url_decode, the search-page
// parser and truncate_middle, given lossy UTF-8 as the tools give them. Properties:
// html_to_text gives valid UTF-8; decoding gives UTF-8
// and undoes encoding; the search results are UTF-8; a cut output keeps the
// budget's head and tail around the marker.

#include "base/truncate.hpp"
#include "fuzz_support.hpp"
#include "tool_impls/web_tools.hpp"

namespace {

void truncate(std::string_view text, std::size_t n) {
  if (!pv::utf8_valid(text)) return;  // tool outputs are UTF-8 by then
  const std::string out = pv::truncate_middle(text, n);
  if (pv::utf8_count(text) <= n) {
    pvfuzz::check(out == text, "a short output was changed");
    return;
  }
  const std::string_view head = pv::utf8_first(text, 2 * n / 3);
  const std::string_view tail = pv::utf8_last(text, n / 3);
  pvfuzz::check(
      pv::utf8_count(out) ==
          pv::utf8_count(head) + pv::utf8_count(pv::TRUNCATION_MARKER) + pv::utf8_count(tail),
      "cut output has the wrong length");
  pvfuzz::check(pv::utf8_count(head) + pv::utf8_count(tail) <= n, "cut output is over the budget");
  pvfuzz::check(out.starts_with(head) && out.ends_with(tail), "cut output lost its head or tail");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pvfuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  const std::string_view text = in.rest;
  switch (control % 4) {
    case 0: {
      // Bodies reach it as lossy UTF-8.
      const std::string plain = pv::html_to_text(pv::utf8_lossy(text));
      pvfuzz::check(pv::utf8_valid(plain), "html_to_text gave invalid UTF-8", plain);
      break;
    }
    case 1: {
      pvfuzz::check(pv::utf8_valid(pv::url_decode(text)), "url_decode gave invalid UTF-8");
      if (pv::utf8_valid(text))
        pvfuzz::check(pv::url_decode(pv::url_encode(text)) == text,
                      "url_decode does not undo url_encode");
      break;
    }
    case 2: {
      const auto cut = text.find('\n');
      const std::string_view query = text.substr(0, cut == std::string_view::npos ? 0 : cut);
      const std::string_view page = cut == std::string_view::npos ? text : text.substr(cut + 1);
      const std::string results = pv::search_results_text(query, page);
      if (pv::utf8_valid(text))
        pvfuzz::check(pv::utf8_valid(results), "search results are not UTF-8", results);
      break;
    }
    default: truncate(text, control / 4); break;
  }
  return 0;
}
