// What judging where a file tool's write really lands costs: write_file of a small file in a
// folder of the home folder, with the places judged (ask mode) and without (bypass mode), and the
// places alone. Usage: bench_file_write [writes]  (default 2000). Prints medians of 5 runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/testkit.hpp"
#include "tool_impls/file_tools.hpp"
#include "tool_impls/write_places.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RUNS = 5;

double median_us_each(int count, const std::function<void(int)>& once) {
  for (int i = 0; i < count / 10 + 1; ++i) once(i);  // warm the code and the folder
  std::vector<double> us;
  for (int r = 0; r < RUNS; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) once(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count);
  }
  std::sort(us.begin(), us.end());
  return us[RUNS / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  pvtest::TempHome home;
  std::filesystem::create_directories(home.home() + "/Documents");
  std::printf("%d writes a run, microseconds each (median of %d runs)\n", count, RUNS);
  const pv::Json fixed = {{"path", "~/Documents/same.txt"}, {"content", "a line of text\n"}};
  for (const auto mode : {pv::PermissionMode::Ask, pv::PermissionMode::Bypass}) {
    const char* name = mode == pv::PermissionMode::Ask ? "ask (places judged)" : "bypass (not)";
    const double replace = median_us_each(count, [&](int) { (void)pv::write_file(fixed, mode); });
    const double fresh = median_us_each(count, [&](int i) {
      const std::string path = "~/Documents/new-" + std::to_string(i) + ".txt";
      (void)pv::write_file({{"path", path}, {"content", "a line of text\n"}}, mode);
    });
    std::printf("write_file %-20s replace %8.1f   new file %8.1f\n", name, replace, fresh);
  }
  const double places = median_us_each(count, [](int) { (void)pv::WritePlaces::now(); });
  std::printf("WritePlaces::now() alone            %8.1f\n", places);
  return 0;
}
