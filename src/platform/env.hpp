#pragma once
// Environment access. A value that is not valid UTF-8 counts as not set, as the program only
// takes Unicode values from the environment.

#include <optional>
#include <string>

namespace pv {

std::optional<std::string> env_get(const char* name);

}  // namespace pv
