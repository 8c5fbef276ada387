// MCP tool-call round trips against the everything reference server: 1,000 sequential calls of
// its echo tool through call_mcp_tool (server already running, tools cached), interleaved with
// the same request sent by mcp_request on the held connection (the raw floor: the transport
// alone), and the same calls made by the official TypeScript SDK client
// (bench/mcp_sdk_client.mjs). Prints the inputs, the core count, median and 99th-percentile
// latency of each and the ratios. Then the listing of a task with three servers that never
// answer initialize (handshake wait 2 s), and of the next task; then hostile peers: a tools/list
// reply line of 30 and 64 MiB of empty objects (time and peak memory), and a call on a server
// that closed its output but runs on.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/mcp_servers.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_tools.hpp"
#include "platform/process.hpp"
#include "support/testkit.hpp"

namespace {

constexpr int CALLS = 1000;
constexpr int WARMUP = 50;
constexpr const char* MESSAGE = "hello from the benchmark";

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

Figures figures_of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    return us[std::min(us.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  return {at(0.5), at(0.99)};
}

}  // namespace

int main() {
  const std::string node = pvtest::node_program();
  const std::string server = pvtest::mcp_package_script("server-everything");
  if (node.empty() || !pvtest::exists(server)) {
    std::printf("bench_mcp: needs node and tests/node_modules (scripts/setup)\n");
    return 0;
  }
  pvtest::TempHome home;
  pvtest::write_mcp_servers({pvtest::mcp_entry("everything", node, {server})});
  const pv::Json args = {{"message", MESSAGE}};
  const std::string expected =
      "MCP 结果(status=ok;server=everything;tool=echo):\nEcho: " + std::string(MESSAGE);

  for (int i = 0; i < WARMUP; ++i) {
    if (pv::call_mcp_tool("mcp__everything__echo", args).text != expected) {
      std::printf("bench_mcp: unexpected reply: %s\n",
                  pv::call_mcp_tool("mcp__everything__echo", args).text.c_str());
      pv::shutdown_mcp_servers();
      return 1;
    }
  }
  const std::optional<pv::McpServerConfig> config = pv::find_mcp_server("everything");
  pv::Result<pv::McpConnectionRef> conn = pv::ensure_mcp_server(*config);
  if (!conn) {
    std::printf("bench_mcp: %s\n", conn.error().c_str());
    return 1;
  }
  const pv::Json params = {{"arguments", args}, {"name", "echo"}};
  std::vector<double> ours;
  std::vector<double> raw;
  ours.reserve(CALLS);
  raw.reserve(CALLS);
  const auto micros_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
  };
  for (int i = 0; i < CALLS; ++i) {
    auto start = std::chrono::steady_clock::now();
    const std::string out = pv::call_mcp_tool("mcp__everything__echo", args).text;
    ours.push_back(micros_since(start));
    if (out != expected) std::printf("bench_mcp: call %d failed: %s\n", i, out.c_str());
    start = std::chrono::steady_clock::now();
    {
      pv::MutexLock lk((*conn)->lock);
      pv::McpRequestOptions options;
      options.progress = true;
      pv::Result<pv::Json> r = pv::mcp_request(**conn, "tools/call", params, options);
      if (!r) std::printf("bench_mcp: raw request %d failed: %s\n", i, r.error().c_str());
    }
    raw.push_back(micros_since(start));
  }
  conn = pv::fail("released");
  pv::shutdown_mcp_servers();
  const Figures mine = figures_of(ours);
  const Figures floor = figures_of(raw);

  // A task's listing with three servers that never answer initialize, then the next task's.
  pvtest::write_mcp_servers({pvtest::hostile_entry("s1", pvtest::HostileServer::SilentInitialize),
                             pvtest::hostile_entry("s2", pvtest::HostileServer::SilentInitialize),
                             pvtest::hostile_entry("s3", pvtest::HostileServer::SilentInitialize)});
  const auto saved_wait = pv::set_mcp_handshake_wait(std::chrono::seconds(2));
  double silent_ms[2];
  for (double& ms : silent_ms) {
    const auto start = std::chrono::steady_clock::now();
    (void)pv::mcp_tool_definitions();
    ms = micros_since(start) / 1000;
  }
  pv::set_mcp_handshake_wait(saved_wait);
  pv::shutdown_mcp_servers();

  // Hostile peers: a tools/list reply of one line of empty objects (30 MiB, 64 MiB), refused
  // unparsed; a call on a server that closed its output and lives on.
  struct Flood {
    const char* name;
    std::size_t bytes;
    double ms = 0;
    long peak_kib = -1;
    std::string error;
  };
  Flood floods[] = {{"flood30", std::size_t{30} << 20, 0, -1, {}},
                    {"flood64", (std::size_t{64} << 20) - 4096, 0, -1, {}}};
  for (Flood& f : floods) {
    pvtest::write_mcp_servers({pvtest::item_flood_entry(f.name, f.bytes)});
    const std::optional<pv::McpServerConfig> cfg = pv::find_mcp_server(f.name);
    if (!cfg || !pv::ensure_mcp_server(*cfg)) continue;
    const bool reset = pvtest::reset_peak_memory();
    const auto rest = static_cast<long>(pvtest::resident_memory_kib());
    const auto start = std::chrono::steady_clock::now();
    pv::Result<std::vector<pv::Json>> listed = pv::list_mcp_tools(*cfg);
    f.ms = micros_since(start) / 1000;
    if (reset) f.peak_kib = static_cast<long>(pvtest::peak_memory_kib()) - rest;
    f.error = listed ? "listed" : listed.error();
    pv::shutdown_mcp_servers();
  }
  pvtest::write_mcp_servers({pvtest::hostile_entry("mute", pvtest::HostileServer::ClosesOutput)});
  auto mute_start = std::chrono::steady_clock::now();
  const std::string mute_text = pv::call_mcp_tool("mcp__mute__t", pv::Json::object()).text;
  const double mute_ms = micros_since(mute_start) / 1000;
  pv::shutdown_mcp_servers();

  pv::ProcessCommand cmd;
  cmd.program = node;
  cmd.args = {std::string(PIVORA_SOURCE_DIR) + "/bench/mcp_sdk_client.mjs",
              node,
              server,
              std::to_string(CALLS),
              "echo",
              MESSAGE};
  pv::Result<pv::ProcessOutcome> sdk = pv::run_with_timeout(cmd, std::chrono::minutes(5));
  Figures theirs;
  bool have_sdk = false;
  if (sdk && sdk->exit_code == 0) {
    const pv::Json v = pv::json_parse_lenient(sdk->stdout_text);
    if (v.is_object() && v.contains("median_us")) {
      theirs = {v["median_us"].get<double>(), v["p99_us"].get<double>()};
      have_sdk = true;
    }
  }

  std::printf(
      "bench_mcp: %d sequential tools/call round trips of echo (%zu-byte message) against "
      "server-everything over stdio, after %d warm-up calls; nproc %u\n",
      CALLS, std::string(MESSAGE).size(), WARMUP, std::thread::hardware_concurrency());
  std::printf("  call_mcp_tool            median %8.1f us   p99 %8.1f us\n", mine.median_us,
              mine.p99_us);
  std::printf("  raw floor (mcp_request)  median %8.1f us   p99 %8.1f us\n", floor.median_us,
              floor.p99_us);
  std::printf("  ratio ours/floor         median %8.2f      p99 %8.2f   (goal: median <= 1.10)\n",
              mine.median_us / floor.median_us, mine.p99_us / floor.p99_us);
  if (have_sdk) {
    std::printf("  SDK Client (TypeScript)  median %8.1f us   p99 %8.1f us\n", theirs.median_us,
                theirs.p99_us);
    std::printf("  ratio ours/SDK           median %8.2f      p99 %8.2f\n",
                mine.median_us / theirs.median_us, mine.p99_us / theirs.p99_us);
  } else {
    std::printf(
        "  SDK client did not run: %s\n",
        sdk ? (sdk->stderr_text.empty() ? sdk->stdout_text.c_str() : sdk->stderr_text.c_str())
            : sdk.error().c_str());
  }
  std::printf(
      "  listing with 3 servers silent at initialize (2 s handshake wait): first task %.0f ms, "
      "next task %.0f ms\n",
      silent_ms[0], silent_ms[1]);
  for (const Flood& f : floods) {
    std::printf(
        "  tools/list reply of %zu MiB of empty objects: %.0f ms, peak %ld KiB above rest (%s)\n",
        f.bytes >> 20, f.ms, f.peak_kib, f.error.c_str());
  }
  std::printf("  call on a server that closed its output and lives on: %.0f ms (%s)\n", mute_ms,
              mute_text.c_str());
  return 0;
}
