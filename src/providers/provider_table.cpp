#include "providers/provider_table.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/settings.hpp"

namespace pv {

const std::array<ProviderSpec, 5> PROVIDERS{{
    {"deepseek",
     "DeepSeek",
     "",
     {"deepseek-v4-pro", "deepseek-chat", "deepseek-v4", "deepseek-reasoner", "deepseek-v4-flash"},
     {"deepseek-chat", "deepseek-v4-pro"},
     {"flash", "deepseek-chat", "v4-flash"},
     {"v4-pro", "reasoner", "pro"},
     false},
    {"qwen",
     "通义千问",
     "/compatible-mode/v1",
     {"qwen3-max", "qwen-max", "qwen-plus", "qwen-turbo"},
     {"qwen-plus"},
     {"turbo", "flash", "qwen-plus"},
     {"max", "qwen3-max"},
     false,
     // The translation models take one user message: no system message, no turns, no tools.
     {"qwen-mt-"}},
    {"ark",
     "火山方舟",
     "/api/v3",
     {"doubao-seed-1-6-250615", "doubao-seed-1-6-thinking", "doubao-seed-1-6", "doubao-1-5-pro",
      "doubao-pro"},
     {"doubao-seed-1-6-250615"},
     {"flash", "lite", "seed-1-6-flash"},
     {"thinking", "pro", "seed-1-6-250615"},
     false},
    {"openai",
     "OpenAI",
     "/v1",
     {"gpt-5.2", "gpt-5.1", "gpt-5", "gpt-4.1", "gpt-4o"},
     {"gpt-4o"},
     {"mini", "gpt-4o-mini", "gpt-4.1-mini"},
     {"gpt-5", "o3", "o4", "gpt-4.1"},
     false,
     // Served by the Responses API only, or without function calling (search), besides what
     // NON_CHAT_MARKERS already leaves out of the list.
     {"codex", "-pro", "deep-research", "computer-use", "search", "realtime", "audio", "transcribe",
      "tts", "image"}},
    {"anthropic",
     "Claude",
     "/v1",
     {"claude-fable-5", "claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5"},
     {"claude-sonnet-4-6"},
     {"haiku"},
     {"opus", "fable", "sonnet"},
     true},
}};

const std::array<std::string_view, 22> NON_CHAT_MARKERS{
    "embedding", "seedance", "seedream", "seededit", "-i2v-",      "-t2v-",    "-t2i-",  "-i2i-",
    "whisper",   "tts",      "dall-e",   "audio",    "moderation", "-asr",     "rerank", "wanx",
    "babel",     "image",    "video",    "voice",    "transcri",   "realtime",
};

namespace {

std::size_t known_rank(const ProviderSpec& row, std::string_view name) {
  for (std::size_t i = 0; i < row.models.size(); ++i)
    if (contains(name, row.models[i])) return i;
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace

std::string ProviderSpec::base_url() const {
  return provider_origin(id).value_or("") + api_path;
}

const ProviderSpec* find_provider(std::string_view id) {
  for (const auto& row : PROVIDERS)
    if (row.id == id) return &row;
  return nullptr;
}

std::vector<const ProviderSpec*> anthropic_rows() {
  std::vector<const ProviderSpec*> out;
  for (const auto& row : PROVIDERS)
    if (row.anthropic_api) out.push_back(&row);
  return out;
}

bool is_chat_model(std::string_view id) {
  const std::string lowered = to_lower(id);
  for (const auto marker : NON_CHAT_MARKERS)
    if (contains(lowered, marker)) return false;
  return true;
}

bool served_by_chat_endpoint(const ProviderSpec& row, std::string_view model) {
  if (row.unserved_markers.empty()) return true;
  const std::string lowered = to_lower(model);
  for (const auto& marker : row.unserved_markers)
    if (contains(lowered, marker)) return false;
  return true;
}

namespace {

std::vector<std::string> served_only(const ProviderSpec& row,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names)
    if (served_by_chat_endpoint(row, n)) out.push_back(n);
  return out;
}

std::string preferred_served(const ProviderSpec& row, const std::vector<std::string>& candidates) {
  for (const auto& known : row.models)
    for (const auto& c : candidates)
      if (contains(c, known)) return c;
  if (!candidates.empty()) return candidates.front();
  if (!row.fallback_models.empty()) return row.fallback_models.front();
  return {};
}

}  // namespace

void sort_models_by_known_order(const ProviderSpec& row, std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, std::string>> ranked;
  ranked.reserve(names.size());
  for (auto& n : names) ranked.emplace_back(known_rank(row, n), std::move(n));
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(ranked[i].second);
}

std::string preferred_model(const ProviderSpec& row, const std::vector<std::string>& candidates) {
  return preferred_served(row, served_only(row, candidates));
}

std::string pick_model_for_tier(std::string_view provider_id,
                                const std::vector<std::string>& candidates, bool strong) {
  const ProviderSpec* row = find_provider(provider_id);
  if (!row) return {};
  const std::vector<std::string> served = served_only(*row, candidates);
  const std::vector<std::string>& list = served.empty() ? row->fallback_models : served;
  const auto& hints = strong ? row->strong_hints : row->fast_hints;
  std::vector<std::string> lowered;
  lowered.reserve(list.size());
  for (const auto& name : list) lowered.push_back(to_lower(name));
  for (const auto& hint : hints)
    for (std::size_t i = 0; i < list.size(); ++i)
      if (contains(lowered[i], hint)) return list[i];
  if (strong || list.empty()) return preferred_served(*row, list);
  return list.back();
}

bool supports_images(std::string_view provider_id, std::string_view model) {
  const std::string m = to_lower(model);
  auto any = [&](std::initializer_list<std::string_view> subs) {
    return std::any_of(subs.begin(), subs.end(),
                       [&](std::string_view s) { return contains(m, s); });
  };
  if (provider_id == "ark") return any({"vision", "vl", "seed-1-6"});
  if (provider_id == "qwen") return any({"vl", "vision", "omni"});
  if (provider_id == "openai") return any({"gpt-4o", "gpt-4.1", "gpt-5", "o3", "o4"});
  if (provider_id == "anthropic") return true;
  return false;
}

Msg new_msg(std::string role, std::string content) {
  Msg m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

}  // namespace pv
