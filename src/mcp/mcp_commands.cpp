/*
 * Lists, saves and removes MCP server entries by editing mcp.json as raw JSON. Save and remove
 * both go through entries_for_rewrite, which refuses to touch a file that gave a warning. They
 * change the entry vector in memory, write it back whole with write_mcp_json, stop the server
 * under the name's slug, and then call list_mcp_servers so the reply is read back from disk. The
 * to_json overloads turn those list results into the page's reply objects.
 */
#include "mcp/mcp_commands.hpp"

#include <utility>

#include "base/unicode.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_texts_client.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

// Falls back when the entry is not an object, the key is missing or its value is not a string, so
// a numeric "name" lists as "".
std::string string_member(const Json& entry, const char* key, std::string fallback) {
  if (!entry.is_object()) return fallback;
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Matches only when the stored "name" equals the given text byte for byte; the stored name is not
// trimmed before the comparison.
bool has_name(const Json& entry, const std::string& name) {
  if (!entry.is_object()) return false;
  auto it = entry.find("name");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// The raw entries, or the error that forbids rewriting the file.
Result<std::vector<Json>> entries_for_rewrite() {
  // A warning means the file exists but gave no entries, so writing the vector back would drop the
  // user's entries; the warning text is put into the error instead.
  McpJsonRead read = read_mcp_json();
  if (read.warning) return fail(mcp_text::fill(mcp_text::FIX_CONFIG_FIRST, {*read.warning}));
  return std::move(read.entries);
}

}  // namespace

Json to_json(const McpServerListItem& item) {
  return Json{{"args", item.args},
              {"command", item.command},
              {"name", item.name},
              {"trust", item.trust},
              {"valid", item.valid}};
}

// A missing warning becomes JSON null rather than an absent key.
Json to_json(const McpListResult& result) {
  Json servers = Json::array();
  for (const McpServerListItem& item : result.servers) servers.push_back(to_json(item));
  return Json{{"config_error", result.config_error ? Json(*result.config_error) : Json(nullptr)},
              {"config_path", result.config_path},
              {"servers", std::move(servers)}};
}

// Every entry gets a row, including non-objects, which show empty command and name, trust "ask",
// null args and valid false.
std::vector<McpServerListItem> mcp_servers_json(const std::vector<Json>& entries) {
  std::vector<McpServerListItem> rows;
  rows.reserve(entries.size());
  for (const Json& e : entries) {
    McpServerListItem row;
    if (e.is_object()) {
      // Copied whatever its type, so a string "args" is shown as a string.
      if (auto a = e.find("args"); a != e.end()) row.args = *a;
    }
    row.command = string_member(e, "command", "");
    row.name = string_member(e, "name", "");
    // Shown as stored: "Trusted" appears unchanged although parse_mcp_server treats it as "ask".
    row.trust = string_member(e, "trust", "ask");
    row.valid = parse_mcp_server(e).has_value();
    rows.push_back(std::move(row));
  }
  return rows;
}

McpListResult list_mcp_servers() {
  McpJsonRead read = read_mcp_json();
  McpListResult result;
  result.config_error = std::move(read.warning);
  result.config_path = data_dir() + "/mcp.json";
  result.servers = mcp_servers_json(read.entries);
  return result;
}

Result<McpListResult> save_mcp_server(const std::string& name, const std::string& command,
                                      const std::string& args, const std::string& trust) {
  const std::string trimmed_name(trim(name));
  if (trimmed_name.empty()) return fail(mcp_text::NAME_EMPTY);
  // Example: command "npx -y srv" with args "--port 3" gives program "npx" and args
  // ["-y","srv","--port","3"].
  const std::vector<std::string_view> words = split_white(trim(command));
  if (words.empty()) return fail(mcp_text::COMMAND_EMPTY);
  const std::string_view t = trim(trust);
  // Compared after trimming but case-sensitive, so "Trusted" is stored as "ask".
  const std::string stored_trust = t == "trusted" ? "trusted" : t == "deny" ? "deny" : "ask";

  Json arg_list = Json::array();
  for (std::size_t i = 1; i < words.size(); ++i) arg_list.push_back(std::string(words[i]));
  for (std::string_view w : split_white(args)) arg_list.push_back(std::string(w));

  // The file is read only after the inputs pass, so an empty name or command fails without reading
  // mcp.json.
  Result<std::vector<Json>> entries = entries_for_rewrite();
  if (!entries) return std::move(entries).take_error();
  Json entry = {{"args", std::move(arg_list)}, {"command", std::string(words[0])},
                {"env", Json::object()},       {"name", trimmed_name},
                {"transport", "stdio"},        {"trust", stored_trust}};
  bool replaced = false;
  for (Json& e : *entries) {
    if (has_name(e, trimmed_name)) {
      // The form shows the command line, the name and the trust only: what else the entry
      // holds (its environment, often a token set by hand, and any other key) stays.
      entry.erase("env");
      entry.erase("transport");
      for (auto& [key, value] : entry.items()) e[key] = value;
      // A hand-written entry may lack these keys, so the defaults are added only when they are
      // absent.
      if (!e.contains("env")) e["env"] = Json::object();
      if (!e.contains("transport")) e["transport"] = "stdio";
      replaced = true;
      // Only the first entry with this name is updated; any later duplicates are left as they are.
      break;
    }
  }
  if (!replaced) entries->push_back(std::move(entry));
  Status written = write_mcp_json(*entries);
  if (!written) return std::move(written).take_error();
  // The server is stopped only after a successful write; a failed write returns early and leaves
  // it running.
  stop_mcp_server(server_slug(trimmed_name));
  return list_mcp_servers();
}

Result<McpListResult> remove_mcp_server(const std::string& name) {
  const std::string trimmed_name(trim(name));
  Result<std::vector<Json>> entries = entries_for_rewrite();
  if (!entries) return std::move(entries).take_error();
  const std::size_t before = entries->size();
  // Removes every entry with this name; an unchanged size means there was no match.
  std::erase_if(*entries, [&](const Json& e) { return has_name(e, trimmed_name); });
  if (entries->size() == before) return fail(mcp_text::NO_SUCH_SERVER);
  Status written = write_mcp_json(*entries);
  if (!written) return std::move(written).take_error();
  stop_mcp_server(server_slug(trimmed_name));
  return list_mcp_servers();
}

}  // namespace pv
