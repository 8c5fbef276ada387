// The line handling of an MCP server's reader thread, fed through a pipe while one request
// waits. Property: the reply it keeps is the first reply to that request among the messages of
// a plain model of the rules (lines split at line feeds, one '\r' before it dropped, lines that
// are not JSON skipped, the first line that is not UTF-8 ending the reading), and none is kept
// when there is none; it is never deeper than the nesting limit.
#include <fcntl.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "mcp/mcp_process.hpp"
#include "mcp/mcp_wire.hpp"

namespace {

// The id of the one request that waits while the server's lines are read.
constexpr std::uint64_t AWAITED = 1;

std::vector<pv::Json> model(std::string_view data) {
  std::vector<pv::Json> out;
  while (!data.empty()) {
    const auto nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!pv::utf8_valid(line)) break;
    pv::Json msg = pv::json_parse_lenient(line);
    if (!msg.is_discarded()) out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input must fit the pipe, as nothing reads it while it is written.
  if (size > 60000) return 0;
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  ::fcntl(fds[1], F_SETPIPE_SZ, 65536);
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  auto replies = std::make_shared<pv::McpReplyQueue>();
  auto answers = std::make_shared<pv::McpPipeWriter>(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  pv::ChildProcess done;
  done.exit_code = 0;  // nothing to reap
  auto child = std::make_shared<pv::McpProcess>(std::move(done));
  replies->await(AWAITED);
  pv::mcp_reader_thread(fds[0], replies, answers, child, "fuzz");

  pv::Json reply;
  std::string reason;
  const bool got = replies->wait_reply(reply, std::chrono::milliseconds(0), nullptr, reason,
                                       nullptr) == pv::McpReplyQueue::Wait::Message;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<pv::Json> expected = model(text);
  const pv::Json* first = nullptr;
  for (const auto& m : expected) {
    if (pv::is_mcp_reply_to(m, AWAITED)) {
      first = &m;
      break;
    }
  }
  pvfuzz::check(got == (first != nullptr), "the awaited reply was lost or made up",
                got ? pv::json_dump(reply) : std::string());
  if (got) {
    pvfuzz::check(reply == *first, "not the first reply the line rules give", pv::json_dump(reply));
    pvfuzz::check(pvfuzz::json_depth(reply) <= pv::JSON_MAX_DEPTH, "message nested too deep");
  }
  return 0;
}
