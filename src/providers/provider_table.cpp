#include "providers/provider_table.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/settings.hpp"

namespace pv {

namespace {

const ProviderSpec ROWS[] = {
    {.id = "deepseek",
     .label = "DeepSeek",
     .origin = {"PIVORA_ORIGIN_DEEPSEEK", "https://api.deepseek.com"},
     .api_path = "",
     .models = {"deepseek-v4-pro", "deepseek-chat", "deepseek-v4", "deepseek-reasoner",
                "deepseek-v4-flash"},
     .fallback_models = {"deepseek-chat", "deepseek-v4-pro"},
     .fast_hints = {"flash", "deepseek-chat", "v4-flash"},
     .strong_hints = {"v4-pro", "reasoner", "pro"},
     // Its thinking models need the field on every turn that called tools, also one stored
     // without reasoning.
     .reasoning_echo = ReasoningEcho::OnEveryToolTurn},
    {.id = "qwen",
     .label = "通义千问",
     .origin = {"PIVORA_ORIGIN_QWEN", "https://dashscope.aliyuncs.com"},
     .api_path = "/compatible-mode/v1",
     .models = {"qwen3-max", "qwen-max", "qwen-plus", "qwen-turbo"},
     .fallback_models = {"qwen-plus"},
     .fast_hints = {"turbo", "flash", "qwen-plus"},
     .strong_hints = {"max", "qwen3-max"},
     // The translation models take one user message: no system message, no turns, no tools.
     .unserved_markers = {"qwen-mt-"},
     .pictures = {.model_markers = {"vl", "vision", "omni"}}},
    {.id = "ark",
     .label = "火山方舟",
     .origin = {"PIVORA_ORIGIN_ARK", "https://ark.cn-beijing.volces.com"},
     .api_path = "/api/v3",
     .models = {"doubao-seed-1-6-250615", "doubao-seed-1-6-thinking", "doubao-seed-1-6",
                "doubao-1-5-pro", "doubao-pro"},
     .fallback_models = {"doubao-seed-1-6-250615"},
     .fast_hints = {"flash", "lite", "seed-1-6-flash"},
     .strong_hints = {"thinking", "pro", "seed-1-6-250615"},
     .pictures = {.model_markers = {"vision", "vl", "seed-1-6"}}},
    {.id = "openai",
     .label = "OpenAI",
     .origin = {"PIVORA_ORIGIN_OPENAI", "https://api.openai.com"},
     .api_path = "/v1",
     .models = {"gpt-5.2", "gpt-5.1", "gpt-5", "gpt-4.1", "gpt-4o"},
     .fallback_models = {"gpt-4o"},
     .fast_hints = {"mini", "gpt-4o-mini", "gpt-4.1-mini"},
     .strong_hints = {"gpt-5", "o3", "o4", "gpt-4.1"},
     // Served by the Responses API only, or without function calling (search, the ChatGPT
     // snapshots chatgpt-4o-latest, gpt-5-chat-latest and gpt-5.2-chat-latest), besides what
     // NON_CHAT_MARKERS already leaves out of the list. gpt-5.1- and gpt-5.3-chat-latest take
     // tools.
     .unserved_markers = {"codex", "-pro", "deep-research", "computer-use", "search", "realtime",
                          "audio", "transcribe", "tts", "image", "chatgpt-4o", "gpt-5-chat",
                          "gpt-5.2-chat"},
     .pictures = {.model_markers = {"gpt-4o", "gpt-4.1", "gpt-5", "o3", "o4"}}},
    {.id = "anthropic",
     .label = "Claude",
     .origin = {"PIVORA_ORIGIN_ANTHROPIC", "https://api.anthropic.com"},
     .api_path = "/v1",
     .anthropic_api = true,
     .models = {"claude-fable-5", "claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5"},
     .fallback_models = {"claude-sonnet-4-6"},
     .fast_hints = {"haiku"},
     .strong_hints = {"opus", "fable", "sonnet"},
     .pictures = {.every_model = true, .limits = MESSAGES_PICTURE_LIMITS}},
};

}  // namespace

// The view needs no start-up code, whatever order other files are initialized in.
constinit const std::span<const ProviderSpec> PROVIDERS{ROWS};

namespace {

std::size_t known_rank(const ProviderSpec& row, std::string_view name) {
  for (std::size_t i = 0; i < row.models.size(); ++i)
    if (contains(name, row.models[i])) return i;
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace

std::string ProviderSpec::base_url() const {
  return read_origin(origin) + api_path;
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
  const ProviderSpec* row = find_provider(provider_id);
  if (!row) return false;
  if (row->pictures.every_model) return true;
  const std::string m = to_lower(model);
  return std::any_of(row->pictures.model_markers.begin(), row->pictures.model_markers.end(),
                     [&](const std::string& s) { return contains(m, s); });
}

Msg new_msg(std::string role, std::string content) {
  Msg m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

}  // namespace pv
