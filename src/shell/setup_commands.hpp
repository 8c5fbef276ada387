#pragma once
// The provider setup commands: what the page learns of the stored setup (AppStateView, never
// the key or the endpoint), storing, changing and removing it, probing a pasted key against the
// providers at the same time, and the configured provider's model list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "providers/model_list.hpp"
#include "shell/commands.hpp"
#include "store/config.hpp"

namespace pv {

// The first characters of every Anthropic key: such a key is probed on the Anthropic row only.
inline constexpr std::string_view ANTHROPIC_KEY_PREFIX = "sk-ant-";

// {"activated", ["model", "provider_id", "provider_label",] "version"}.
Json app_state_view(const std::optional<AppConfig>& config);
Json get_state();

// Errors, in this order: "未知 provider", "key 和模型不能为空", the unsafe-address text for a
// base URL that is neither https nor http to loopback (absent and "" mean the row's endpoint),
// and the text of a failed write. Writes the "activate" trace record after a good write.
Result<Json> activate(const std::string& provider_id, const std::string& key,
                      const std::string& model, const std::optional<std::string>& base_url);
// Errors: "未激活", the text of a failed write.
Result<Json> set_model(const std::string& model);
Json deactivate();

// The rows a trimmed key is probed on: the Anthropic rows for a key with its prefix, else all.
std::vector<const ProviderSpec*> probe_rows(std::string_view trimmed_key);
// Accepted results first; each group keeps its row order.
void sort_probe_results(std::vector<ProbeResult>& results);
// Probes every chosen row at once and waits for all.
std::vector<ProbeResult> detect_key(const KeyProbe& probe, std::string_view key);
// Each result with its fields in declared order.
OrderedJson probe_results_json(const std::vector<ProbeResult>& results);

// The configured provider's models; empty without a setup.
std::vector<std::string> list_models(const ModelFetch& fetch);

}  // namespace pv
