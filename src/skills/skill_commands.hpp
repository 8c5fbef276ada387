#pragma once
// The skill commands of the page (list, search, switch, remove, install from a Git
// repository) and the lookup behind the tool use_skill. Errors are texts for the user, or
// for the model in the case of find_skill.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "skills/skills.hpp"

namespace pv {

// One row of the skills dialog. Its JSON form has the keys in byte order.
struct SkillListItem {
  bool builtin = false;
  std::string description;
  bool enabled = false;
  std::string id;
  std::string label;  // the id when the skill has no label
};

void to_json(Json& j, const SkillListItem& item);

inline constexpr std::size_t SKILL_ID_MAX_LEN = 80;
inline constexpr std::chrono::seconds GIT_CLONE_TIMEOUT{90};
// Characters of the error output of a failed clone that reach the user.
inline constexpr std::size_t CLONE_ERROR_MAX_CHARS = 300;

// 1 to 80 bytes of ASCII letters, digits, '.', '_' and '-', without "..".
bool valid_skill_id(std::string_view id);

// The only accepted beginning of a repository address: the Git origin setting and "/"
// ("https://github.com/" by default).
std::string github_repo_prefix();

SkillListItem skill_list_row(const Skill& skill, const EnabledMap& map);
// `query` is already trimmed and lower-cased.
bool skill_matches_query(const SkillListItem& row, std::string_view query);
// The skills that came from the repository folder `name`: its own id or ids below it.
std::vector<Skill> skills_with_prefix(const std::vector<Skill>& skills, std::string_view name);
std::vector<std::string> skill_display_labels(const std::vector<Skill>& skills);

std::vector<SkillListItem> list_skills();
std::vector<SkillListItem> search_skills(std::string_view query);
Status set_skill_enabled(std::string_view id, bool on);
Status remove_skill(std::string_view id);

// Clones the repository into the skills folder and enables the skills found in it. Blocks
// for the whole clone, at most `limit`.
Result<std::string> install_skill_from_git(std::string_view address,
                                           std::chrono::nanoseconds limit = GIT_CLONE_TIMEOUT);

// The body of the first skill, in id order, whose id or label equals the trimmed name; at most
// SKILL_BODY_MAX_BYTES of it, with a note when it was cut.
Result<std::string> find_skill(std::string_view name);

}  // namespace pv
