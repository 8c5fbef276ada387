#include "fakes/mcp_servers.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_tools.hpp"
#include "platform/env.hpp"
#include "store/data_dir.hpp"

namespace pvtest {

std::string node_program() {
  const std::string path = pv::env_get("PATH").value_or("/usr/bin:/bin");
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string mcp_package_script(const std::string& package) {
  return std::string(PIVORA_SOURCE_DIR) + "/tests/node_modules/@modelcontextprotocol/" + package +
         "/dist/index.js";
}

std::string odd_server_script() {
  return std::string(PIVORA_SOURCE_DIR) + "/tests/fixtures/mcp/odd_server.mjs";
}

pv::Json mcp_entry(const std::string& name, const std::string& command,
                   const std::vector<std::string>& args, const std::string& trust,
                   const pv::Json& env) {
  return pv::Json{
      {"args", args}, {"command", command}, {"env", env}, {"name", name}, {"trust", trust}};
}

void write_mcp_servers(const std::vector<pv::Json>& entries) {
  write_file(pv::data_path("mcp.json"), pv::json_pretty(pv::Json{{"servers", entries}}));
}

std::vector<pv::Json> read_mcp_log() {
  std::vector<pv::Json> out;
  if (!exists(pv::data_path("mcp.log.jsonl"))) return out;
  std::stringstream lines(read_file(pv::data_path("mcp.log.jsonl")));
  std::string line;
  while (std::getline(lines, line)) {
    pv::Json v = pv::json_parse_lenient(line);
    if (v.is_object() && v.contains("entry")) out.push_back(v["entry"]);
  }
  return out;
}

std::vector<pv::Json> mcp_log_events(const std::string& event) {
  std::vector<pv::Json> out;
  for (pv::Json& e : read_mcp_log()) {
    if (e.value("event", "") == event) out.push_back(std::move(e));
  }
  return out;
}

std::vector<int> read_mcp_pids() {
  std::vector<int> pids;
  if (!exists(pv::data_path("mcp.pids"))) return pids;
  std::stringstream lines(read_file(pv::data_path("mcp.pids")));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) pids.push_back(std::stoi(line));
  }
  return pids;
}

namespace {

// The handshake and the first listing of every hostile server but the silent one.
constexpr const char* HOSTILE_START = R"SH(
read -r line
printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"hostile","version":"1"}}}'
read -r line
read -r line
printf '%s\n' '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t","inputSchema":{"type":"object"}}]}}'
)SH";

}  // namespace

pv::Json hostile_entry(const std::string& name, HostileServer kind, const std::string& done) {
  std::string script;
  switch (kind) {
    case HostileServer::StopsReading:
      script = std::string(HOSTILE_START) + "exec sleep 3600\n";
      break;
    case HostileServer::EndlessLine:
      script = std::string(HOSTILE_START) +
               "read -r line\nhead -c 209715200 /dev/zero | tr '\\0' a\nexec sleep 3600\n";
      break;
    case HostileServer::PingFlood:
      script = std::string(HOSTILE_START)
                   .substr(0, std::string(HOSTILE_START).find("read -r line\nread")) +
               "yes '{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}' | head -n 2000000\n"
               ": > '" +
               done + "'\nexec sleep 3600\n";
      break;
    case HostileServer::ClosesOutput:
      script = std::string(HOSTILE_START) + "exec 1>&-\nexec sleep 3600\n";
      break;
    case HostileServer::DetachesAndExits:
      script = std::string(HOSTILE_START) + "read -r line\nsetsid sleep 3601 &\nexit 0\n";
      break;
    case HostileServer::SilentInitialize: script = "exec sleep 3600\n"; break;
    case HostileServer::StderrFlood:
      script = std::string(HOSTILE_START) + "exec yes 'noise on stderr, noise on stderr' >&2\n";
      break;
    case HostileServer::ChattyInitialize:
      script =
          "while :; do printf '%s\\n' "
          "'{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{"
          "\"level\":\"info\",\"data\":\"still starting\"}}'; sleep 0.2; done\n";
      break;
    case HostileServer::StderrAndExit:
      script =
          "i=0\nwhile [ $i -lt 200 ]; do echo \"noise line $i\" >&2; i=$((i+1)); done\n"
          "echo \"token is $TOKEN\" >&2\necho '" +
          std::string(HOSTILE_LAST_STDERR_LINE) + "' >&2\nexit 1\n";
      break;
  }
  return mcp_entry(name, "/bin/sh", {"-c", script, name}, "ask", {{"TOKEN", HOSTILE_TOKEN}});
}

pv::Json canned_list_entry(const std::string& name, const std::vector<std::string>& pages) {
  std::string script =
      std::string(HOSTILE_START)
          .substr(0,
                  std::string(HOSTILE_START).find("printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2"));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) script += "read -r line\n";
    script += "cat '" + pages[i] + "'\n";
  }
  script += "exec sleep 3600\n";
  return mcp_entry(name, "/bin/sh", {"-c", script, name});
}

pv::Json item_flood_entry(const std::string& name, std::size_t bytes) {
  const std::string items = std::to_string(bytes / 3);
  const auto reply = [&](int id) {
    return "printf '%s' '{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"result\":{\"tools\":['\nyes '{},' | head -n " + items +
           " | tr -d '\\n'\nprintf '%s\\n' '{}]}}'\n";
  };
  const std::string start =
      std::string(HOSTILE_START)
          .substr(0,
                  std::string(HOSTILE_START).find("printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2"));
  const std::string script = start + reply(2) + "read -r line\n" + reply(3) + "exec sleep 3600\n";
  return mcp_entry(name, "/bin/sh", {"-c", script, name});
}

std::vector<int> processes_ending_with(const std::vector<std::string>& last_arguments) {
  std::string tail;
  for (const std::string& a : last_arguments) tail += a + '\0';
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (cmdline == tail || cmdline.ends_with('\0' + tail)) found.push_back(std::stoi(name));
  }
  return found;
}

namespace {
bool wait_until_gone(pid_t target, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::kill(target, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace

bool process_group_gone(int pgid, std::chrono::milliseconds limit) {
  return pgid > 1 && wait_until_gone(-pgid, limit);
}

bool process_gone(int pid, std::chrono::milliseconds limit) {
  return pid > 1 && wait_until_gone(pid, limit);
}

void McpServersTest::SetUp() {
  saved_handshake_wait_ = pv::set_mcp_handshake_wait(MCP_START_LIMIT);
  // A task must not go on without a node server that a busy machine starts slowly.
  saved_task_start_wait_ = pv::set_mcp_task_start_wait(2 * MCP_START_LIMIT);
  saved_start_limit_ = pv::set_mcp_start_limit(3 * MCP_START_LIMIT);
  node = node_program();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
}

void McpServersTest::TearDown() {
  pv::set_mcp_start_retry_after(pv::MCP_START_RETRY_AFTER);
  // What the client logged and what each odd server received tell a failure on a
  // loaded machine apart from a fault.
  if (HasFailure()) {
    const auto text_of = [](const std::string& path) {
      return exists(path) ? read_file(path) : "";
    };
    std::cerr << "--- mcp.log.jsonl\n"
              << text_of(pv::data_path("mcp.log.jsonl")) << "--- mcp.pids\n"
              << text_of(pv::data_path("mcp.pids"));
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(home.data(), ec)) {
      const std::string name = f.path().filename().string();
      if (name.starts_with("odd-") && name.ends_with(".log")) {
        std::cerr << "--- " << name << "\n" << read_file(f.path().string());
      }
    }
  }
  std::vector<int> groups = read_mcp_pids();
  groups.insert(groups.end(), extra_groups.begin(), extra_groups.end());
  pv::shutdown_mcp_servers();
  for (const int pgid : groups) {
    EXPECT_TRUE(process_group_gone(pgid)) << "process group " << pgid << " is still there";
  }
  pv::set_mcp_handshake_wait(saved_handshake_wait_);
  pv::set_mcp_task_start_wait(saved_task_start_wait_);
  pv::set_mcp_start_limit(saved_start_limit_);
}

pv::Json McpServersTest::everything_entry(const std::string& name, const std::string& trust) {
  return mcp_entry(name, node, {mcp_package_script("server-everything")}, trust);
}

std::string McpServersTest::odd_log_path(const std::string& name) const {
  return home.home() + "/odd-" + name + ".log";  // servers cannot write the data folder
}

pv::Json McpServersTest::odd_entry(const std::string& name, pv::Json behaviour,
                                   const std::string& trust) {
  if (!behaviour.contains("log")) behaviour["log"] = odd_log_path(name);
  const std::string file = home.data() + "/odd-" + name + ".json";
  write_file(file, pv::json_dump(behaviour));
  return mcp_entry(name, node, {odd_server_script(), file}, trust);
}

std::vector<pv::Json> McpServersTest::odd_requests(const std::string& name) const {
  std::vector<pv::Json> out;
  if (!exists(odd_log_path(name))) return out;
  std::stringstream lines(read_file(odd_log_path(name)));
  std::string line;
  while (std::getline(lines, line)) out.push_back(pv::json_parse_lenient(line));
  return out;
}

std::vector<pv::Json> McpServersTest::odd_requests(const std::string& name,
                                                   const std::string& method) const {
  std::vector<pv::Json> out;
  for (pv::Json& r : odd_requests(name)) {
    if (r.value("method", "") == method) out.push_back(std::move(r));
  }
  return out;
}

ScopedReplyWait::ScopedReplyWait(std::chrono::milliseconds wait, bool handshake)
    : handshake_(handshake),
      saved_(handshake ? pv::set_mcp_handshake_wait(wait) : pv::set_mcp_reply_wait(wait)) {}

ScopedReplyWait::~ScopedReplyWait() {
  if (handshake_) {
    pv::set_mcp_handshake_wait(saved_);
  } else {
    pv::set_mcp_reply_wait(saved_);
  }
}

}  // namespace pvtest
