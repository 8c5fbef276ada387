// A 40-step agent task against the loopback fake provider: every step one read_file call of a
// small file, so the session grows past 80 messages. Prints the task's own time per step (the
// time between one model call's end and the next one's start, the last step up to the end of
// the task), the model calls' round trips apart, and the peak memory.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent/prompt.hpp"
#include "agent/run_task.hpp"
#include "fakes/agent_script.hpp"
#include "figures.hpp"
#include "providers/stream_chat.hpp"
#include "store/session_store.hpp"
#include "store/trace.hpp"
#include "tools/tool_executor.hpp"

namespace {

using pvbench::Clock;
using pvbench::median;
using pvbench::ms;

struct RunFigures {
  std::vector<double> step_ms;
  std::vector<double> call_ms;
  std::size_t messages = 0;
};

RunFigures one_run(pvtest::ApiStyle style) {
  pvtest::AgentHarness h(style);
  pvtest::write_file(h.home.home() + "/note.txt", "第一行\n第二行\n第三行\n");
  h.script({pvtest::answer(style, "", {{"", "read_file", R"({"path":"~/note.txt"})"}})});

  std::vector<Clock::time_point> starts, ends;
  auto inner = h.options.model_call;
  h.options.model_call = [&, inner](const pv::AppConfig& c, const std::vector<pv::Msg>& m,
                                    const std::vector<pv::ToolDef>& t,
                                    const std::vector<pv::Json>& mt, const std::atomic<bool>& stop,
                                    const pv::StreamEventSink& on) {
    starts.push_back(Clock::now());
    auto r = inner(c, m, t, mt, stop, on);
    ends.push_back(Clock::now());
    return r;
  };
  h.run("把 note.txt 读四十遍");
  const auto finished = Clock::now();

  RunFigures f;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    f.call_ms.push_back(ms(ends[i] - starts[i]));
    const auto next = i + 1 < starts.size() ? starts[i + 1] : finished;
    f.step_ms.push_back(ms(next - ends[i]));
  }
  if (auto s = h.session()) f.messages = s->msgs.size();
  return f;
}

// The fixed costs of one step, each timed alone on a session of 81 messages.
void parts_of_a_step() {
  pvtest::TempHome home;
  pvtest::write_file(home.home() + "/note.txt", "第一行\n第二行\n第三行\n");
  pv::Session s{"s1", "t", "", {}, {}};
  for (int i = 0; i < 81; ++i)
    s.msgs.push_back(pv::Msg{i % 2 ? "assistant" : "user", std::string(300, 'x'), {}, "", {}});
  const pv::AppConfig config{"openai", "k", "gpt-4o", "", "OpenAI"};
  auto time_of = [](auto&& fn) {
    std::vector<double> v;
    for (int i = 0; i < 41; ++i) {
      const auto t0 = Clock::now();
      fn();
      v.push_back(ms(Clock::now() - t0));
    }
    return median(v);
  };
  std::int32_t executed = 0;
  std::printf(
      "parts of one step (medians of 41): build_request_messages %.3f ms, save_session %.3f ms, "
      "trace_event %.3f ms, execute_tool(read_file) %.3f ms\n",
      time_of([&] { (void)pv::build_request_messages(config, s, pv::PermissionMode::Auto); }),
      time_of([&] { pv::save_session(s); }), time_of([&] {
        pv::trace_event("bench", pv::Json{{"n", 1}});
      }),
      time_of([&] {
        (void)pv::execute_tool("read_file", pv::Json{{"path", "~/note.txt"}}, executed);
      }));
}

}  // namespace

int main() {
  constexpr int RUNS = 7;
  std::printf(
      "bench_agent: 40-step task, one read_file call per step, fake provider on loopback\n");
  std::printf("nproc: %u, runs per style: %d\n", std::thread::hardware_concurrency(), RUNS);
  for (auto style : {pvtest::ApiStyle::OpenAi, pvtest::ApiStyle::Anthropic}) {
    std::vector<double> steps, calls;
    std::vector<double> run_medians;
    std::size_t messages = 0;
    for (int r = 0; r < RUNS; ++r) {
      RunFigures f = one_run(style);
      run_medians.push_back(median(f.step_ms));
      steps.insert(steps.end(), f.step_ms.begin(), f.step_ms.end());
      calls.insert(calls.end(), f.call_ms.begin(), f.call_ms.end());
      messages = f.messages;
    }
    std::sort(steps.begin(), steps.end());
    std::printf("%-9s steps measured %zu, session messages at the end %zu\n",
                pvtest::style_name(style), steps.size(), messages);
    std::printf(
        "          task time per step: median %.3f ms (median of run medians %.3f ms), p90 %.3f "
        "ms, max %.3f ms\n",
        median(steps), median(run_medians), steps[steps.size() * 9 / 10], steps.back());
    std::printf("          model call round trip (subtracted): median %.3f ms\n", median(calls));
  }
  parts_of_a_step();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(u.ru_maxrss) / 1024.0);
  return 0;
}
