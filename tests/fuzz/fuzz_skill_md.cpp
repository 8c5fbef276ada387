// The front matter of SKILL.md. Property: a manifest that parses, written back as front matter
// and body, parses to the same manifest.

#include "fuzz_support.hpp"
#include "skills/skills.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto m = pv::parse_skill_md(text);
  if (!m) return 0;
  for (const std::string* field : {&m->label, &m->description})
    pvfuzz::check(field->find('\n') == std::string::npos, "a front-matter value holds a line feed");
  const std::string written = "---\nlabel: " + m->label + "\ndescription: " + m->description +
                              "\nbuiltin: " + (m->builtin ? "true" : "false") + "\n---\n" + m->body;
  const auto back = pv::parse_skill_md(written);
  pvfuzz::check(back && back->label == m->label && back->description == m->description &&
                    back->builtin == m->builtin && back->body == m->body,
                "manifest does not read back", written);
  return 0;
}
