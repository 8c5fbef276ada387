#pragma once
// The provider setup: which provider the program talks to, with the user's key and model,
// kept in config.json in the data folder (pretty-printed, fields in declared order, mode 0600).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pv {

struct AppConfig {
  std::string provider_id;
  std::string api_key;
  std::string model;
  std::string base_url;
  std::string provider_label;

  bool operator==(const AppConfig&) const = default;
};

// The stored setup, or nothing (missing, unreadable or invalid file, or an empty key or model).
std::optional<AppConfig> load_config();
Status save_config(const AppConfig& cfg);
// Deletes config.json and the temporary files that failed writes of it left.
void clear_config();

// The file text of a setup, and the strict reading of any JSON text that holds one (an object
// or a positional array of 4 or 5 texts; nesting limited to 128 levels). The parse does not
// apply the empty key/model rule of load_config.
std::string config_file_text(const AppConfig& cfg);
std::optional<AppConfig> parse_config_text(std::string_view text);

}  // namespace pv
