// A tool call's arguments as the model wrote them. Property: they read as an object (the empty
// one when refused) no deeper than the nesting limit, and its compact form reads back to the same
// form.

#include "agent/tool_calls.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const pv::Json args = pv::parse_tool_args(text);
  pvfuzz::check(!args.is_discarded(), "arguments stay discarded");
  pvfuzz::check(pvfuzz::json_depth(args) <= pv::JSON_MAX_DEPTH, "arguments nested too deep");
  const std::string dumped = pv::json_dump(args);
  const pv::Json back = pv::json_parse_lenient(dumped);
  pvfuzz::check(!back.is_discarded() && pv::json_dump(back) == dumped, "dump does not read back",
                dumped);
  return 0;
}
