#include "shell/update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/settings.hpp"
#include "store/data_dir.hpp"
#include "tool_impls/process_tools.hpp"

namespace pv {
namespace {

Error fail_with(std::string_view pattern, std::string_view value) {
  return fail(fill(pattern, {utf8_lossy(value)}));
}

// The installer address of the last positive check.
std::mutex offer_mutex;
std::string offer_url;

void set_offer(std::string url) {
  std::lock_guard<std::mutex> lock(offer_mutex);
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
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = last_error_text();
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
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

// The downloaded file goes to the opener, the same way the opener tool opens a file: the path
// as one argument, in a session of its own, left running when it has not ended by the limit.
void open_installer(const std::string& path) {
  RunOptions options;
  options.new_session = true;
  options.leave_running_at_limit = true;
  (void)run_with_timeout(ProcessCommand{"xdg-open", {path}, "", {}},
                         std::chrono::seconds(OPEN_TIMEOUT_SECS), options);
}

}  // namespace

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
  if (m.version && m.url && parse_version(*m.version) > parse_version(APP_VERSION)) {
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
  std::lock_guard<std::mutex> lock(offer_mutex);
  return offer_url;
}

std::optional<std::string> user_dirs_download_dir(std::string_view file_text,
                                                  std::string_view home) {
  constexpr std::string_view NAME = "XDG_DOWNLOAD_DIR";
  std::optional<std::string> found;
  while (!file_text.empty()) {
    const auto eol = file_text.find('\n');
    std::string_view line = file_text.substr(0, eol);
    file_text.remove_prefix(eol == std::string_view::npos ? file_text.size() : eol + 1);

    auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with(NAME)) continue;
    line.remove_prefix(NAME.size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);

    std::string dir;
    if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
      dir = home;
      line.remove_prefix(5);
    } else if (!line.starts_with('/')) {
      continue;  // only $HOME-relative and absolute paths are valid
    }
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      dir += line[i];
    }
    if (!closed) continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.empty()) found = std::move(dir);  // the last valid line wins
  }
  return found;
}

std::string download_folder() {
  const std::string home = home_dir();
  std::string config = env_get("XDG_CONFIG_HOME").value_or("");
  if (config.empty() || config.front() != '/') config = home + "/.config";
  if (const auto text = read_file_bytes(config + "/user-dirs.dirs"))
    if (auto dir = user_dirs_download_dir(*text, home)) return std::move(*dir);
  return home + "/Downloads";
}

Result<std::string> download_update(const std::string& url, const UpdateLimits& limits) {
  // A NUL would cut the address and the file name where the system reads them.
  if (!url.starts_with("https://") || url.find('\0') != std::string::npos)
    return fail(std::string(UPDATE_URL_INVALID));
  const std::string name = url.substr(url.rfind('/') + 1);
  if (name.size() < 4 || !name.ends_with(".dmg")) return fail(std::string(UPDATE_URL_NOT_DMG));
  if (name.find('\\') != std::string::npos) return fail(std::string(UPDATE_URL_INVALID));
  // Only what the feed offered is fetched, not any address that the page passes on.
  if (url != offered_update_url()) return fail(std::string(UPDATE_URL_INVALID));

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

  open_installer(target);
  return fill(DOWNLOAD_DONE, {name});
}

}  // namespace pv
