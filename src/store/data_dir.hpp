#pragma once
// The home folder and the data folder. Nothing is cached: every call looks at the environment
// and the file system again. Paths inside the data folder are joined with '/'.

#include <string>
#include <string_view>

namespace pv {

// USERPROFILE, else HOME (each even when empty), else the passwd entry's home, else "/tmp".
std::string home_dir();

// PIVORA_HOME when set and not empty (taken unchanged), else home_dir() + "/.pivora". The
// folder is created (mode 0700) on every call; a failure is left to the later file operation.
std::string data_dir();

// The text of data_dir() without creating the folder.
std::string data_dir_text();

// data_dir_text() as the user reads it: "~/…" inside the home folder; valid UTF-8.
std::string data_dir_shown();

// Makes the data folder and sets it 0700 when it is this user's (an older or hand-made one may
// be open to others). For start-up.
void secure_data_dir();

// data_dir() + "/" + name.
std::string data_path(const std::string& name);

// Deletes what writes that died before their rename left in the data folder and its sessions
// folder (copies of config.json with the key, of mcp.json, of conversations). For start-up.
void remove_stale_temp_files_of_data();

// The data folder's files that hold secrets: config.json (the key) and mcp.json (the servers'
// tokens).
inline constexpr std::string_view SECRET_DATA_FILES[] = {"config.json", "mcp.json"};

// Whether a file name in the data folder names a secret file or a copy of one: the file itself,
// a save's temporary file (".config.json.<pid>-<n>-<n>.tmp") and what editors and backups make
// of it ("config.json~", ".config.json.swp", "#config.json#", "config.json.bak", ...). Any name
// that holds a secret file's name counts: nothing else in the data folder is named so.
bool is_secret_data_file_name(std::string_view name);

}  // namespace pv
