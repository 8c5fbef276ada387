#include "store/config.hpp"

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "store/data_dir.hpp"

namespace pv {
namespace {

constexpr std::size_t CONFIG_MAX_DEPTH = 128;

struct Field {
  const char* name;
  std::string AppConfig::*member;
  bool required;
};

constexpr Field FIELDS[] = {
    {"provider_id", &AppConfig::provider_id, true},
    {"api_key", &AppConfig::api_key, true},
    {"model", &AppConfig::model, true},
    {"base_url", &AppConfig::base_url, true},
    {"provider_label", &AppConfig::provider_label, false},
};
constexpr std::size_t FIELD_COUNT = sizeof FIELDS / sizeof FIELDS[0];

std::string config_path() {
  return data_dir() + "/config.json";
}

}  // namespace

std::string config_file_text(const AppConfig& cfg) {
  OrderedJson j = OrderedJson::object();
  for (const auto& f : FIELDS) j[f.name] = cfg.*f.member;
  return json_pretty(j);
}

std::optional<AppConfig> parse_config_text(std::string_view text) {
  JsonReader r(text, CONFIG_MAX_DEPTH);
  AppConfig cfg;
  bool seen[FIELD_COUNT] = {};
  if (r.peek() == JsonReader::Kind::Array) {
    r.begin_array();
    std::size_t n = 0;
    while (r.next_element()) {
      if (n >= FIELD_COUNT || !r.read_string(cfg.*FIELDS[n].member)) return std::nullopt;
      seen[n++] = true;
    }
    if (r.failed() || n < FIELD_COUNT - 1) return std::nullopt;
  } else {
    if (!r.begin_object()) return std::nullopt;
    std::string key;
    while (r.next_key(key)) {
      std::size_t k = 0;
      while (k < FIELD_COUNT && key != FIELDS[k].name) ++k;
      if (k == FIELD_COUNT) {
        if (!r.skip_value()) return std::nullopt;
        continue;
      }
      if (seen[k] || !r.read_string(cfg.*FIELDS[k].member)) return std::nullopt;
      seen[k] = true;
    }
    if (r.failed()) return std::nullopt;
    for (std::size_t k = 0; k < FIELD_COUNT; ++k)
      if (FIELDS[k].required && !seen[k]) return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return cfg;
}

std::optional<AppConfig> load_config() {
  auto bytes = read_file_bytes(config_path());
  if (!bytes) return std::nullopt;
  auto cfg = parse_config_text(*bytes);
  if (!cfg || cfg->api_key.empty() || cfg->model.empty()) return std::nullopt;
  return cfg;
}

Status save_config(const AppConfig& cfg) {
  // The file holds the user's key: private mode, flushed before it replaces the old setup.
  return write_file_atomic(config_path(), config_file_text(cfg),
                           {.mode = PRIVATE_FILE_MODE, .sync = true});
}

void clear_config() {
  (void)remove_file(config_path());
  remove_stale_temp_files(data_dir(), "config.json");
}

}  // namespace pv
