#pragma once
// The model providers the program knows, fixed at build time, and the small decisions that
// rest on the table: which listed ids are chat models, the order a model list is offered in, the
// preferred model among candidates, the fast or strong pick for "auto", and whether a model is
// sent images. Everything here is pure and thread-safe.
//
// A row's endpoint is its API origin (a setting, see platform/settings.hpp) followed by its
// fixed path; base_url() reads the setting afresh, so tests can point a row at loopback.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings.hpp"
#include "store/session_types.hpp"

namespace pv {

// Which assistant turns with tool calls carry "reasoning_content" back in a chat-completions
// request.
enum class ReasoningEcho { WhenPresent, OnEveryToolTurn };

// The largest picture an API takes; a request with a larger one is refused whole.
struct PictureLimits {
  std::size_t max_bytes = 0;
  bool counts_base64 = false;  // max_bytes is on the base64 text, not on the picture's own bytes
  std::uint32_t max_side = 0;  // pixels on either side; 0: no limit
};

inline constexpr std::size_t MESSAGES_IMAGE_MAX_BASE64 = std::size_t{5} << 20;
inline constexpr std::uint32_t MESSAGES_IMAGE_MAX_SIDE = 8000;
inline constexpr std::size_t CHAT_IMAGE_MAX_BYTES = std::size_t{20} << 20;

inline constexpr PictureLimits MESSAGES_PICTURE_LIMITS{MESSAGES_IMAGE_MAX_BASE64, true,
                                                       MESSAGES_IMAGE_MAX_SIDE};
inline constexpr PictureLimits CHAT_PICTURE_LIMITS{CHAT_IMAGE_MAX_BYTES, false, 0};

// Which of a row's models are sent the pictures of a user message, and how large.
struct PictureRules {
  bool every_model = false;
  std::vector<std::string> model_markers{};  // else: lower-case substrings of those that are
  PictureLimits limits = CHAT_PICTURE_LIMITS;
};

// Everything the program knows of one provider: adding a provider is adding its row.
struct ProviderSpec {
  std::string id;        // "deepseek", "qwen", "ark", "openai", "anthropic"
  std::string label;     // shown to the user
  OriginSetting origin;  // the API origin and the variable that overrides it (README)
  std::string api_path;  // appended to the origin: "", "/compatible-mode/v1", "/api/v3", "/v1"
  bool anthropic_api = false;  // Messages API (x-api-key) rather than chat completions (Bearer)
  std::vector<std::string> models;           // known models, most preferred first
  std::vector<std::string> fallback_models;  // when no list can be had; first = default model
  std::vector<std::string> fast_hints;       // lower-case substrings, tried in order
  std::vector<std::string> strong_hints;
  // Lower-case substrings of models the row's chat endpoint refuses although its list offers
  // them (served by another API, or not for a conversation with tools): never picked for
  // "auto" nor offered as the default; sent only when the user chose one by hand.
  std::vector<std::string> unserved_markers{};
  PictureRules pictures{};
  ReasoningEcho reasoning_echo = ReasoningEcho::WhenPresent;

  // The API endpoint, no trailing slash: origin setting + api_path.
  std::string base_url() const;
};

// deepseek, qwen, ark, openai, anthropic, in that order (the order of key probing).
extern const std::span<const ProviderSpec> PROVIDERS;

// Lower-case substrings that mark a model id as something other than a chat model.
inline constexpr std::string_view NON_CHAT_MARKERS[] = {
    "embedding", "seedance", "seedream", "seededit", "-i2v-",      "-t2v-",    "-t2i-",  "-i2i-",
    "whisper",   "tts",      "dall-e",   "audio",    "moderation", "-asr",     "rerank", "wanx",
    "babel",     "image",    "video",    "voice",    "transcri",   "realtime",
};

// The row with exactly this id (case-sensitive, whole text), or nullptr.
const ProviderSpec* find_provider(std::string_view id);

// The rows that speak the Messages API, in table order (the one row "anthropic").
std::vector<const ProviderSpec*> anthropic_rows();

// Whether a listed model id is a chat model (no NON_CHAT_MARKERS entry in its lower-cased form).
bool is_chat_model(std::string_view id);

// Whether the row's chat endpoint serves this model (none of its unserved markers in the
// lower-cased id).
bool served_by_chat_endpoint(const ProviderSpec& row, std::string_view model);

// Stable sort by the index of the first known model of the row that a name contains
// (case-sensitive); names containing none go last.
void sort_models_by_known_order(const ProviderSpec& row, std::vector<std::string>& names);

// The first candidate containing the earliest known model; else the first candidate; with no
// candidates the row's first fallback model. Candidates the chat endpoint does not serve are
// passed over (all of them: as no candidates).
std::string preferred_model(const ProviderSpec& row, const std::vector<std::string>& candidates);

// The model for one "auto" task: by the row's strong or fast hints over the candidates (or the
// fallback models when there are none, or none the chat endpoint serves). Empty for an unknown
// provider id.
std::string pick_model_for_tier(std::string_view provider_id,
                                const std::vector<std::string>& candidates, bool strong);

// Whether images attached to a user message may be sent to this model, by its row's picture
// rules; never for an unknown provider id.
bool supports_images(std::string_view provider_id, std::string_view model);

// A plain message: no tool calls, no tool_call_id, no images. The role is not checked.
Msg new_msg(std::string role, std::string content);

}  // namespace pv
