// Session listing and search over a data folder of 2,000 stored conversations (40 messages
// each, Chinese and English text, a few tool calls; about 25 MB of session files).
// Prints the inputs, the core count and the median of 10 runs of each operation. Then the same
// with two sessions holding pictures (46 and 23 MB of data URLs), stored as a save writes them
// (pictures in files of their own) and in the older form with the pictures inline.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "store/session_json.hpp"
#include "store/session_store.hpp"
#include "support/testkit.hpp"

namespace {

using pvbench::median;

// 2,000 sessions of 40 messages give 80,000 stored messages.
constexpr int SESSIONS = 2000;
constexpr int MSGS_PER_SESSION = 40;
constexpr int RUNS = 10;
// Planted in about one session in ten, in one non-tool message.
constexpr const char* RARE_WORD = "Kubernetes";

const std::vector<std::string> ZH = {
    "帮我整理一下桌面上的文件",
    "这个脚本运行的时候报错了",
    "请把结果保存到文档文件夹",
    "我想看看最近一周的日志",
    "可以先列出所有的图片吗",
    "把表格里的数据按日期排序",
    "好的,我已经完成了这一步",
    "接下来需要确认一下路径",
    "文件太大了,我只读取了前面一部分",
    "这里有三个可能的原因",
    "网络请求超时了,稍后再试",
    "已经为你创建了新的文件夹",
    "我们先检查一下配置是否正确",
    "这段代码的作用是读取输入并输出统计结果",
    "请注意,删除操作会把文件移到回收站",
    "总结:共找到十二个匹配的文件",
};
const std::vector<std::string> EN = {
    "Please check the build output",
    "The function returns an error when the file is missing",
    "I found 12 matching files in the project folder",
    "Let me read the configuration first",
    "Here is a summary of the changes",
    "The test suite passed on the second attempt",
    "Could you rename these photos by date?",
    "The download finished in 3.2 seconds",
    "Error: permission denied while opening the log",
    "Next, I will update the README",
};

// Appends whole sentences until the target is reached, so the result can overshoot by one
// sentence. lang draws 0 to 2, so about one sentence in three is English and two in three are
// Chinese, and about one in nine is followed by a line break.
std::string sentence_run(std::mt19937& rng, std::size_t target_bytes) {
  std::string out;
  std::uniform_int_distribution<int> lang(0, 2);
  while (out.size() < target_bytes) {
    if (lang(rng) == 0) {
      out += EN[rng() % EN.size()];
      out += ". ";
    } else {
      out += ZH[rng() % ZH.size()];
      out += "。";
    }
    if (rng() % 9 == 0) out += "\n";
  }
  return out;
}

// Messages cycle in fours: user, assistant with a read_file call, a tool result carrying that
// call's id, then a plain assistant reply. call is only advanced on the tool message, so call_N is
// both requested and answered; 40 messages give 10 such pairs.
pv::Session make_session(std::mt19937& rng, int index, bool plant) {
  pv::Session s;
  s.id = "s" + std::to_string(1700000000000LL + index);
  s.title = ZH[rng() % ZH.size()].substr(0, 18);
  s.created = "2024-05-01 10:00";
  // -1 never equals a message index, so unplanted sessions get no rare word.
  const int plant_at = plant ? static_cast<int>(rng() % MSGS_PER_SESSION) : -1;
  int call = 0;
  for (int m = 0; m < MSGS_PER_SESSION; ++m) {
    pv::Msg msg;
    const int phase = m % 4;
    if (phase == 0) {
      msg.role = "user";
      msg.content = sentence_run(rng, 80);
    } else if (phase == 1) {
      msg.role = "assistant";
      msg.content = sentence_run(rng, 145);
      msg.tool_calls.push_back(
          {"call_" + std::to_string(call), "read_file",
           R"({"path":"~/Documents/report-)" + std::to_string(call) + R"(.txt"})"});
    } else if (phase == 2) {
      msg.role = "tool";
      msg.tool_call_id = "call_" + std::to_string(call++);
      msg.content = sentence_run(rng, 400);
    } else {
      msg.role = "assistant";
      msg.content = sentence_run(rng, 160);
    }
    if (m == plant_at) {
      // The planted word must sit in a non-tool message, so a tool message chosen for planting
      // becomes a user message.
      if (msg.role == "tool") msg.role = "user";
      msg.content.insert(msg.content.size() / 2, std::string(" ") + RARE_WORD + " ");
    }
    s.msgs.push_back(std::move(msg));
  }
  s.plan.push_back({"检查文件", "done"});
  s.plan.push_back({"整理结果", "in_progress"});
  return s;
}

// User plus system time of the whole process, which covers every thread a search might start.
double process_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Median wall time and median processor time (all threads) of RUNS calls, in ms. The
// processor time shows the work done when the machine is shared.
template <class Fn>
std::pair<double, double> median_ms(Fn fn, std::size_t& result_size) {
  std::vector<double> wall, cpu;
  for (int r = 0; r < RUNS; ++r) {
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    // result_size is overwritten on each run, so the caller sees the size from the last run.
    result_size = fn().size();
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(process_cpu_ms() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return {median(wall), median(cpu)};
}

}  // namespace

int main() {
  pvtest::TempHome home;
  // A fixed seed keeps the tree and the planted sessions the same on every run. One generator
  // feeds both the planting choices and the text, so reordering these calls changes both.
  std::mt19937 rng(20240501);
  std::uint64_t bytes = 0;
  int planted = 0;
  for (int i = 0; i < SESSIONS; ++i) {
    const bool plant = rng() % 10 == 0;
    planted += plant;
    pv::save_session(make_session(rng, i, plant));
  }
  const std::string dir = pv::sessions_dir();
  // Only the 2,000 main .json files are summed; these bytes are also the basis for every MB/s
  // figure, including the picture rounds.
  for (int i = 0; i < SESSIONS; ++i) {
    struct stat st {};
    if (::stat((dir + "/s" + std::to_string(1700000000000LL + i) + ".json").c_str(), &st) == 0)
      bytes += static_cast<std::uint64_t>(st.st_size);
  }

  std::printf("inputs: %d sessions x %d messages, %.1f MB of session files, rare word in %d\n",
              SESSIONS, MSGS_PER_SESSION, static_cast<double>(bytes) / 1e6, planted);
  std::printf("nproc: %u\n", std::thread::hardware_concurrency());

  double load[3] = {};
  if (::getloadavg(load, 3) > 0) std::printf("load average: %.2f\n", load[0]);

  std::size_t n = 0;
  const auto [list_ms, list_cpu] = median_ms([] { return pv::sessions_list(); }, n);
  std::printf("sessions_list: median %.2f ms wall, %.2f ms cpu (%zu entries)\n", list_ms, list_cpu,
              n);

  // n is read by reference after median_ms has filled it. Throughput is bytes / 1e6 / seconds; for
  // example, 25 MB in 50 ms is 500 MB/s.
  const auto report = [&](const char* what, std::pair<double, double> t) {
    std::printf("sessions_search (%s): median %.1f ms wall, %.1f ms cpu (%zu hits), %.0f MB/s\n",
                what, t.first, t.second, n, static_cast<double>(bytes) / 1e6 / (t.first / 1000));
  };
  report("no match", median_ms([] { return pv::sessions_search("zqxj没有这个词"); }, n));
  // The planted word in capitals with surrounding spaces, so the hit count also depends on how
  // sessions_search treats case and blanks.
  report("~10% match", median_ms([] { return pv::sessions_search("  KUBERNETES "); }, n));

  // k restarts each round, so both rounds use the same two ids and the inline round overwrites the
  // files saved in the first.
  for (const bool inline_form : {false, true}) {
    std::size_t k = 0;
    for (const std::size_t mb : {46, 23}) {
      pv::Session s = make_session(rng, SESSIONS + static_cast<int>(k++), false);
      // mb << 20 makes 46 MiB (48,234,496 characters) and 23 MiB of data URL.
      s.msgs.front().images = {"data:image/png;base64," + std::string(mb << 20, 'Q')};
      if (inline_form)
        pvtest::write_file(dir + "/" + s.id + ".json", pv::write_session(s));
      else
        pv::save_session(s);
    }
    const char* form = inline_form ? "pictures inline (older form)" : "pictures in their files";
    std::printf("with two picture sessions, %s:\n", form);
    // This first search after the picture sessions appear is timed on its own, before the warm
    // medians.
    const auto f0 = std::chrono::steady_clock::now();
    n = pv::sessions_search("zqxj没有这个词").size();
    std::printf(
        "first sessions_search (an older file's pictures move out): %.1f ms\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
    const auto [l_ms, l_cpu] = median_ms([] { return pv::sessions_list(); }, n);
    std::printf("sessions_list: median %.2f ms wall, %.2f ms cpu (%zu entries)\n", l_ms, l_cpu, n);
    report("no match", median_ms([] { return pv::sessions_search("zqxj没有这个词"); }, n));
    report("~10% match", median_ms([] { return pv::sessions_search("  KUBERNETES "); }, n));
  }
  return 0;
}
