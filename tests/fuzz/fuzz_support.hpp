#pragma once
// Shared bits of the fuzz targets: a property check that stops the run with a message, and a
// reader that splits the input into a few control bytes and the rest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace pvfuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

struct Input {
  std::string_view rest;

  Input(const std::uint8_t* data, std::size_t size)
      : rest(reinterpret_cast<const char*>(data), size) {}

  // The next byte (0 once the input is used up).
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
};

// The deepest nesting of arrays and objects in a value (iterative).
inline std::size_t json_depth(const pv::Json& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const pv::Json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    const auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& e : *j) todo.emplace_back(&e, d + 1);
  }
  return deepest;
}

}  // namespace pvfuzz
