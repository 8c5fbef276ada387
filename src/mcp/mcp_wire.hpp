#pragma once
// The wire of an MCP server: JSON-RPC 2.0 messages, one compact JSON message per line, out on
// its standard input (McpPipeWriter) and in from its standard output (mcp_reader_thread, which
// hands the reply to the one waiting request over McpReplyQueue).
//
// Locks: McpReplyQueue has one lock over all of its state; a wait for a reply asks the process
// whether it has ended while holding it (the queue lock before the process lock, never the
// reverse). McpPipeWriter has two: the write lock (the descriptor, held for one whole line)
// before the pending lock (the queued answers, held briefly). No lock of theirs is held while a
// connection lock or the map lock is taken: they may be used under those, never the reverse.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/thread_annotations.hpp"
#include "mcp/mcp_line_json.hpp"

namespace pv {

// One line from a server is at most this long: a longer one is dropped and its server ended.
inline constexpr std::size_t MCP_MAX_LINE_BYTES = std::size_t{64} << 20;
// One line from a server makes at most this many items (json_item_count) as a tree: a line of
// more, which would take many times its own size (a list of a million empty objects), is
// refused unread. A reply refused so fails its request; a second refused line of a connection
// gives the server up.
inline constexpr std::size_t MCP_MAX_LINE_ITEMS = 500000;
inline constexpr const char* MCP_LINE_TOO_MANY_ITEMS =
    "the server's reply holds more than 500000 JSON items; it was refused";
inline constexpr const char* MCP_LINES_TOO_MANY_ITEMS =
    "the server wrote a second line of more than 500000 JSON items; the server was ended";
// A line nested deeper than JSON_MAX_DEPTH is refused unread, as the reply to the request whose
// id it names (logged as "mcp_line_too_deep").
inline constexpr const char* MCP_LINE_TOO_DEEP =
    "the server's reply is nested more than 512 deep; it was refused";
// Answers to the server's own requests wait here while it does not read its input; past this
// they are dropped (a server that does not read would never get them).
inline constexpr std::size_t MCP_MAX_PENDING_ANSWERS = std::size_t{1} << 20;
// How often a wait looks at the task's stop flag.
inline constexpr std::chrono::milliseconds MCP_STOP_POLL{50};
// The reason a connection is given up (after "{method} failed: " in a request's error, of kind
// Other: it is not retried, since the server may have acted on the request).
inline constexpr const char* MCP_LINE_TOO_LONG =
    "the server wrote a line over 64 MiB; it was dropped and the server ended";
// The reason a server is given up whose standard output ended while its process ran on.
inline constexpr const char* MCP_OUTPUT_ENDED =
    "the server closed its output but kept running; it was ended";

class McpProcess;

// Whether msg is the reply (no "method", an "id" of the number n) to request n.
bool is_mcp_reply_to(const Json& msg, std::uint64_t n);

// Where the reader thread hands over the reply to the one waiting request; what no request
// waits for is dropped.
//
// Only a waiting request wants anything from the server: its reply, and any other message as
// a sign of life that starts its wait afresh. So the reader keeps at most that one reply and a
// count of the other messages; whatever arrives while no request waits (a flood of
// notifications, a late reply) is dropped at once and memory stays flat.
class McpReplyQueue {
 public:
  enum class Wait { Message, Timeout, Closed, Stopped, GivenUp, Cancelled, Refused, Exited };

  // `usage`: what the kept tools of a listing reply took (by the awaited request's budget).
  void push(Json message, McpListUsage usage = {}) PV_EXCLUDES(m_);
  // A line that was not parsed: when it is the reply to the awaited request (by its id), the
  // request fails with the reason; anything else counts as a sign of life.
  void refuse(std::optional<std::uint64_t> id, std::string reason) PV_EXCLUDES(m_);
  // Before the request goes out, so that a quick reply is not missed. A listing's request gives
  // the budget of its reply's tools.
  void await(std::uint64_t id, std::optional<McpListBudget> budget = std::nullopt) PV_EXCLUDES(m_);
  // The awaited request and its budget, when it has one (for the reader).
  std::optional<std::pair<std::uint64_t, McpListBudget>> awaited_budget() PV_EXCLUDES(m_);
  // What the kept tools of the last reply handed out took.
  McpListUsage reply_usage() PV_EXCLUDES(m_);
  void forget() PV_EXCLUDES(m_);
  void close() PV_EXCLUDES(m_);
  void stop() PV_EXCLUDES(m_);
  bool stopped() PV_EXCLUDES(m_);
  // The connection cannot be used any more; every wait ends with the reason.
  void give_up(std::string reason) PV_EXCLUDES(m_);
  std::optional<std::string> given_up() PV_EXCLUDES(m_);
  // Whether the reader has ended or the connection was given up.
  bool ended() PV_EXCLUDES(m_);

  // Waits for the reply to the awaited request; `limit` is an inactivity limit: every other
  // message of the server starts it afresh. A true *cancel ends the wait within MCP_STOP_POLL.
  // The end of `child` ends the wait too, once a reply it wrote just before has had a moment
  // to arrive: a process that it left behind may keep the output open, so the output's end may
  // never come. `hard_deadline` ends the wait (Timeout) however lively the server is.
  Wait wait_reply(Json& out, std::chrono::milliseconds limit, const std::atomic<bool>* cancel,
                  std::string& reason, McpProcess* child,
                  std::chrono::steady_clock::time_point hard_deadline =
                      std::chrono::steady_clock::time_point::max()) PV_EXCLUDES(m_);

 private:
  // Whether a wait has something to look at: a stop, an end, a reply or a sign of life since
  // `seen` messages.
  bool wake_locked(std::uint64_t seen) const PV_REQUIRES(m_);
  // The outcome that state alone decides (a stop, the reply, a refusal, the end), if any.
  std::optional<Wait> settled_locked(Json& out, std::string& reason) PV_REQUIRES(m_);

  Mutex m_;
  CondVar cv_;
  std::optional<std::uint64_t> awaited_ PV_GUARDED_BY(m_);
  std::optional<McpListBudget> budget_ PV_GUARDED_BY(m_);
  std::optional<Json> reply_ PV_GUARDED_BY(m_);
  McpListUsage usage_ PV_GUARDED_BY(m_);
  std::optional<std::string> refused_ PV_GUARDED_BY(m_);  // why the awaited reply was not parsed
  std::uint64_t activity_ PV_GUARDED_BY(m_) = 0;
  bool closed_ PV_GUARDED_BY(m_) = false;
  bool stopped_ PV_GUARDED_BY(m_) = false;
  std::optional<std::string> given_up_ PV_GUARDED_BY(m_);
};

// The write end of the server's standard input; every write to it (requests, notifications and
// the reader thread's answers to the server's requests) happens under its write lock.
class McpPipeWriter {
 public:
  enum class End { Done, Failed, Stalled, Cancelled };
  struct Outcome {
    End end = End::Done;
    int error = 0;  // of Failed
  };

  // The descriptor is made non-blocking: the reader thread's answers must never block (a
  // server that writes to a full output pipe stops reading its input), the requester waits
  // for room with poll instead.
  explicit McpPipeWriter(int fd);
  ~McpPipeWriter();
  McpPipeWriter(const McpPipeWriter&) = delete;
  McpPipeWriter& operator=(const McpPipeWriter&) = delete;

  // Writes one whole line, after whatever answers are still pending, by the deadline; a true
  // *cancel ends the wait for room within MCP_STOP_POLL.
  Outcome write_line(std::string_view line, std::chrono::steady_clock::time_point deadline,
                     const std::atomic<bool>* cancel) PV_EXCLUDES(write_m_, pending_m_);
  // Queues a line and writes as much as the pipe takes now; never blocks for long. Past
  // MCP_MAX_PENDING_ANSWERS queued bytes the line is dropped.
  void send_nowait(std::string_view line) PV_EXCLUDES(write_m_, pending_m_);
  void close() PV_EXCLUDES(write_m_);

 private:
  std::string take_pending() PV_EXCLUDES(pending_m_);
  Outcome write_until(std::string_view buf, std::chrono::steady_clock::time_point deadline,
                      const std::atomic<bool>* cancel) PV_REQUIRES(write_m_);
  // Writes pending answers without waiting for room. Whoever holds the write lock flushes
  // after letting go, so an answer queued meanwhile is not left behind.
  void flush_pending() PV_EXCLUDES(write_m_, pending_m_);
  // Writes what is pending while the pipe takes it: true when all of it went (a flush looks
  // again then), false when the pipe is full or the server has gone (the rest dropped).
  bool write_pending_locked() PV_REQUIRES(write_m_, pending_m_);

  Mutex write_m_ PV_ACQUIRED_BEFORE(pending_m_);
  int fd_ PV_GUARDED_BY(write_m_);
  Mutex pending_m_;
  std::string pending_ PV_GUARDED_BY(pending_m_);
};

// The body of a server's reader thread: reads the server's output line by line (a line that is
// not JSON is skipped, one nested too deep is refused as the reply it names and logged as
// "mcp_line_too_deep", one that is not UTF-8 ends the thread, one over MCP_MAX_LINE_BYTES is
// dropped and gives the connection up: its process group is ended and "mcp_server_retired"
// logged for server_name; one of more than MCP_MAX_LINE_ITEMS items is refused and logged as
// "mcp_line_refused", a second one gives the connection up likewise; output that ends while
// the process runs on gives it up with MCP_OUTPUT_ENDED), answers the server's own requests
// ("ping" with an empty result, others with -32601), queues every message, and when the output
// ends closes the queue and reaps the process.
void mcp_reader_thread(int stdout_fd, std::shared_ptr<McpReplyQueue> replies,
                       std::shared_ptr<McpPipeWriter> answers, std::shared_ptr<McpProcess> child,
                       std::string server_name);

}  // namespace pv
