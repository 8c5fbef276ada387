// The strict readers of the program's own files: config.json, a session file, mcp.json and
// enabled.json. Property: what parses writes back and parses to the same value.

#include <stdlib.h>

#include <string>

#include "fuzz_support.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/fs.hpp"
#include "skills/skills.hpp"
#include "store/config.hpp"
#include "store/data_dir.hpp"
#include "store/session_json.hpp"

namespace {

// Only text the parser accepts is checked. It is written out and must parse back to an equal
// config; otherwise the run aborts, printing the written text.
void config_file(std::string_view text) {
  const auto cfg = pv::parse_config_text(text);
  if (!cfg) return;
  const std::string written = pv::config_file_text(*cfg);
  const auto back = pv::parse_config_text(written);
  pvfuzz::check(back && *back == *cfg, "config does not read back", written);
}

void session_file(std::string_view text) {
  const auto s = pv::session_from_json(text);
  if (!s) return;
  const std::string written = pv::write_session(*s);
  const auto back = pv::session_from_json(written);
  pvfuzz::check(back.ok() && *back == *s, "session does not read back", written);
}

// The reader takes mcp.json from the data folder, so the input is written there first.
// load_mcp_servers is called before the rewrite so its server count can be compared with the count
// after it.
void mcp_json(std::string_view text) {
  (void)pv::write_file_atomic(pv::mcp_json_path(), text);
  const pv::McpJsonRead read = pv::read_mcp_json();
  const auto servers = pv::load_mcp_servers();
  // A read that gave a warning is skipped; only a clean read must survive a write. A failed write
  // also ends the case without a check.
  if (read.warning) return;
  if (!pv::write_mcp_json(read.entries)) return;
  const pv::McpJsonRead back = pv::read_mcp_json();
  pvfuzz::check(!back.warning && back.entries == read.entries, "mcp.json does not read back");
  pvfuzz::check(pv::load_mcp_servers().size() == servers.size(), "servers differ after a write");
}

void enabled_json(std::string_view text) {
  (void)pv::write_file_atomic(pv::skills_dir() + "/enabled.json", text);
  // Whatever the input holds, the loaded map must come back equal after a save and a fresh load.
  // The save's result is ignored.
  const pv::EnabledMap map = pv::load_enabled_skills();
  (void)pv::save_enabled_skills(map);
  pvfuzz::check(pv::load_enabled_skills() == map, "enabled skills do not read back");
}

}  // namespace

// Runs once, before any input. It points the data folder at a fresh temporary folder so the
// mcp_json and enabled_json writes land there, and returns 1 if mkdtemp fails.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The files go to a data folder of the run's own.
  static char dir[] = "/tmp/pivora-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  ::setenv("PIVORA_HOME", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pvfuzz::Input in(data, size);
  // The first byte picks the reader by its value mod 4, with 0 on empty input; the rest is the
  // file text. For example, a first byte of 6 gives 6 % 4 = 2 and goes to mcp_json.
  switch (in.byte() % 4) {
    case 0: config_file(in.rest); break;
    case 1: session_file(in.rest); break;
    case 2: mcp_json(in.rest); break;
    default: enabled_json(in.rest); break;
  }
  return 0;
}
