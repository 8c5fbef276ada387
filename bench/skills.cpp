// The skills list (the command skills_list, on the UI thread) over a skills folder of 1,010
// skills: 1,000 in cloned repositories two levels down, plus the built-in ones. Prints the first
// listing (manifests read) and the median of 10 later ones (manifests unchanged).

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "figures.hpp"
#include "skills/skill_commands.hpp"
#include "skills/skills.hpp"
#include "support/testkit.hpp"

namespace {

using pvbench::Clock;
using pvbench::ms_since;

}  // namespace

int main() {
  pvtest::TempHome home;
  pv::install_builtin_skills();
  const std::string root = pv::skills_dir();
  for (int repo = 0; repo < 10; ++repo) {
    for (int i = 0; i < 100; ++i) {
      const std::string dir =
          root + "/repo" + std::to_string(repo) + "/skills/s" + std::to_string(i);
      std::filesystem::create_directories(dir);
      pvtest::write_file(dir + "/SKILL.md",
                         "---\nname: 技能 " + std::to_string(i) +
                             "\ndescription: 做一件事的说明,写得长一点。\n---\n" +
                             std::string(20000, 'x'));
    }
  }
  auto t = Clock::now();
  std::size_t rows = pv::list_skills().size();
  const double first = ms_since(t);
  std::vector<double> later;
  for (int r = 0; r < 10; ++r) {
    t = Clock::now();
    rows += pv::json_dump(pv::Json(pv::list_skills())).size() > 0 ? 0 : 1;
    later.push_back(ms_since(t));
  }
  std::sort(later.begin(), later.end());
  std::printf(
      "skills_list over %zu skills: first %.1f ms, later (median of 10, reply made) %.1f ms\n",
      pv::list_skills().size(), first, later[later.size() / 2]);
  return rows == 0 ? 1 : 0;
}
