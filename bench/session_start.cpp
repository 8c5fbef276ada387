// The session list at start-up over a data folder of big conversations: 21 sessions of about
// 50 MB (read whole), then 21 of about 100 MB (over the full-read limit, listed from their
// head). For each folder: how long the listing itself takes at start-up (what held the window
// while the command ran on its thread), how long the window's thread is held by the command now
// (the dispatch returning) and when the page has its answer, at start-up and again with nothing
// changed, and the peak memory.
//   bench_session_start [sessions] [MB each]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/shell_app.hpp"
#include "fakes/shell_reply.hpp"
#include "figures.hpp"
#include "shell/commands.hpp"
#include "store/session_json.hpp"
#include "store/session_store.hpp"
#include "support/testkit.hpp"

namespace {

using pvbench::Clock;
using pvbench::ms_since;

long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// One conversation of about `mb` MB: user questions, answers and long tool results of mixed
// Chinese and English text with line breaks.
std::string session_text(const std::string& id, int index, std::size_t mb) {
  pv::Session s{id, "大会话 " + std::to_string(index), "2024-05-01 10:00", {}, {}};
  std::string para;
  while (para.size() < 20000)
    para += "构建输出里有一行警告,需要再看一下。The build printed a warning on line 42.\n";
  std::size_t bytes = 0;
  for (int i = 0; bytes < mb * 1000000; ++i) {
    pv::Msg m;
    const int phase = i % 3;
    m.role = phase == 0 ? "user" : phase == 1 ? "assistant" : "tool";
    m.content = phase == 2 ? para + para + para : para.substr(0, 2000);
    if (phase == 1)
      m.tool_calls.push_back({"c" + std::to_string(i), "read_file", R"({"path":"~/log.txt"})"});
    if (phase == 2) m.tool_call_id = "c" + std::to_string(i - 1);
    bytes += m.content.size();
    s.msgs.push_back(std::move(m));
  }
  return pv::write_session(s);
}

void fill(const std::string& dir, int count, std::size_t mb) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string id = "s" + std::to_string(1700000000000LL + i);
    pvtest::write_file(dir + "/" + id + ".json", session_text(id, i, mb));
  }
}

// Gives every file a new change time, as at a start: nothing this process read is current.
void restamp(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, e.path().c_str(), times, 0);
  }
}

void run(int count, std::size_t mb) {
  const std::string dir = pv::sessions_dir();
  fill(dir, count, mb);
  std::printf("%d sessions of %zu MB (full-read limit %llu MiB)\n", count, mb,
              static_cast<unsigned long long>(pv::SESSION_FULL_READ_MAX >> 20));

  restamp(dir);
  auto t0 = Clock::now();
  const auto list = pv::sessions_list();
  std::printf(
      "  sessions_list itself: %.0f ms, %zu listed (the window's freeze when it ran inline)\n",
      ms_since(t0), list.size());

  auto app = std::make_shared<pvtest::FakeApp>();
  const pv::PV pv = pv::PV::create();
  for (const bool cold : {true, false}) {
    const char* round = cold ? "at start-up" : "again";
    if (cold) restamp(dir);
    auto reply = std::make_shared<pvtest::RecordingReply>();
    t0 = Clock::now();
    pv::invoke_dispatch(app, pv, "sessions_list", pv::Json::object(), reply);
    const double held = ms_since(t0);
    const bool answered = reply->wait(std::chrono::minutes(5)).has_value();
    std::printf("  dispatch (%s): caller held %.1f ms, answer after %.0f ms%s\n", round, held,
                ms_since(t0), answered ? "" : " (none)");
  }
  std::printf("  peak memory so far: %ld MB\n", peak_rss_mb());
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 21;
  const std::size_t mb = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 50;
  pvtest::TempHome home;
  run(count, mb);
  run(count, mb * 2);
  return 0;
}
