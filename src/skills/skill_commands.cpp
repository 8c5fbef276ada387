#include "skills/skill_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/truncate.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/helper_programs.hpp"
#include "platform/process.hpp"
#include "platform/settings.hpp"
#include "skills/skill_texts.hpp"

namespace pv {
namespace {

namespace text = skill_text;

constexpr std::string_view REFUSED_ADDRESS_CHARS = " \"$&';`\n|";

bool id_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string lossy(std::string_view s) {
  return utf8_valid(s) ? std::string(s) : utf8_lossy(s);
}

// A new hidden folder in the skills folder for one clone; the scan skips names with '.'.
Result<std::string> make_clone_folder(const std::string& root, const std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = root + "/.clone-" + name + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1));
    if (::mkdir(path.c_str(), PRIVATE_DIR_MODE) == 0) return path;
    if (errno != EEXIST) return fail(last_error_text());
  }
  return fail(error_text(EEXIST));
}

std::string exists_text(std::string_view name) {
  return std::string(text::EXISTS_BEFORE) + std::string(name) + std::string(text::EXISTS_AFTER);
}

std::string repo_folder_name(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  while (address.size() >= 4 && address.substr(address.size() - 4) == ".git")
    address.remove_suffix(4);
  const std::size_t slash = address.rfind('/');
  return std::string(slash == std::string_view::npos ? address : address.substr(slash + 1));
}

std::string lower_trimmed(std::string_view s) {
  const std::string valid = lossy(s);
  return to_lower(trim(valid));
}

}  // namespace

void to_json(Json& j, const SkillListItem& item) {
  j = Json::object();
  j["builtin"] = item.builtin;
  j["description"] = item.description;
  j["enabled"] = item.enabled;
  j["id"] = item.id;
  j["label"] = item.label;
}

bool valid_skill_id(std::string_view id) {
  if (id.empty() || id.size() > SKILL_ID_MAX_LEN) return false;
  for (const char c : id)
    if (!id_char_ok(c)) return false;
  return id.find("..") == std::string_view::npos;
}

std::string github_repo_prefix() {
  return setting_origin(Setting::OriginGit) + "/";
}

SkillListItem skill_list_row(const Skill& skill, const EnabledMap& map) {
  return SkillListItem{skill.builtin, skill.description, skill_enabled(map, skill.id), skill.id,
                       skill.label.empty() ? skill.id : skill.label};
}

bool skill_matches_query(const SkillListItem& row, std::string_view query) {
  for (const std::string* field : {&row.label, &row.description, &row.id})
    if (to_lower(*field).find(query) != std::string::npos) return true;
  return false;
}

std::vector<Skill> skills_with_prefix(const std::vector<Skill>& skills, std::string_view name) {
  const std::string below = std::string(name) + "__";
  std::vector<Skill> out;
  for (const Skill& s : skills)
    if (s.id == name || s.id.compare(0, below.size(), below) == 0) out.push_back(s);
  return out;
}

std::vector<std::string> skill_display_labels(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  out.reserve(skills.size());
  for (const Skill& s : skills)
    out.push_back(s.label.empty() ? std::string(text::UNNAMED) : s.label);
  return out;
}

std::vector<SkillListItem> list_skills() {
  install_builtin_skills();
  const EnabledMap map = load_enabled_skills();
  std::vector<SkillListItem> rows;
  for (const Skill& s : scan_skills()) rows.push_back(skill_list_row(s, map));
  return rows;
}

std::vector<SkillListItem> search_skills(std::string_view query) {
  const std::string q = lower_trimmed(query);
  std::vector<SkillListItem> rows = list_skills();
  if (q.empty()) return rows;
  std::vector<SkillListItem> out;
  for (auto& row : rows)
    if (skill_matches_query(row, q)) out.push_back(std::move(row));
  return out;
}

Status set_skill_enabled(std::string_view id, bool on) {
  if (!valid_skill_id(id)) return fail(std::string(text::INVALID_ID));
  return update_enabled_skills([&](EnabledMap& map) { map[std::string(id)] = on; });
}

Status remove_skill(std::string_view id) {
  if (!valid_skill_id(id)) return fail(std::string(text::INVALID_ID));
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '_' && i + 1 < id.size() && id[i + 1] == '_') {
      parts.emplace_back();
      ++i;
    } else {
      parts.back() += id[i];
    }
  }
  const std::string root = skills_dir();
  const auto canon_root = canonical_path(root);
  if (!canon_root) return fail(canon_root.error());
  const std::string key(id);
  // The folder is what the user removes; a flag that cannot be dropped stays like the flag of
  // any id without a folder.
  const auto drop_flag = [&] {
    (void)update_enabled_skills([&](EnabledMap& map) { map.erase(key); });
  };
  // "." or an empty part would name the folder above; the rule of ids keeps ".." out.
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") return fail(std::string(text::OUTSIDE_FOLDER));
  }

  // The path is walked one folder at a time and never through a link, so what is deleted is
  // exactly the folder that the scan lists under this id, also when a link is swapped in.
  UniqueFd dir(::open(canon_root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(last_error_text());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    struct stat st {};
    if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        drop_flag();
        return {};
      }
      return fail(last_error_text());
    }
    if (S_ISLNK(st.st_mode)) return fail(std::string(text::OUTSIDE_FOLDER));
    if (!S_ISDIR(st.st_mode)) {
      if (i + 1 < parts.size()) {
        drop_flag();  // a file on the way: no such folder
        return {};
      }
      return fail(error_text(ENOTDIR));
    }
    if (i + 1 == parts.size()) break;
    UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP) return fail(std::string(text::OUTSIDE_FOLDER));
      return fail(last_error_text());
    }
    dir = std::move(next);
  }
  if (auto st_rm = remove_tree_at(dir.get(), parts.back()); !st_rm) return st_rm;
  drop_flag();
  return {};
}

Result<std::string> install_skill_from_git(std::string_view raw_address,
                                           std::chrono::nanoseconds limit) {
  const std::string address(trim(lossy(raw_address)));
  const std::string prefix = github_repo_prefix();
  if (address.compare(0, prefix.size(), prefix) != 0)
    return fail(std::string(text::ONLY_PREFIX_BEFORE) + prefix +
                std::string(text::ONLY_PREFIX_AFTER));
  if (address.find_first_of(REFUSED_ADDRESS_CHARS) != std::string::npos)
    return fail(std::string(text::BAD_CHARACTER));
  const std::string name = repo_folder_name(address);
  if (!valid_skill_id(name)) return fail(std::string(text::NO_REPO_NAME));

  const std::string root = skills_dir();
  const std::string dest = root + "/" + name;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) return fail(exists_text(name));

  // The clone lands in a hidden folder and moves into place only when complete, so a scan
  // never sees half a clone and a failure deletes nothing that this call did not create.
  const auto staging = make_clone_folder(root, name);
  if (!staging) return fail(std::string(text::CLONE_FAILED) + staging.error());

  Result<std::string> git = system_program("git");
  if (!git) {
    (void)remove_tree(*staging);
    return fail(std::string(text::GIT_UNAVAILABLE) + git.error());
  }
  ProcessCommand cmd;
  cmd.program = *git;
  cmd.args = {"clone", "--depth", "1", address, *staging};
  // A private or missing repository must fail at once, not wait for a user name.
  cmd.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  const auto outcome = run_with_timeout(cmd, limit);
  if (!outcome) {
    (void)remove_tree(*staging);
    return fail(std::string(text::GIT_UNAVAILABLE) + outcome.error());
  }
  if (!outcome->exit_code || *outcome->exit_code != 0) {
    (void)remove_tree(*staging);
    return fail(std::string(text::CLONE_FAILED) +
                truncate_middle(trim(outcome->stderr_text), CLONE_ERROR_MAX_CHARS));
  }
  if (rename_noreplace(*staging, dest) != 0) {
    const int err = errno;
    (void)remove_tree(*staging);
    if (err == EEXIST || err == ENOTEMPTY) return fail(exists_text(name));
    return fail(std::string(text::CLONE_FAILED) + error_text(err));
  }

  const std::vector<Skill> found = skills_with_prefix(scan_skills(), name);
  if (found.empty()) {
    (void)remove_tree(dest);
    return fail(std::string(text::NO_MANIFEST));
  }
  // Skills that cannot be switched on are not installed: the clone goes, so a retry starts clean.
  if (Status on = update_enabled_skills([&](EnabledMap& map) {
        for (const Skill& s : found) map[s.id] = true;
      });
      !on) {
    (void)remove_tree(dest);
    return std::move(on).take_error();
  }
  std::string labels;
  for (const std::string& label : skill_display_labels(found)) {
    if (!labels.empty()) labels += text::LABEL_SEPARATOR;
    labels += label;
  }
  return std::string(text::INSTALLED_BEFORE) + std::to_string(found.size()) +
         std::string(text::INSTALLED_MIDDLE) + labels;
}

Result<std::string> find_skill(std::string_view raw_name) {
  const std::string name = lossy(raw_name);
  const std::string_view q = trim(name);
  for (const Skill& s : scan_skills()) {
    if (s.id != q && s.label != q) continue;
    // A manifest gone since the scan is no skill any more: the next match answers.
    if (auto body = read_skill_body(s)) return std::move(*body);
  }
  return fail(std::string(text::NOT_FOUND_BEFORE) + name + std::string(text::NOT_FOUND_AFTER));
}

}  // namespace pv
