#include "tool_impls/write_places.hpp"

#include <climits>
#include <cstdlib>

#include <algorithm>

#include "platform/env.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

// The absolute path as it resolves: its longest existing part through realpath, the rest
// appended as written; lexically normal, empty for a path that is not absolute.
std::string resolved_form(std::string_view path) {
  std::string head = normal_absolute_path(path);
  if (head.empty()) return head;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr)
      return normal_absolute_path(std::string(buf) + tail);
    if (head == "/") return normal_absolute_path(tail.empty() ? "/" : tail);
    const auto slash = head.rfind('/');
    tail.insert(0, head.substr(slash));
    head.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

WritePlaces::WritePlaces(const std::string& home, std::string_view path_env)
    : home_(home), path_env_(path_env), locations_(protected_locations(home, path_env)) {
  if (const std::string named = normal_absolute_path(home); !named.empty()) {
    homes_.push_back(named);
    if (std::string real = resolved_form(named); real != named) homes_.push_back(std::move(real));
  }
  // Each location also where it really is (a dotfiles folder linked in as ~/.config, a PATH
  // folder named through a link), as the real path of what a tool opens tells it.
  const std::size_t named_count = locations_.size();
  for (std::size_t i = 0; i < named_count; ++i) {
    ProtectedLocation real = locations_[i];
    real.path = resolved_form(real.path);
    const bool known = std::any_of(locations_.begin(), locations_.end(), [&](const auto& l) {
      return l.path == real.path && l.folder == real.folder;
    });
    if (!real.path.empty() && !known) locations_.push_back(std::move(real));
  }
}

WritePlaces WritePlaces::now() {
  return WritePlaces(home_dir(), env_get("PATH").value_or(std::string()));
}

std::optional<WritePlace> WritePlaces::of(std::string_view path, PlaceUse use) const {
  const std::string p = normal_absolute_path(path);
  if (p.empty()) return std::nullopt;
  if (auto kind = protected_kind_of(p, locations_)) return WritePlace{kind};
  if (use != PlaceUse::Into) return std::nullopt;
  for (const std::string& h : homes_) {
    if (p == h || !is_below_or_same(p, h)) continue;
    // The first part below the home folder.
    if (p[h == "/" ? 1 : h.size() + 1] == '.') return WritePlace{};
  }
  return std::nullopt;
}

}  // namespace pv
