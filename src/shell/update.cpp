#include "shell/update.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/helper_programs.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/settings.hpp"
#include "store/data_dir.hpp"
#include "store/trace.hpp"
#include "store/user_dirs.hpp"
#include "tool_impls/process_tools.hpp"

namespace pv {
namespace {

Error fail_with(std::string_view pattern, std::string_view value) {
  return fail(fill(pattern, {utf8_lossy(value)}));
}

// The installer address of the last positive check.
constinit Mutex offer_mutex;
std::string offer_url PV_GUARDED_BY(offer_mutex);

void set_offer(std::string url) {
  MutexLock lock(offer_mutex);
  offer_url = std::move(url);
}

std::uint64_t version_piece(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (const char c : p) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> text_key(const Json& doc, const char* key, bool empty_is_absent) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (empty_is_absent && s.empty()) return std::nullopt;
  return s;
}

bool is_2xx(long status) {
  return status >= 200 && status <= 299;
}

// Where the body goes until it has arrived whole. Its name never ends in ".dmg", so a half
// download never passes for an installer.
struct PartFile {
  std::string folder;
  std::string path;
  int fd = -1;
  std::string error;  // the first write error; ends the transfer

  bool open() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // A home without its download folder gets it as the file manager makes it; only a download
    // that has something to write makes it.
    if (!is_dir(folder)) {
      if (Status made = make_dirs(folder, PRIVATE_DIR_MODE); !made) {
        error = made.error();
        return false;
      }
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      char suffix[17];
      std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
      std::string candidate = folder + "/.pivora-download-" + suffix + ".part";
      const int f = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (f >= 0) {
        fd = f;
        path = std::move(candidate);
        return true;
      }
      if (errno != EEXIST) break;
    }
    error = last_error_text();
    return false;
  }

  bool write(std::string_view piece) {
    if (fd < 0 && !open()) return false;
    if (const int e = write_sequentially(fd, piece)) {
      error = error_text(e);
      return false;
    }
    return true;
  }

  // Flushes, closes and renames over the target.
  bool commit(const std::string& target) {
    if (fd < 0 && !open()) return false;
    if (::fsync(fd) != 0) {
      error = last_error_text();
      return false;
    }
    const int f = fd;
    fd = -1;
    if (::close(f) != 0 || ::rename(path.c_str(), target.c_str()) != 0) {
      error = last_error_text();
      return false;
    }
    path.clear();
    return true;
  }

  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The processor names a package may carry, each with the name this machine's uname gives.
struct MachineAlias {
  std::string_view alias;
  std::string_view machine;
};
constexpr MachineAlias MACHINE_ALIASES[] = {
    {"x86_64", "x86_64"}, {"amd64", "x86_64"},    {"x64", "x86_64"},    {"aarch64", "aarch64"},
    {"arm64", "aarch64"}, {"armhf", "armv7l"},    {"armv7l", "armv7l"}, {"i386", "i686"},
    {"i686", "i686"},     {"riscv64", "riscv64"},
};

// A path as one word of a shell command the user types.
std::string shell_quoted(std::string_view path) {
  std::string out = "'";
  for (const char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The download folder goes to the opener, the same way the opener tool opens a folder: the
// path as one argument, in a session of its own, left running when it has not ended by the limit.
void open_folder(const std::string& path) {
  RunOptions options;
  options.new_session = true;
  options.leave_running_at_limit = true;
  const Result<std::string> opener = system_program("xdg-open");
  if (!opener) return;
  (void)run_with_timeout(ProcessCommand{*opener, {path}, "", {}},
                         std::chrono::seconds(OPEN_TIMEOUT_SECS), options);
}

}  // namespace

std::optional<PackageKind> package_kind(std::string_view name) {
  for (const PackageSuffix& p : PACKAGE_SUFFIXES)
    if (name.size() >= p.suffix.size() && name.ends_with(p.suffix)) return p.kind;
  return std::nullopt;
}

std::optional<std::string> package_machine(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const MachineAlias& a : MACHINE_ALIASES) {
    for (std::size_t at = lower.find(a.alias); at != std::string::npos;
         at = lower.find(a.alias, at + 1)) {
      const std::size_t end = at + a.alias.size();
      if ((at == 0 || !is_alnum(lower[at - 1])) && (end == lower.size() || !is_alnum(lower[end])))
        return std::string(a.machine);
    }
  }
  return std::nullopt;
}

std::string this_machine() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  const std::string m = u.machine;
  for (const MachineAlias& a : MACHINE_ALIASES)
    if (m == a.alias) return std::string(a.machine);
  return m;
}

std::string update_feed_address() {
  const std::string value = update_feed_url();
  if (!is_secure_or_loopback_url(value)) return {};
  const auto parts = parse_http_url(value);
  if (!parts) return {};
  const std::string_view rest = parts->rest;
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (!path.ends_with(UPDATE_FEED_PATH)) return {};
  return value;
}

VersionTriple parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('-'));
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    parts[i] = version_piece(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

UpdateManifest manifest_from_json(const Json& doc) {
  UpdateManifest m;
  if (!doc.is_object()) return m;
  m.version = text_key(doc, "version", true);
  m.url = text_key(doc, "url", true);
  m.notes = text_key(doc, "notes", false);
  return m;
}

Json update_info_json(const UpdateInfo& info) {
  Json out = Json::object();
  if (info.current) out["current"] = *info.current;
  out["update"] = info.update;
  if (info.update) {
    out["notes"] = info.notes;
    out["url"] = info.url;
    out["version"] = info.version;
  }
  return out;
}

UpdateInfo check_update(const UpdateLimits& limits) {
  const std::string feed = update_feed_address();
  if (feed.empty()) return {};

  HttpRequest req;
  req.url = feed;
  req.schemes = HttpSchemes::SecureOrLoopback;  // redirects are followed to https only
  req.max_redirects = UPDATE_MAX_REDIRECTS;
  req.connect_timeout = limits.check_connect;
  req.total_timeout = limits.check_total;
  // One byte past the cap tells a manifest that is too big from one that fits exactly.
  req.max_body_bytes = UPDATE_MANIFEST_MAX_BYTES + 1;
  const HttpOutcome out = http_send(req);
  if (!out.ok() || !is_2xx(out.response.status)) return {};
  if (out.response.truncated || out.response.body.size() > UPDATE_MANIFEST_MAX_BYTES) return {};
  const Json doc = json_parse_lenient(out.response.body);
  if (doc.is_discarded()) return {};

  const UpdateManifest m = manifest_from_json(doc);
  UpdateInfo info;
  info.current = std::string(APP_VERSION);
  const bool newer = m.version && m.url && parse_version(*m.version) > parse_version(APP_VERSION);
  // A newer version that this machine could not install is not announced: the user would only
  // learn so after the click.
  std::optional<std::string> refusal = newer ? package_refusal(*m.url) : std::nullopt;
  if (refusal)
    trace_event("update_skip", Json{{"reason", std::move(*refusal)},
                                    {"url", utf8_lossy(*m.url)},
                                    {"version", utf8_lossy(*m.version)}});
  if (newer && !refusal) {
    info.update = true;
    info.version = *m.version;
    info.url = *m.url;
    info.notes = m.notes.value_or("");
    set_offer(info.url);
  } else {
    set_offer({});
  }
  return info;
}

std::string offered_update_url() {
  MutexLock lock(offer_mutex);
  return offer_url;
}

std::optional<std::string> user_dirs_download_dir(std::string_view file_text,
                                                  std::string_view home) {
  return user_dir_in(file_text, "XDG_DOWNLOAD_DIR", home);
}

std::string download_folder() {
  return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
}

std::optional<std::string> package_refusal(std::string_view url) {
  // A NUL would cut the address and the file name where the system reads them.
  if (!url.starts_with("https://") || url.find('\0') != std::string::npos)
    return std::string(UPDATE_URL_INVALID);
  const std::string_view name = url.substr(url.rfind('/') + 1);
  if (!package_kind(name)) return std::string(UPDATE_URL_NOT_LINUX);
  if (name.find('\\') != std::string::npos) return std::string(UPDATE_URL_INVALID);
  const std::string machine = this_machine();
  if (const auto wanted = package_machine(name); wanted && *wanted != machine)
    return fill(UPDATE_OTHER_MACHINE, {*wanted, machine});
  return std::nullopt;
}

Result<std::string> download_update(const std::string& url, const UpdateLimits& limits) {
  if (std::optional<std::string> refusal = package_refusal(url)) return fail(std::move(*refusal));
  // Only what the feed offered is fetched, not any address that the page passes on.
  if (url != offered_update_url()) return fail(std::string(UPDATE_URL_INVALID));
  const std::string name = url.substr(url.rfind('/') + 1);
  const std::optional<PackageKind> kind = package_kind(name);

  PartFile part;
  part.folder = download_folder();
  const std::string target = fill(DOWNLOAD_PATH, {part.folder, name});

  HttpRequest req;
  req.url = url;
  req.schemes = HttpSchemes::HttpsOnly;
  req.max_redirects = UPDATE_MAX_REDIRECTS;
  req.connect_timeout = limits.download_connect;
  req.total_timeout = std::chrono::milliseconds(0);  // no overall limit
  req.idle_timeout = limits.download_idle;
  req.idle_before_head = true;
  req.max_body_bytes = 64 * 1024;  // of a refusal's body, which is not used
  req.on_piece = [&part](std::string_view piece) { return part.write(piece); };
  const HttpOutcome out = http_send(req);

  if (!part.error.empty()) return fail_with(DOWNLOAD_WRITE_FAILED, part.error);
  if (!out.ok()) return fail_with(DOWNLOAD_FAILED, out.error);
  if (!is_2xx(out.response.status))
    return fail_with(DOWNLOAD_FAILED, "HTTP " + http_status_text(out.response.status));
  if (!part.commit(target)) return fail_with(DOWNLOAD_WRITE_FAILED, part.error);

  open_folder(part.folder);
  std::string how;
  switch (*kind) {
    case PackageKind::Deb: how = fill(INSTALL_DEB, {shell_quoted(target)}); break;
    case PackageKind::AppImage: how = fill(INSTALL_APPIMAGE, {shell_quoted(target)}); break;
    case PackageKind::Archive: how = std::string(INSTALL_ARCHIVE); break;
  }
  return fill(DOWNLOAD_DONE, {part.folder, name, how});
}

}  // namespace pv
