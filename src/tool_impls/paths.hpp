#pragma once
// How a path argument of a tool becomes the path that is used: relative paths are relative to
// the user's home folder, never to the working folder of the process.

#include <string>
#include <string_view>

namespace pv {

// Trims white space; "" gives home + "/", "~" the home folder, "~/x" and "~\x" home joined
// with x (also "~//x"), a path starting with '/' stays, anything else is joined to the home
// folder.
std::string resolve_path(std::string_view path);

// The platform's join: part appended after one '/' (none added when base is empty or ends
// in '/'); an absolute part replaces base.
std::string join_path(std::string_view base, std::string_view part);

}  // namespace pv
