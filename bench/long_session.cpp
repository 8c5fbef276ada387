// A one-call task (a read_file call, then the answer) on a session with a big folded part against
// the same task on a new session, with the fake provider on loopback: the task's own time (its
// wall time less the model calls' round trips), the time from the task's start to its first model
// request, and the bytes the process wrote meanwhile (wchar of /proc/self/io: every file,
// the trace included). The folded part is 5 MB and 50 MB of earlier turns, stored in the current
// form; the older form with the folded turns inline in the session file is timed for its first
// task (which moves them out) and the one after. Medians of RUNS tasks each.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/agent_script.hpp"
#include "figures.hpp"
#include "store/session_json.hpp"
#include "store/session_store.hpp"

namespace {

using pvbench::Clock;
using pvbench::median;
using pvbench::ms;
constexpr int RUNS = 7;

std::uint64_t written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// A session whose earlier turns, `folded_bytes` of them, were folded, and whose running part is
// a summary and a few turns.
pv::Session folded_session(std::size_t folded_bytes) {
  pv::Session s{"s1", "长对话", "2025-01-01 10:00", {}, {}};
  std::size_t made = 0;
  for (int i = 0; made < folded_bytes; ++i) {
    pv::Msg m{
        i % 2 ? "assistant" : "user", std::to_string(i) + std::string(20000, 'x'), {}, "", {}};
    made += m.content.size();
    s.folded.push_back(std::move(m));
  }
  s.msgs.push_back(pv::Msg{"user", "[此前对话摘要]\n早先做了很多事", {}, "", {}});
  for (int i = 0; i < 8; ++i)
    s.msgs.push_back(pv::Msg{i % 2 ? "assistant" : "user", std::string(2000, 'y'), {}, "", {}});
  return s;
}

struct TaskFigures {
  double own_ms = 0;    // wall time less the model calls
  double start_ms = 0;  // task start to the first request
  double written_mb = 0;
  std::size_t running_bytes = 0;  // the session file after the task
};

TaskFigures one_task(pvtest::AgentHarness& h) {
  pvtest::write_file(h.home.home() + "/note.txt", "第一行\n第二行\n");
  h.script({pvtest::answer(h.style, "", {{"c", "read_file", R"({"path":"~/note.txt"})"}}),
            pvtest::answer(h.style, "读完了。")});
  double calls = 0;
  Clock::time_point first{};
  auto inner = h.options.model_call;
  h.options.model_call = [&, inner](const pv::AppConfig& c, const std::vector<pv::Msg>& m,
                                    const std::vector<pv::ToolDef>& t,
                                    const std::vector<pv::Json>& mt, const std::atomic<bool>& stop,
                                    const pv::StreamEventSink& on) {
    const auto t0 = Clock::now();
    if (first == Clock::time_point{}) first = t0;
    auto r = inner(c, m, t, mt, stop, on);
    calls += ms(Clock::now() - t0);
    return r;
  };
  const std::uint64_t w0 = written_bytes();
  const auto t0 = Clock::now();
  h.run("读一下 note.txt");
  const auto t1 = Clock::now();
  h.options.model_call = inner;
  TaskFigures f;
  f.own_ms = ms(t1 - t0) - calls;
  f.start_ms = ms(first - t0);
  f.written_mb = static_cast<double>(written_bytes() - w0) / 1e6;
  f.running_bytes = pvtest::read_file(h.home.data() + "/sessions/s1.json").size();
  return f;
}

void report(const char* name, const std::vector<TaskFigures>& runs) {
  std::vector<double> own, start, written;
  for (const auto& f : runs) {
    own.push_back(f.own_ms);
    start.push_back(f.start_ms);
    written.push_back(f.written_mb);
  }
  std::printf(
      "%-34s task's own time %8.2f ms, start to request %7.2f ms, written %8.3f MB, session file "
      "%.3f MB\n",
      name, median(own), median(start), median(written),
      static_cast<double>(runs.back().running_bytes) / 1e6);
}

void measure(const char* name, std::size_t folded_bytes, bool older_form) {
  std::vector<TaskFigures> first, later;
  for (int r = 0; r < RUNS; ++r) {
    pvtest::AgentHarness h(pvtest::ApiStyle::OpenAi);
    if (folded_bytes > 0) {
      const pv::Session s = folded_session(folded_bytes);
      if (older_form)
        pvtest::write_file(pv::sessions_dir() + "/s1.json", pv::write_session(s));
      else
        pv::save_session(s);
    }
    first.push_back(one_task(h));
    later.push_back(one_task(h));
  }
  const std::string a = std::string(name) + ", first task";
  const std::string b = std::string(name) + ", next task";
  report(a.c_str(), first);
  report(b.c_str(), later);
}

}  // namespace

int main() {
  std::printf("bench_long_session: one read_file call and the answer, fake provider on loopback\n");
  std::printf("nproc: %u, runs: %d (medians)\n", std::thread::hardware_concurrency(), RUNS);
  measure("new session", 0, false);
  measure("5 MB folded", 5'000'000, false);
  measure("50 MB folded", 50'000'000, false);
  measure("50 MB folded inline (older form)", 50'000'000, true);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(u.ru_maxrss) / 1024.0);
  return 0;
}
