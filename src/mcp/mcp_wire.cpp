#include "mcp/mcp_wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/utf8.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_process.hpp"

namespace pv {

namespace {

// How long a request still waits for its reply after the server's process ended.
constexpr std::chrono::milliseconds REPLY_AFTER_EXIT{250};
// How long the reader waits, once the output has ended, for the process to end with it before
// it takes the server for one that closed its output and lives on.
constexpr std::chrono::milliseconds EXIT_AFTER_OUTPUT{1000};
// The reader's line buffer takes room for a whole line at once past this size, so that a long
// line is never copied while it grows.
constexpr std::size_t LINE_BUFFER_STEP = std::size_t{1} << 20;
constexpr std::size_t READ_CHUNK = 8192;

}  // namespace

bool is_mcp_reply_to(const Json& msg, std::uint64_t n) {
  if (!msg.is_object() || msg.contains("method")) return false;
  const auto it = msg.find("id");
  if (it == msg.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == n;
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == n;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

void McpReplyQueue::push(Json message, McpListUsage usage) {
  {
    MutexLock lk(m_);
    if (stopped_ || given_up_ || !awaited_) return;
    if (is_mcp_reply_to(message, *awaited_)) {
      if (!reply_) {
        reply_ = std::move(message);
        usage_ = usage;
      }
    } else {
      ++activity_;
    }
  }
  cv_.notify_all();
}

void McpReplyQueue::refuse(std::optional<std::uint64_t> id, std::string reason) {
  {
    MutexLock lk(m_);
    if (stopped_ || given_up_ || !awaited_) return;
    if (id && *id == *awaited_) {
      if (!reply_ && !refused_) refused_ = std::move(reason);
    } else {
      ++activity_;
    }
  }
  cv_.notify_all();
}

void McpReplyQueue::await(std::uint64_t id, std::optional<McpListBudget> budget) {
  MutexLock lk(m_);
  awaited_ = id;
  budget_ = budget;
  reply_.reset();
  refused_.reset();
  usage_ = {};
}

std::optional<std::pair<std::uint64_t, McpListBudget>> McpReplyQueue::awaited_budget() {
  MutexLock lk(m_);
  if (!awaited_ || !budget_) return std::nullopt;
  return std::make_pair(*awaited_, *budget_);
}

McpListUsage McpReplyQueue::reply_usage() {
  MutexLock lk(m_);
  return usage_;
}

void McpReplyQueue::forget() {
  MutexLock lk(m_);
  awaited_.reset();
  reply_.reset();
  refused_.reset();
}

void McpReplyQueue::close() {
  {
    MutexLock lk(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

void McpReplyQueue::stop() {
  {
    MutexLock lk(m_);
    stopped_ = true;
    awaited_.reset();
    reply_.reset();
  }
  cv_.notify_all();
}

bool McpReplyQueue::stopped() {
  MutexLock lk(m_);
  return stopped_;
}

void McpReplyQueue::give_up(std::string reason) {
  {
    MutexLock lk(m_);
    if (!given_up_) given_up_ = std::move(reason);
    awaited_.reset();
    reply_.reset();
  }
  cv_.notify_all();
}

std::optional<std::string> McpReplyQueue::given_up() {
  MutexLock lk(m_);
  return given_up_;
}

bool McpReplyQueue::ended() {
  MutexLock lk(m_);
  return closed_ || given_up_.has_value();
}

bool McpReplyQueue::wake_locked(std::uint64_t seen) const {
  return stopped_ || given_up_ || reply_ || refused_ || closed_ || activity_ != seen;
}

std::optional<McpReplyQueue::Wait> McpReplyQueue::settled_locked(Json& out, std::string& reason) {
  if (stopped_) return Wait::Stopped;
  if (given_up_) {
    reason = *given_up_;
    return Wait::GivenUp;
  }
  if (refused_) {
    reason = std::exchange(*refused_, std::string());
    refused_.reset();
    awaited_.reset();
    return Wait::Refused;
  }
  if (reply_) {
    out = std::move(*reply_);
    reply_.reset();
    awaited_.reset();
    return Wait::Message;
  }
  if (closed_) {
    awaited_.reset();
    return Wait::Closed;
  }
  return std::nullopt;
}

McpReplyQueue::Wait McpReplyQueue::wait_reply(Json& out, std::chrono::milliseconds limit,
                                              const std::atomic<bool>* cancel, std::string& reason,
                                              McpProcess* child,
                                              std::chrono::steady_clock::time_point hard_deadline) {
  using Clock = std::chrono::steady_clock;
  MutexLock lk(m_);
  std::uint64_t seen = activity_;
  Clock::time_point deadline = std::min(Clock::now() + limit, hard_deadline);
  std::optional<Clock::time_point> exited_at;
  for (;;) {
    Clock::time_point until = deadline;
    if (cancel != nullptr || child != nullptr)
      until = std::min(until, Clock::now() + MCP_STOP_POLL);
    while (!wake_locked(seen)) {
      if (!cv_.wait_until(lk, until)) break;
    }
    if (const std::optional<Wait> settled = settled_locked(out, reason)) return *settled;
    const Clock::time_point now = Clock::now();
    if (now >= hard_deadline) {
      awaited_.reset();
      return Wait::Timeout;
    }
    if (activity_ != seen) {
      seen = activity_;
      deadline = std::min(now + limit, hard_deadline);
      continue;
    }
    if (cancel != nullptr && cancel->load()) {
      awaited_.reset();
      return Wait::Cancelled;
    }
    if (child != nullptr && !exited_at && child->exited()) exited_at = now;
    if (exited_at && now >= *exited_at + REPLY_AFTER_EXIT) {
      awaited_.reset();
      return Wait::Exited;
    }
    if (now >= deadline) {
      awaited_.reset();
      return Wait::Timeout;
    }
  }
}

// ---------------------------------------------------------------------------------------------

McpPipeWriter::McpPipeWriter(int fd) : fd_(fd) {
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

McpPipeWriter::~McpPipeWriter() {
  close();
}

McpPipeWriter::Outcome McpPipeWriter::write_line(std::string_view line,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 const std::atomic<bool>* cancel) {
  Outcome out;
  {
    MutexLock lk(write_m_);
    std::string pending = take_pending();
    if (pending.empty()) {
      out = write_until(line, deadline, cancel);
    } else {
      pending.append(line);
      out = write_until(pending, deadline, cancel);
    }
  }
  flush_pending();
  return out;
}

void McpPipeWriter::send_nowait(std::string_view line) {
  {
    MutexLock lk(pending_m_);
    if (pending_.size() + line.size() > MCP_MAX_PENDING_ANSWERS) return;
    pending_ += line;
  }
  flush_pending();
}

void McpPipeWriter::close() {
  MutexLock lk(write_m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string McpPipeWriter::take_pending() {
  MutexLock lk(pending_m_);
  return std::exchange(pending_, std::string());
}

McpPipeWriter::Outcome McpPipeWriter::write_until(std::string_view buf,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::atomic<bool>* cancel) {
  using Clock = std::chrono::steady_clock;
  std::size_t off = 0;
  while (off < buf.size()) {
    if (fd_ < 0) return {End::Failed, EBADF};
    const ssize_t n = ::write(fd_, buf.data() + off, buf.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (cancel != nullptr && cancel->load()) return {End::Cancelled, 0};
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return {End::Stalled, 0};
      auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                   std::chrono::milliseconds(1);
      if (cancel != nullptr) slice = std::min(slice, MCP_STOP_POLL);
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(slice.count()));
      continue;
    }
    return {End::Failed, n < 0 ? errno : EIO};
  }
  return {};
}

void McpPipeWriter::flush_pending() {
  for (;;) {
    if (!write_m_.try_lock()) return;
    bool again = false;
    {
      MutexLock pk(pending_m_);
      again = !pending_.empty() && fd_ >= 0 && write_pending_locked();
    }
    write_m_.unlock();
    if (!again) return;
  }
}

bool McpPipeWriter::write_pending_locked() {
  while (!pending_.empty()) {
    const ssize_t n = ::write(fd_, pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;  // the next request writes the rest first
    pending_.clear();                            // the server has gone
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

namespace {

// What the reader thread answers to a request of the server.
std::string answer_to_request(const Json& request) {
  Json reply = {{"id", request.at("id")}, {"jsonrpc", "2.0"}};
  const auto method = request.find("method");
  if (method->is_string() && method->get<std::string>() == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found"}};
  }
  return json_dump(reply) + "\n";
}

// The id of a reply (a message with an unsigned "id" and no "method"), found without making
// the message's tree. With `before_fault`, an id that stands before a fault of the line (a
// value nested too deep) counts too.
std::optional<std::uint64_t> reply_id_of(std::string_view line, bool before_fault = false) {
  JsonReader r(line, JSON_MAX_DEPTH);
  if (r.peek() != JsonReader::Kind::Object || !r.begin_object()) return std::nullopt;
  std::optional<std::uint64_t> id;
  bool method = false;
  std::string key;
  while (r.next_key(key)) {
    std::uint64_t n = 0;
    if (key == "id" && r.peek() == JsonReader::Kind::Number && r.read_uint(n)) {
      id = n;
      continue;
    }
    if (r.failed()) return before_fault ? id : std::nullopt;
    if (key == "method") method = true;
    if (method) return std::nullopt;
    if (!r.skip_value()) return before_fault ? id : std::nullopt;
  }
  if (r.failed() || method) return std::nullopt;
  return id;
}

void handle_message(McpLine line, McpReplyQueue& replies, McpPipeWriter& answers) {
  Json& msg = line.value;
  if (msg.is_object() && msg.contains("method") && msg.contains("id")) {
    answers.send_nowait(answer_to_request(msg));
  }
  replies.push(std::move(msg), line.usage);
}

// Gives the connection up from the reader's side: logged first, so that whoever the waiting
// request answers finds the line in the log; then its process group goes.
void retire(McpReplyQueue& replies, McpProcess& child, const std::string& server_name,
            const char* reason) {
  mcp_log(Json{{"error", reason}, {"event", "mcp_server_retired"}, {"server", server_name}});
  replies.give_up(reason);
  child.end_group();
}

// The reader's lines: split at line feeds across reads, each complete one handled as it ends.
class LineReader {
 public:
  LineReader(McpReplyQueue& replies, McpPipeWriter& answers, McpProcess& child,
             const std::string& server_name)
      : replies_(replies), answers_(answers), child_(child), server_name_(server_name) {}

  // Reads the output until it ends, a line is too long or the reading must stop.
  void run(int fd) {
    // The parser reads a little past a line's end: a line within the chunk has room there.
    char chunk[READ_CHUNK + MCP_LINE_PADDING];
    while (!bad_ && !too_long_) {
      const ssize_t n = ::read(fd, chunk, READ_CHUNK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      take(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    if (too_long_) {
      std::string().swap(line_);
      retire(replies_, child_, server_name_, MCP_LINE_TOO_LONG);
    } else if (!bad_ && !line_.empty()) {
      bad_ = !finish_buffered();
    }
  }

  // Whether the reading ended by the end of the output (not a bad or too long line).
  bool output_ended() const { return !bad_ && !too_long_; }

 private:
  void take(std::string_view data) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::size_t piece = nl == std::string_view::npos ? data.size() : nl;
      if (line_.size() + piece > MCP_MAX_LINE_BYTES) {
        too_long_ = true;
        return;
      }
      if (nl != std::string_view::npos && line_.empty()) {
        bad_ = !finish(data.substr(0, nl));  // the common case: a whole line in one read
      } else {
        if (line_.size() + piece > LINE_BUFFER_STEP &&
            line_.capacity() < MCP_MAX_LINE_BYTES + MCP_LINE_PADDING) {
          // Only what is written takes memory.
          line_.reserve(MCP_MAX_LINE_BYTES + MCP_LINE_PADDING);
        }
        line_.append(data.substr(0, piece));
        if (nl == std::string_view::npos) return;
        bad_ = !finish_buffered();
        if (line_.capacity() > LINE_BUFFER_STEP) {
          std::string().swap(line_);
        } else {
          line_.clear();
        }
      }
      if (bad_) return;
      data.remove_prefix(nl + 1);
    }
  }

  // The line in the buffer, with room for the parser's reading ahead.
  bool finish_buffered() {
    if (line_.capacity() < line_.size() + MCP_LINE_PADDING)
      line_.reserve(line_.size() + MCP_LINE_PADDING);
    return finish(line_);
  }

  // A complete line: handled and forgotten (a long one's room is given back). False ends the
  // reading.
  bool finish(std::string_view text) {
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!utf8_valid(text)) return false;
    if (json_item_count(text, MCP_MAX_LINE_ITEMS) <= MCP_MAX_LINE_ITEMS) {
      const auto budget = replies_.awaited_budget();
      McpLine line =
          budget ? parser_.parse(text, budget->first, budget->second) : parser_.parse(text);
      if (line.end == McpLine::End::TooDeep) {
        // Refused at once: unread, the request would wait out its whole reply wait.
        mcp_log(Json{{"bytes", text.size()},
                     {"error", MCP_LINE_TOO_DEEP},
                     {"event", "mcp_line_too_deep"},
                     {"server", server_name_}});
        replies_.refuse(reply_id_of(text, true), MCP_LINE_TOO_DEEP);
      } else if (line.end == McpLine::End::Parsed) {
        handle_message(std::move(line), replies_, answers_);
      }
      return true;
    }
    if (++refused_ == 1) {
      mcp_log(Json{{"bytes", text.size()},
                   {"error", MCP_LINE_TOO_MANY_ITEMS},
                   {"event", "mcp_line_refused"},
                   {"server", server_name_}});
      replies_.refuse(reply_id_of(text), MCP_LINE_TOO_MANY_ITEMS);
      return true;
    }
    retire(replies_, child_, server_name_, MCP_LINES_TOO_MANY_ITEMS);
    return false;
  }

  McpReplyQueue& replies_;
  McpPipeWriter& answers_;
  McpProcess& child_;
  const std::string& server_name_;
  McpLineParser parser_;
  std::string line_;  // the line that has not ended yet
  bool bad_ = false;
  bool too_long_ = false;
  int refused_ = 0;  // lines of too many items
};

}  // namespace

void mcp_reader_thread(int stdout_fd, std::shared_ptr<McpReplyQueue> replies,
                       std::shared_ptr<McpPipeWriter> answers, std::shared_ptr<McpProcess> child,
                       std::string server_name) {
  LineReader reader(*replies, *answers, *child, server_name);
  reader.run(stdout_fd);
  // Output that ends while the process lives on leaves no way to get a reply: the server is
  // given up at once rather than waited for at every request.
  if (reader.output_ended() && !replies->ended() && !replies->stopped() &&
      !child->ends_within(EXIT_AFTER_OUTPUT)) {
    retire(*replies, *child, server_name, MCP_OUTPUT_ENDED);
  }
  ::close(stdout_fd);
  replies->close();
  child->reap();
}

}  // namespace pv
