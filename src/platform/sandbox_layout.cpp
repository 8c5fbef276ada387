#include "platform/sandbox_layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "base/unicode.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/scan_cache.hpp"

namespace pv {

std::string real_path(const std::string& path) {
  Result<std::string> real = canonical_path(path);
  return real ? std::move(*real) : std::string();
}

std::string link_target(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

bool is_dir(const std::string& path, bool follow) {
  if (follow) return is_dir(path);
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

namespace {

// Links followed from one protected location to the next, and config files included from one.
constexpr int MAX_LINK_HOPS = 8;
constexpr int MAX_INCLUDE_DEPTH = 4;
// A git file or config larger than this is not one git wrote.
constexpr off_t MAX_GIT_FILE_BYTES = 1 << 20;

std::string join(const std::string& dir, std::string_view name) {
  return (dir == "/" ? std::string() : dir) + "/" + std::string(name);
}

// The file's bytes (following links, never blocking on a FIFO, at most MAX_GIT_FILE_BYTES);
// 0, or the errno (EFBIG past the cap).
int read_small_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  out.clear();
  char buf[8192];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno == EAGAIN ? EINVAL : errno;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > static_cast<std::size_t>(MAX_GIT_FILE_BYTES)) {
      err = EFBIG;
      break;
    }
    if (static_cast<std::size_t>(n) < sizeof buf) break;  // a regular file's end
  }
  ::close(fd);
  return err;
}

// A value of git's config syntax: quotes removed, escapes taken, a comment outside quotes ends it.
std::string config_value(std::string_view raw) {
  std::string out;
  std::size_t kept = 0;  // length up to the last character that is not trailing blank
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (!quoted && (c == ' ' || c == '\t') && out.empty()) continue;
    out += c;
    if (quoted || (c != ' ' && c != '\t' && c != '\r')) kept = out.size();
  }
  out.resize(kept);
  return out;
}

// The hooks folders and included files a git config names.
struct GitConfigRefs {
  std::vector<std::string> hooks;
  std::vector<std::string> includes;
};

void parse_git_config(std::string_view text, GitConfigRefs& refs) {
  std::string section;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() == '[') {
      const std::size_t close = line.find(']');
      const std::string_view head = line.substr(1, close == std::string_view::npos ? 0 : close - 1);
      section = ascii_lower(head.substr(0, head.find_first_of(" \t\".")));
      line = close == std::string_view::npos ? std::string_view() : line.substr(close + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '\r'))
      key.remove_suffix(1);
    const std::string name = ascii_lower(key);
    const std::string value =
        eq == std::string_view::npos ? std::string() : config_value(line.substr(eq + 1));
    if (value.empty()) continue;
    if (section == "core" && name == "hookspath") refs.hooks.push_back(value);
    if ((section == "include" || section == "includeif") && name == "path")
      refs.includes.push_back(value);
  }
}

bool is_below(std::string_view path, std::string_view base) {
  return path != base && is_below_or_same(path, base);
}

std::size_t depth_of(const std::string& p) {
  return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/'));
}

class Layout {
 public:
  explicit Layout(const LayoutInput& in) : in_(in) {
    home_ = in.home.empty() ? std::string() : real_path(in.home);
    for (const std::string& r : in.writable) {
      const std::string real = real_path(r);
      if (real.empty() || !is_dir(real)) continue;
      // The home folder itself is never writable, wherever it lies.
      if (!home_.empty() && real == home_) continue;
      if (std::find(roots_.begin(), roots_.end(), real) == roots_.end()) roots_.push_back(real);
    }
    scan_order_ = roots_;
    // A home folder that a scratch folder holds is read-only there as a whole; only a working
    // folder below it is writable again.
    if (!home_.empty())
      for (const std::string& r : roots_)
        if (is_below(home_, r)) carved_.insert(home_);
  }

  LayoutPlan plan() {
    for (const ProtectedLocation& l : in_.locations) protect(l.path);
    read_global_git_config();
    MutexLock lock(cache_.mutex());
    cache_.refresh();
    for (const std::string& root : scan_order_) scan_root(root);
    return assemble();
  }

 private:
  bool is_root(const std::string& p) const {
    return std::find(roots_.begin(), roots_.end(), p) != roots_.end();
  }

  // The deepest root that holds `p`; empty: none.
  std::string root_of(const std::string& p) const {
    std::string best;
    for (const std::string& r : roots_)
      if (is_below_or_same(p, r) && r.size() > best.size()) best = r;
    return best;
  }

  bool in_root(const std::string& p) const { return !root_of(p).empty(); }

  // Whether a command could change `p` itself: it lies in a root, and nothing read-only lies
  // between that root and it (other than `p`, when `self` is false).
  // Walks up from `p` rather than through every read-only location: it runs for each folder of
  // a scan.
  bool writable_at(const std::string& p, bool self = true) const {
    const std::string root = root_of(p);
    if (root.empty()) return false;
    for (std::string up = self ? p : parent_of(p); is_below(up, root); up = parent_of(up))
      if (read_only_.count(up) != 0 || carved_.count(up) != 0) return false;
    return true;
  }

  // Keeps the location read-only (and, when missing, unmade) wherever it lies in a root.
  void protect(const std::string& path, int hops = 0) {
    if (path.empty() || path[0] != '/' || hops > MAX_LINK_HOPS) return;
    std::string real = "/";
    std::size_t i = 1;
    // The home folder is a real path already: only what lies below it needs looking at.
    if (!home_.empty() && home_ != "/" && is_below(path, home_)) {
      real = home_;
      i = home_.size() + 1;
    }
    while (i <= path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      const std::string part = path.substr(i, j - i);
      const std::string rest = j < path.size() ? path.substr(j) : std::string();
      i = j + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        real = parent_of(real);
        continue;
      }
      const std::string next = join(real, part);
      if (j < path.size() && known_folders_.count(next) != 0) {
        real = next;
        continue;
      }
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        fix(real);  // missing: its folder admits no new names
        return;
      }
      if (S_ISLNK(st.st_mode)) {
        fix(real);  // the link stays where it is
        const std::string target = link_target(next);
        if (target.empty()) return;
        protect(normal_absolute_path(target[0] == '/' ? target + rest : real + "/" + target + rest),
                hops + 1);
        return;
      }
      if (S_ISDIR(st.st_mode)) known_folders_.insert(next);  // no link on the way to it
      real = next;
    }
    read_only(real);
  }

  void fix(const std::string& real) {
    if (in_root(real)) fixed_.insert(real);
  }

  void read_only(const std::string& real) {
    // Also a location that holds a root: the root then is no longer writable.
    const bool holds_root = std::any_of(roots_.begin(), roots_.end(), [&](const std::string& r) {
      return is_below_or_same(r, real);
    });
    if (in_root(real) || holds_root) read_only_.insert(real);
  }

  // A hooks folder or included file named by a config, relative to `base`.
  std::string resolve(const std::string& value, const std::string& base) const {
    if (value.starts_with("~/"))
      return home_.empty() ? std::string() : join(home_, value.substr(2));
    if (value[0] == '/') return normal_absolute_path(value);
    return normal_absolute_path(base + "/" + value);
  }

  // Reads a config of a repository; false (and the root given up) when it cannot be judged.
  bool read_config(const std::string& file, const std::string& worktree, const std::string& root,
                   int depth = 0) PV_REQUIRES(cache_.mutex()) {
    std::string text;
    const int err = read_small_file(file, text);
    if (err == ENOENT || err == ENOTDIR) return true;
    if (err != 0) return give_up(root, ScanShortfall::unreadable, file);
    GitConfigRefs refs;
    parse_git_config(text, refs);
    if (!refs.hooks.empty() || !refs.includes.empty()) cache_.spoil();
    for (const std::string& h : refs.hooks) protect(resolve(h, worktree));
    for (const std::string& inc : refs.includes) {
      const std::string path = resolve(inc, parent_of(file));
      protect(path);
      if (depth < MAX_INCLUDE_DEPTH && !read_config(path, worktree, root, depth + 1)) return false;
    }
    return true;
  }

  // The user's and the system's git config may name a hooks folder for every repository.
  void read_global_git_config() {
    std::vector<std::string> files = {"/etc/gitconfig"};
    if (!home_.empty()) files.push_back(join(home_, ".gitconfig"));
    const auto xdg = env_get("XDG_CONFIG_HOME");
    if (xdg && !xdg->empty() && (*xdg)[0] == '/')
      files.push_back(*xdg + "/git/config");
    else if (!home_.empty())
      files.push_back(join(home_, ".config/git/config"));
    for (const std::string& f : files) {
      std::string text;
      if (read_small_file(f, text) != 0) continue;
      GitConfigRefs refs;
      parse_git_config(text, refs);
      for (const std::string& h : refs.hooks) {
        if (h[0] == '/' || h.starts_with("~/"))
          protect(resolve(h, "/"));
        else
          relative_hooks_.push_back(h);
      }
    }
  }

  // The repository whose ".git" lies in `dir`: its git folder, the folder a ".git" file names,
  // their common folder and the hooks folders their configs name stay read-only.
  bool protect_repository(const std::string& dir, const struct stat& st, const std::string& root)
      PV_REQUIRES(cache_.mutex()) {
    const std::string dot_git = join(dir, ".git");
    if (S_ISDIR(st.st_mode))
      read_only(dot_git);  // found by name in a folder listed: no link on the way
    else
      protect(dot_git);
    protect_relative_hooks(dir);
    std::string git_dir = dot_git;
    if (S_ISREG(st.st_mode)) {
      std::string text;
      if (read_small_file(dot_git, text) != 0)
        return give_up(root, ScanShortfall::unreadable, dot_git);
      if (!text.starts_with("gitdir:")) return true;  // git would refuse it as well
      std::string named = config_value(text.substr(7, text.find('\n') - 7));
      git_dir = resolve(named, dir);
      protect(git_dir);
      if (!read_config(git_dir + "/config.worktree", dir, root)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      git_dir = real_path(dot_git);
      if (git_dir.empty()) return true;
    }
    if (S_ISDIR(st.st_mode)) {
      watch_config(dot_git);
    } else {
      cache_.spoil();  // what a .git file or link names lies anywhere
    }
    std::string common_text;
    std::string common = git_dir;
    // Only a worktree's git folder names a common one; a repository's own .git holds it all.
    if (!S_ISDIR(st.st_mode) && read_small_file(git_dir + "/commondir", common_text) == 0) {
      common = resolve(config_value(common_text.substr(0, common_text.find('\n'))), git_dir);
      protect(common);
    }
    return read_config(common + "/config", dir, root);
  }

  bool give_up(const std::string& root, ScanShortfall why, const std::string& where) {
    unjudged_.push_back({root, why, why == ScanShortfall::unreadable ? where : std::string()});
    return false;
  }

  // Gives the root up and drops it.
  void give_up_root(const std::string& root, ScanShortfall why, const std::string& where = {}) {
    give_up(root, why, where);
    drop(root);
  }

  // One more repository in the root; false (and the root given up) past the limit.
  bool count_repository(const std::string& root) {
    if (++repositories_ <= MAX_REPOSITORIES) return true;
    give_up_root(root, ScanShortfall::too_many_repositories);
    return false;
  }

  // The hooks folders the user's and the system's git config name relative to a work tree.
  void protect_relative_hooks(const std::string& dir) {
    for (const std::string& h : relative_hooks_) protect(resolve(h, dir));
  }

  // A folder that could not be read: ours to judge when it is the user's (the command could
  // open it up), someone else's to keep when it is not.
  bool unreadable_is_ours(const std::string& dir) const {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && st.st_uid == euid_;
  }

  // The config of a plain git folder, watched before it is read: kept only when it is a file of
  // its own (a second name would change it unseen).
  void watch_config(const std::string& dot_git) PV_REQUIRES(cache_.mutex()) {
    cache_.watch_entries(dot_git, "config", true);
    const std::string config = dot_git + "/config";
    struct stat st {};
    if (::lstat(config.c_str(), &st) != 0) {
      if (errno != ENOENT) cache_.spoil();
      return;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return cache_.spoil();
    cache_.watch_file(config);
  }

  enum class Seen { looked, skipped, given_up };

  // Someone else's folder that this user cannot look into: no command of the user's can change
  // what it holds. Kept while its entry in the folder above (its owner and rights) stays as is.
  Seen skip_unreadable(const std::string& dir, bool keep) PV_REQUIRES(cache_.mutex()) {
    if (!keep) return Seen::skipped;
    cache_.begin(dir);
    cache_.watch_entries(parent_of(dir), dir.substr(dir.rfind('/') + 1));
    FolderFacts facts;
    facts.skipped = facts.listed = true;
    cache_.store(std::move(facts));
    return Seen::skipped;
  }

  // Reads what `dir` holds: its repository (protected at once) and, when `list`, the names of
  // its folders. When `keep`, watched before it is read and kept when nothing spoiled it.
  Seen look_at(const std::string& dir, bool list, bool keep, const std::string& root,
               FolderFacts& facts) PV_REQUIRES(cache_.mutex()) {
    if (keep) {
      cache_.begin(dir);
      cache_.watch_entries(dir, list ? "" : ".git");
    } else {
      cache_.spoil();
    }
    facts.listed = list;
    struct stat st {};
    const std::string dot_git = join(dir, ".git");
    if (::lstat(dot_git.c_str(), &st) == 0) {
      if (!count_repository(root)) return Seen::given_up;
      if (!protect_repository(dir, st, root)) {
        drop(root);
        return Seen::given_up;
      }
      facts.repository = S_ISDIR(st.st_mode);  // any other kind is never kept
    } else if (errno != ENOENT && errno != ENOTDIR) {
      if (!unreadable_is_ours(dir)) return skip_unreadable(dir, keep);
      give_up_root(root, ScanShortfall::unreadable, dir);
      return Seen::given_up;
    }
    if (list) {
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return Seen::skipped;
        if (!unreadable_is_ours(dir)) return skip_unreadable(dir, keep);
        give_up_root(root, ScanShortfall::unreadable, dir);
        return Seen::given_up;
      }
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == ".git") continue;
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        if (e->d_type == DT_UNKNOWN && !is_dir(join(dir, name), false)) continue;
        facts.folders.emplace_back(name);
      }
      ::closedir(d);
    }
    cache_.store(facts);
    return Seen::looked;
  }

  // Looks for repositories in the whole root (of a scratch folder, down to its scan depth);
  // gives the root up when it cannot finish. A folder unchanged since an earlier command's scan
  // is taken as that scan found it.
  void scan_root(const std::string& root) PV_REQUIRES(cache_.mutex()) {
    if (!is_root(root)) return;
    static const std::string tmp = real_path("/tmp");
    static const std::string var_tmp = real_path("/var/tmp");
    const bool scratch = root == tmp || root == var_tmp;
    const int max_depth = scratch ? SCRATCH_SCAN_DEPTH : std::numeric_limits<int>::max();
    const bool keep = cache_.keeps_below(root);
    std::vector<std::pair<std::string, int>> todo = {{root, 0}};
    int folders = 0;
    while (!todo.empty()) {
      auto [dir, depth] = todo.back();
      todo.pop_back();
      if (!writable_at(dir)) continue;  // read-only already, whatever it holds
      const bool list = depth < max_depth;
      FolderFacts fresh;
      const FolderFacts* facts = keep ? cache_.find(dir, list) : nullptr;
      if (facts == nullptr) {
        const Seen seen = look_at(dir, list, keep, root, fresh);
        if (seen == Seen::given_up) return;
        if (seen == Seen::skipped) continue;
        facts = &fresh;
      } else if (facts->skipped) {
        continue;
      } else if (facts->repository) {
        // As protect_repository does for a plain git folder whose config names nothing.
        if (!count_repository(root)) return;
        read_only(join(dir, ".git"));
        protect_relative_hooks(dir);
      }
      if (!list) continue;
      for (const std::string& name : facts->folders) {
        if (++folders > MAX_SCANNED_FOLDERS)
          return give_up_root(root, ScanShortfall::too_many_folders);
        todo.emplace_back(join(dir, name), depth + 1);
      }
    }
  }

  // A root given up is not writable; inside another root it is read-only as a whole.
  void drop(const std::string& root) {
    roots_.erase(std::remove(roots_.begin(), roots_.end(), root), roots_.end());
    if (in_root(root)) carved_.insert(root);
  }

  // A root that another root holds: the outer one's grant would cover its fixed folders.
  bool nested_root(const std::string& root) const {
    return std::any_of(roots_.begin(), roots_.end(),
                       [&](const std::string& r) { return is_below(root, r); });
  }

  // The folder and every folder above it up to its root are fixed.
  bool chained(const std::string& dir) const {
    for (std::string at = dir;; at = parent_of(at)) {
      if (fixed_.count(at) == 0) return false;
      if (is_root(at)) return true;
      if (at == "/") return false;
    }
  }

  // Names may be made and removed anywhere below `dir`, unless it is fixed by the rules: then
  // only within its entries that are folders (each granted in the same way).
  static void grant(const std::string& dir, const std::set<std::string>& by_rules,
                    std::string& grants) {
    if (by_rules.count(dir) == 0) {
      grants += dir;
      grants += '\n';
      return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> folders;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = join(dir, name);
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_dir(path, false)))
        folders.push_back(path);
    }
    ::closedir(d);
    for (const std::string& f : folders) grant(f, by_rules, grants);
  }

  static bool shallow_first(const std::string& a, const std::string& b) {
    const auto da = depth_of(a);
    const auto db = depth_of(b);
    return da != db ? da < db : a < b;
  }

  LayoutPlan assemble() {
    LayoutPlan plan;
    // A root inside a read-only location (a command run in a PATH folder) is not writable.
    std::vector<std::string> roots;
    for (const std::string& r : roots_)
      if (std::none_of(read_only_.begin(), read_only_.end(),
                       [&](const std::string& l) { return is_below_or_same(r, l); }))
        roots.push_back(r);
    roots_ = roots;
    std::sort(roots.begin(), roots.end(), shallow_first);
    plan.writable = roots;
    plan.unjudged = unjudged_;

    // Every place that must stay where it is has its folders up to its root pinned.
    std::set<std::string> anchors(read_only_.begin(), read_only_.end());
    anchors.insert(carved_.begin(), carved_.end());
    anchors.insert(fixed_.begin(), fixed_.end());
    if (!in_.protected_dir.empty()) anchors.insert(in_.protected_dir);
    std::set<std::string> pins;
    for (const std::string& a : anchors) {
      for (std::string up = parent_of(a); up != "/" && !is_root(up); up = parent_of(up)) {
        if (!writable_at(up)) break;
        pins.insert(up);
      }
    }
    std::vector<std::string> ro(read_only_.begin(), read_only_.end());
    ro.insert(ro.end(), carved_.begin(), carved_.end());
    std::vector<LayoutMount> mounts;
    for (const std::string& p : ro)
      if (writable_at(p, false) || carved_.count(p) != 0) mounts.push_back({true, p});
    for (const std::string& p : pins)
      if (read_only_.count(p) == 0 && carved_.count(p) == 0) mounts.push_back({false, p});
    std::sort(mounts.begin(), mounts.end(), [](const LayoutMount& a, const LayoutMount& b) {
      return shallow_first(a.path, b.path);
    });
    mounts.erase(
        std::unique(mounts.begin(), mounts.end(),
                    [](const LayoutMount& a, const LayoutMount& b) { return a.path == b.path; }),
        mounts.end());
    plan.mounts = std::move(mounts);

    std::vector<std::string> fixed(fixed_.begin(), fixed_.end());
    std::sort(fixed.begin(), fixed.end(), shallow_first);
    std::set<std::string> by_rules;
    if (in_.landlock)
      for (const std::string& dir : fixed)
        if (writable_at(dir) && chained(dir) && !nested_root(root_of(dir))) by_rules.insert(dir);
    if (!by_rules.empty())
      for (const std::string& r : roots) grant(r, by_rules, plan.grants);
    for (const std::string& dir : fixed)
      if (by_rules.count(dir) == 0 && writable_at(dir)) plan.fixed_entries.push_back(dir);
    return plan;
  }

  const LayoutInput& in_;
  ScanCache& cache_ = ScanCache::instance();
  const uid_t euid_ = ::geteuid();
  std::string home_;
  std::vector<std::string> roots_;
  std::vector<std::string> scan_order_;
  std::vector<std::string> relative_hooks_;
  std::set<std::string> known_folders_;
  std::set<std::string> fixed_;
  std::set<std::string> read_only_;
  std::set<std::string> carved_;
  std::vector<UnjudgedFolder> unjudged_;
  int repositories_ = 0;
};

}  // namespace

LayoutPlan plan_writable_layout(const LayoutInput& in) {
  return Layout(in).plan();
}

}  // namespace pv
