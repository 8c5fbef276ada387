#include "mcp/mcp_config.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "base/thread_annotations.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

constexpr std::string_view PARSE_FAILED = "mcp.json 解析失败:";
constexpr std::string_view READ_FAILED = "mcp.json 读取失败:";
constexpr std::string_view NOT_UTF8 = "不是有效的 UTF-8 文本";
constexpr std::string_view SERIALIZE_FAILED = "序列化失败:";
constexpr std::string_view WRITE_FAILED = "写 mcp.json 失败:";
constexpr std::string_view ENV_MASK = "***";
// Environment values shorter than this are too common as plain words to mask.
constexpr std::size_t MIN_MASKED_VALUE = 6;
// A file changed this recently may change again within the file system's clock tick without a
// new modification time: it is not trusted to the cache until it is older.
constexpr std::chrono::milliseconds RACY_CHANGE{50};

struct Document {
  bool present = false;
  Json value;                          // valid only when there is no warning
  std::optional<std::string> warning;  // the file exists but gives no entries
};

Document read_document() {
  Document doc;
  const std::string path = mcp_json_path();
  if (!path_exists(path)) return doc;
  doc.present = true;
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    doc.warning = std::string(READ_FAILED) + bytes.error();
    return doc;
  }
  if (!utf8_valid(*bytes)) {
    doc.warning = std::string(PARSE_FAILED) + std::string(NOT_UTF8);
    return doc;
  }
  Result<Json> parsed = json_parse_outside(*bytes);
  if (parsed)
    doc.value = std::move(parsed).value();
  else
    doc.warning = std::string(PARSE_FAILED) + parsed.error();
  return doc;
}

std::vector<Json> entries_of(const Json& doc) {
  if (doc.is_array()) return std::vector<Json>(doc.begin(), doc.end());
  if (doc.is_object()) {
    const auto it = doc.find("servers");
    if (it != doc.end() && it->is_array()) return std::vector<Json>(it->begin(), it->end());
  }
  return {};
}

std::optional<std::string> trimmed_text(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  std::string t(trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

using ServerList = std::shared_ptr<const std::vector<McpServerConfig>>;

// The valid entries of mcp.json, parsed once per version of the file: a version is its path,
// device, inode, size and change and modification times.
struct ServersCache {
  Mutex m;
  bool valid PV_GUARDED_BY(m) = false;
  std::string path PV_GUARDED_BY(m);
  bool present PV_GUARDED_BY(m) = false;
  FileVersion version PV_GUARDED_BY(m);
  ServerList servers PV_GUARDED_BY(m);
};

bool changed_recently(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto newest = std::max(ns(st.st_mtim), ns(st.st_ctim));
  return ns(now) - newest < RACY_CHANGE;
}

std::vector<McpServerConfig> parse_servers(const Document& doc) {
  std::vector<McpServerConfig> out;
  if (!doc.present || doc.warning) return out;
  for (const auto& entry : entries_of(doc.value))
    if (auto c = parse_mcp_server(entry)) out.push_back(std::move(*c));
  return out;
}

ServerList cached_servers() {
  static ServersCache* cache = new ServersCache();  // used by threads that outlive main
  // Without creating the data folder on every call (a missing folder holds no mcp.json).
  const std::string path = data_dir_text() + "/mcp.json";
  struct stat st {};
  const bool present = ::stat(path.c_str(), &st) == 0;
  MutexLock lk(cache->m);
  if (cache->valid && cache->path == path && cache->present == present &&
      (!present || cache->version == file_version(st))) {
    return cache->servers;
  }
  ServerList servers =
      std::make_shared<const std::vector<McpServerConfig>>(parse_servers(read_document()));
  cache->path = path;
  cache->present = present;
  cache->version = file_version(st);
  cache->servers = servers;
  cache->valid = !present || !changed_recently(st);
  return servers;
}

std::vector<std::string> configured_secrets() {
  std::vector<std::string> secrets;
  // Held here: a range over *cached_servers() would outlive the pointer it came from, and the
  // list it points to goes with it once another thread has read a newer mcp.json.
  const ServerList servers = cached_servers();
  for (const auto& server : *servers)
    for (const auto& [key, value] : server.env)
      if (value.size() >= MIN_MASKED_VALUE) secrets.push_back(value);
  // Longer values first, so that a value holding another is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

void mask_all(std::string& s, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    std::size_t pos = 0;
    while ((pos = s.find(secret, pos)) != std::string::npos) {
      s.replace(pos, secret.size(), ENV_MASK);
      pos += ENV_MASK.size();
    }
  }
}

// Masks the texts of a value without recursion (a server may send deeply nested data).
void mask_secrets(Json& value, const std::vector<std::string>& secrets) {
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      mask_all(v->get_ref<std::string&>(), secrets);
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

std::string mcp_json_path() {
  return data_dir() + "/mcp.json";
}
std::string mcp_log_path() {
  return data_dir() + "/mcp.log.jsonl";
}

std::string server_slug(std::string_view name) {
  const std::string valid = utf8_valid(name) ? std::string(name) : utf8_lossy(name);
  const std::string lower = to_lower(trim(valid));
  std::string mapped;
  for (std::size_t i = 0; i < lower.size();) {
    const char32_t c = utf8_next(lower, i);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped += static_cast<char>(c);
    } else if (c == '-' || c == '_' || is_white_space(c)) {
      if (mapped.empty() || mapped.back() != '_') mapped += '_';
    }
  }
  const auto first = mapped.find_first_not_of('_');
  if (first == std::string::npos) return "server";
  const auto last = mapped.find_last_not_of('_');
  return mapped.substr(first, last - first + 1);
}

std::optional<McpServerConfig> parse_mcp_server(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto name = trimmed_text(entry, "name");
  auto command = trimmed_text(entry, "command");
  if (!name || !command) return std::nullopt;
  McpServerConfig c;
  c.id = server_slug(*name);
  c.name = std::move(*name);
  c.command = std::move(*command);
  if (const auto a = entry.find("args"); a != entry.end() && a->is_array())
    for (const auto& v : *a)
      if (v.is_string()) c.args.push_back(v.get<std::string>());
  // Json objects iterate in byte order of their keys.
  if (const auto e = entry.find("env"); e != entry.end() && e->is_object())
    for (const auto& [key, v] : e->items())
      if (v.is_string()) c.env.emplace_back(key, v.get<std::string>());
  c.trust = "ask";
  if (const auto t = entry.find("trust"); t != entry.end() && t->is_string()) {
    const auto& s = t->get_ref<const std::string&>();
    if (s == "trusted" || s == "deny") c.trust = s;
  }
  return c;
}

std::vector<McpServerConfig> load_mcp_servers() {
  return *cached_servers();
}

std::optional<McpServerConfig> find_mcp_server(std::string_view id) {
  const ServerList servers = cached_servers();
  for (const auto& c : *servers)
    if (c.id == id) return c;
  return std::nullopt;
}

McpJsonRead read_mcp_json() {
  Document doc = read_document();
  McpJsonRead out;
  if (doc.warning) {
    out.warning = std::move(doc.warning);
    return out;
  }
  if (doc.present) out.entries = entries_of(doc.value);
  return out;
}

Status write_mcp_json(const std::vector<Json>& entries) {
  std::string text;
  try {
    Json doc = Json::object();
    doc["servers"] = Json(entries);
    text = json_pretty(doc);
  } catch (const std::exception& e) {
    return fail(std::string(SERIALIZE_FAILED) + e.what());
  }
  // The file may hold tokens in "env": private, and flushed before it replaces the old one.
  const Status s = write_file_atomic(mcp_json_path(), text, {PRIVATE_FILE_MODE, true});
  if (!s) return fail(std::string(WRITE_FAILED) + s.error());
  return {};
}

void mcp_log(const Json& event) {
  const std::vector<std::string> secrets = configured_secrets();
  Json entry = event;
  if (!secrets.empty()) mask_secrets(entry, secrets);
  Json line = Json::object();
  line["entry"] = std::move(entry);
  line["ts"] = now_text();
  (void)append_to_file(mcp_log_path(), PRIVATE_FILE_MODE, json_dump(line) + "\n");
}

std::string mask_mcp_secrets(std::string text) {
  mask_all(text, configured_secrets());
  return text;
}

std::optional<McpToolName> parse_mcp_tool_name(std::string_view name) {
  if (!is_mcp_tool(name)) return std::nullopt;
  const std::string_view rest = name.substr(MCP_TOOL_PREFIX.size());
  const auto sep = rest.find("__");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return std::nullopt;
  return McpToolName{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

std::string mcp_trust_of(std::string_view name) {
  const auto parsed = parse_mcp_tool_name(name);
  if (!parsed) return "unknown";
  const auto server = find_mcp_server(parsed->id);
  if (!server) return "unknown";
  if (server->trust == "deny" || server->trust == "trusted") return server->trust;
  return "ask";
}

}  // namespace pv
