// How the permission gate judges ordinary shell commands: every line of a corpus of one-line
// commands (bench/data/shell_commands.txt unless a file is named) decided in all five modes,
// in a temporary home that holds the data folder, with no working folder given (the home
// folder). Prints the share asked in ask mode, refused in plan mode, asked in auto mode and
// refused in bypass mode, and the time of all decisions. Usage:
//   bench_shell_corpus [-v] [FILE]    (-v: one line per command with its five decisions)

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "store/permission_mode.hpp"
#include "support/testkit.hpp"
#include "tools/permission_gate.hpp"

namespace {

using Kind = pv::PermissionDecision::Kind;

std::vector<std::string> read_corpus(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

char letter(Kind k) {
  switch (k) {
    case Kind::Allow: return '-';
    case Kind::Ask: return 'Q';
    case Kind::Deny: return 'N';
  }
  return '?';
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::string file = std::string(PIVORA_SOURCE_DIR) + "/bench/data/shell_commands.txt";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-v")
      verbose = true;
    else
      file = a;
  }
  const auto corpus = read_corpus(file);
  if (corpus.empty()) {
    std::fprintf(stderr, "no commands in %s\n", file.c_str());
    return 1;
  }
  pvtest::TempDir root;
  pvtest::ScopedEnv env;
  const std::string home = root / "home";
  std::filesystem::create_directories(home + "/.pivora");
  pvtest::write_file(home + "/.pivora/memory.md", "m\n");
  env.set("HOME", home).unset("USERPROFILE").unset("PIVORA_HOME");
  std::printf("nproc: %ld, corpus: %s, %zu commands\n", sysconf(_SC_NPROCESSORS_ONLN), file.c_str(),
              corpus.size());

  const auto modes = pv::ALL_PERMISSION_MODES;
  std::vector<std::array<Kind, modes.size()>> decided(corpus.size());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t c = 0; c < corpus.size(); ++c)
    for (std::size_t m = 0; m < modes.size(); ++m)
      decided[c][m] =
          pv::decide_permission(modes[m], "run_shell", pv::Json{{"command", corpus[c]}}).kind;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  if (verbose)
    for (std::size_t c = 0; c < corpus.size(); ++c) {
      std::string marks;
      for (const Kind k : decided[c]) marks += letter(k);
      std::printf("%s  %s\n", marks.c_str(), corpus[c].c_str());
    }
  auto share = [&](std::size_t m, Kind k) {
    const auto n =
        std::count_if(decided.begin(), decided.end(), [&](const auto& row) { return row[m] == k; });
    std::printf("  %-12s %-7s %4ld of %zu  %5.1f %%\n",
                std::string(pv::permission_mode_id(modes[m])).c_str(),
                k == Kind::Ask ? "asked" : "refused", static_cast<long>(n), corpus.size(),
                100.0 * static_cast<double>(n) / static_cast<double>(corpus.size()));
  };
  std::printf("decisions (marks with -v, in mode order: - allowed, Q asked, N refused):\n");
  for (std::size_t m = 0; m < modes.size(); ++m) {
    share(m, Kind::Ask);
    share(m, Kind::Deny);
  }
  std::printf("all %zu decisions: %.1f ms (%.1f us each)\n", corpus.size() * modes.size(), ms,
              1000.0 * ms / static_cast<double>(corpus.size() * modes.size()));
  return 0;
}
