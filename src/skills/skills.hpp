#pragma once
// Skills: instruction packs stored as SKILL.md files in folders below the skills folder of the
// data folder. This header owns the folder, the reader of SKILL.md, the scan that turns the
// folder tree into Skill records, the one-time installation of the built-in skills, the
// enabled flags in enabled.json and the list of enabled skills for the system prompt.
//
// Nothing here reports an error: unreadable files count as absent, failed writes are ignored.
// Nothing is cached; every call looks at the disk again.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pv {

struct Skill {
  std::string id;
  std::string label;
  std::string description;
  bool builtin = false;
  std::string body;
};

// What a SKILL.md says about its skill.
struct SkillManifest {
  std::string label;
  std::string description;
  bool builtin = false;
  std::string body;
};

// Skill id to any JSON value; only the boolean true means enabled. Keys in byte order.
using EnabledMap = Json::object_t;

// The deepest folder level (the skills folder is level 0) in which SKILL.md is looked for.
inline constexpr int SKILL_SCAN_MAX_DEPTH = 4;

// data_dir() + "/skills", created on every call (a failure is left to later file operations).
std::string skills_dir();

// Nothing when the text is not a skill manifest (not UTF-8, no frontmatter).
std::optional<SkillManifest> parse_skill_md(std::string_view text);

// Appends every skill at or below `dir` (at level `depth`) to `out`. Links are never
// followed, folders whose names begin with '.' are skipped, and a skill folder's
// sub-folders are not searched.
void scan_skill_dir(const std::string& root, const std::string& dir, std::vector<Skill>& out,
                    int depth);

// Every skill below the skills folder, sorted by id (stable, byte order).
std::vector<Skill> scan_skills();

EnabledMap load_enabled_skills();
void save_enabled_skills(const EnabledMap& map);

// Loads the map, lets `change` edit it and saves it, under one process-wide lock, so that
// changes from different threads never lose each other.
void update_enabled_skills(const std::function<void(EnabledMap&)>& change);

bool skill_enabled(const EnabledMap& map, const std::string& id);

// Writes the nine built-in skills, the marker and (when absent) enabled.json, unless the
// marker .builtins_v1 is already there.
void install_builtin_skills();

// "- label(id): description" for an enabled skill, nothing for a disabled one.
std::optional<std::string> skill_prompt_line(const Skill& skill, const EnabledMap& map);

// The lines of the enabled skills in id order, joined by "\n"; empty when none is enabled.
std::string enabled_skills_prompt();

}  // namespace pv
