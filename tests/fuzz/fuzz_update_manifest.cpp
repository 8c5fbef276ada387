// The update feed's manifest as served. Property: a version or address that is offered is a
// non-empty text, and the read never walks deeper than the nesting limit.

#include "fuzz_support.hpp"
#include "shell/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const pv::Json doc = pv::json_parse_lenient(text);
  if (!doc.is_discarded())
    pvfuzz::check(pvfuzz::json_depth(doc) <= pv::JSON_MAX_DEPTH, "manifest nested too deep");
  const pv::UpdateManifest m = pv::manifest_from_json(doc);
  pvfuzz::check(!m.version || !m.version->empty(), "empty version offered");
  pvfuzz::check(!m.url || !m.url->empty(), "empty address offered");
  (void)pv::parse_version(m.version.value_or(std::string(text.substr(0, 64))));
  return 0;
}
