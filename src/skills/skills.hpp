#pragma once
// Skills: instruction packs stored as SKILL.md files in folders below the skills folder of the
// data folder. This header owns the folder, the reader of SKILL.md, the scan that turns the
// folder tree into Skill records, the one-time installation of the built-in skills, the
// enabled flags in enabled.json and the list of enabled skills for the system prompt.
//
// Readers report no error: unreadable files count as absent. Changes of the enabled flags
// report a failed write, and refuse to replace an enabled.json that cannot be read.
// Every call looks at the folder tree again; what a SKILL.md says is kept per file and read
// again only when the file changes (another file, size or time), since the system prompt
// lists the skills at every model step and a manifest may be of any size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pv {

struct Skill {
  std::string id;
  std::string label;
  std::string description;
  bool builtin = false;
  std::string manifest;       // the path of its SKILL.md
  std::uint64_t body_at = 0;  // where the body begins in it, before its leading line breaks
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

// A SKILL.md is read this far to find its frontmatter; one that does not close within it is no
// skill. use_skill gives at most the first SKILL_BODY_MAX_BYTES of a body.
inline constexpr std::size_t SKILL_MANIFEST_HEAD_MAX_BYTES = 1024 * 1024;
inline constexpr std::size_t SKILL_BODY_MAX_BYTES = 128 * 1024;

// The deepest folder level (the skills folder is level 0) in which SKILL.md is looked for.
inline constexpr int SKILL_SCAN_MAX_DEPTH = 4;

// data_dir() + "/skills", created (mode 0700) on every call (a failure is left to later file
// operations).
std::string skills_dir();

// Sets the skills folder and each skill's folder in it 0700 where they are this user's (folders
// made before they were made so are open to others). Links are not followed. For start-up.
void secure_skills_dir();

// Nothing when the text is not a skill manifest (not UTF-8, no frontmatter).
std::optional<SkillManifest> parse_skill_md(std::string_view text);

// Appends every skill at or below `dir` (at level `depth`) to `out`. Links are never
// followed, folders whose names begin with '.' are skipped, and a skill folder's
// sub-folders are not searched.
void scan_skill_dir(const std::string& root, const std::string& dir, std::vector<Skill>& out,
                    int depth);

// Every skill below the skills folder, sorted by id (stable, byte order).
std::vector<Skill> scan_skills();

// The body of a skill's SKILL.md: at most SKILL_BODY_MAX_BYTES of it, cut between two
// characters and then followed by a note that says so. Fails when the file cannot be read.
Result<std::string> read_skill_body(const Skill& skill);

// The map of enabled.json: empty when the file is missing; an error naming the file and why
// when it is there but cannot be read or is no JSON object.
Result<EnabledMap> read_enabled_skills();
// The same, with a file that cannot be read taken as no flags (for those who only look).
EnabledMap load_enabled_skills();
Status save_enabled_skills(const EnabledMap& map);

// Loads the map, lets `change` edit it and saves it, under one process-wide lock, so that
// changes from different threads never lose each other. A file that cannot be read is left as
// it is and the change refused; a failed write is the error.
Status update_enabled_skills(const std::function<void(EnabledMap&)>& change);

bool skill_enabled(const EnabledMap& map, const std::string& id);

// Writes the built-in skills, the marker and (when absent) enabled.json, unless the
// marker .builtins_v1 is already there.
void install_builtin_skills();

// Every model request carries the list of enabled skills, and any repository may hold a skill:
// a description is cut at this many characters (followed by "…") there, and the whole list
// holds at most this many bytes (use_skill still gives a skill's whole text).
inline constexpr std::size_t SKILL_PROMPT_DESCRIPTION_MAX_CHARS = 1024;
inline constexpr std::size_t SKILL_PROMPT_MAX_BYTES = 16 * 1024;

// "- label(id): description" for an enabled skill (the description cut at
// SKILL_PROMPT_DESCRIPTION_MAX_CHARS), nothing for a disabled one.
std::optional<std::string> skill_prompt_line(const Skill& skill, const EnabledMap& map);

// The lines of the enabled skills in id order, joined by "\n"; empty when none is enabled.
// At most SKILL_PROMPT_MAX_BYTES: the skills whose lines do not fit are named by id alone in
// one last line.
std::string enabled_skills_prompt();

}  // namespace pv
