// Content and name search over the generated search tree against ripgrep with the same limits.
// Usage: bench_search [tree folder]  (default /tmp/pivora-bench-tree; built by the shared
// generator when missing, reused when its stamp matches). Prints medians of 5 warm runs.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tool_impls/search_tools.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Five timed runs make the median the third of the sorted times (index 5 / 2 = 2).
constexpr int RUNS = 5;

// Runs the job once untimed, then RUNS timed runs, sorts the times and returns the middle one, so
// a single slow outlier on either side does not move the result.
double median_ms(const std::function<void()>& once) {
  once();  // warm the page cache and the code
  std::vector<double> ms;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[RUNS / 2];
}

// Wraps the text in single quotes for the shell; each embedded quote becomes '\'' (close the
// quote, add an escaped quote, reopen), so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  (void)rc;  // ripgrep exits 1 when nothing matches
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/tmp/pivora-bench-tree";
  const std::string generator =
      std::string(PIVORA_SOURCE_DIR) + "/../shared/bench/gen_search_tree.py";
  std::printf("tree: %s (generator %s)\n", root.c_str(), generator.c_str());
  std::fflush(stdout);
  // A nonzero status from the generator, or from a missing python3, ends the run with 1 before
  // anything is timed.
  if (std::system(("python3 " + quoted(generator) + " --root " + quoted(root)).c_str()) != 0) {
    std::fprintf(stderr, "could not build the tree\n");
    return 1;
  }
  std::printf("nproc: %ld, runs: %d warm (median)\n", sysconf(_SC_NPROCESSORS_ONLN), RUNS);

  std::string text_answer, name_answer;
  // If the tool returns no answer, the printed answer reads "failed", so a broken search still
  // shows up next to its time.
  const double text_ms = median_ms([&] {
    text_answer = pv::search_text({{"query", "NOHITQUERY"}, {"dir", root}}).value_or("failed");
  });
  const double name_ms = median_ms([&] {
    name_answer = pv::find_files({{"query", "NOHITNAME"}, {"dir", root}}).value_or("failed");
  });
  // Without rg on the PATH, only this program's own two timings are printed.
  const bool have_rg = std::system("command -v rg > /dev/null 2>&1") == 0;
  double rg_text_ms = 0, rg_name_ms = 0;
  if (have_rg) {
    rg_text_ms = median_ms([&] {
      // The rg flags set one thread, case-insensitive matching, depth 6 and a 2 MB file cap;
      // output is discarded so that printing costs nothing.
      shell("rg -j1 -i --max-depth 6 --max-filesize 2M NOHITQUERY " + quoted(root) +
            " > /dev/null");
    });
    // The name search is a file listing piped into a second case-insensitive rg, and the whole
    // pipeline is timed.
    rg_name_ms = median_ms(
        [&] { shell("rg -j1 --files " + quoted(root) + " | rg -i NOHITNAME > /dev/null"); });
  }

  std::printf("search_text NOHITQUERY: %.1f ms  (%s)\n", text_ms, text_answer.c_str());
  std::printf("find_files  NOHITNAME:  %.1f ms  (%s)\n", name_ms, name_answer.c_str());
  if (have_rg) {
    std::printf("rg -j1 -i --max-depth 6 --max-filesize 2M NOHITQUERY: %.1f ms\n", rg_text_ms);
    std::printf("rg -j1 --files | rg -i NOHITNAME: %.1f ms\n", rg_name_ms);
    // Each ratio is this program's median divided by rg's median; a value under 1 means faster
    // than rg.
    std::printf("ratio search_text / rg: %.2f (goal <= 2)\n", text_ms / rg_text_ms);
    std::printf("ratio find_files / rg --files: %.2f (goal <= 1.5)\n", name_ms / rg_name_ms);
  } else {
    std::printf("rg not found: no ratios\n");
  }
  return 0;
}
