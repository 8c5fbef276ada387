#pragma once
// Where the small helper programs built with Pivora (such as pivora-screenshot) are found:
// beside the running executable, else in the folder above it, which is where they sit for the
// tests and benchmarks that run from sub-folders of the build folder.

#include <string>
#include <string_view>

namespace pv {

// The path of the first candidate that is an executable file; the one beside the running
// executable when neither is (starting it then reports the missing file).
std::string helper_program_path(std::string_view name);

}  // namespace pv
