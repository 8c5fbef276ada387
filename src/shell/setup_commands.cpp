#include "shell/setup_commands.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "base/unicode.hpp"
#include "platform/settings.hpp"
#include "shell/command_texts.hpp"
#include "store/trace.hpp"
#include "tool_impls/process_tools.hpp"

namespace pv {

Json app_state_view(const std::optional<AppConfig>& config) {
  Json view = Json::object();
  view["activated"] = config.has_value();
  if (config) {
    view["model"] = config->model;
    view["provider_id"] = config->provider_id;
    view["provider_label"] = config->provider_label;
  }
  view["version"] = APP_VERSION;
  return view;
}

Json get_state() {
  Json view = app_state_view(load_config());
  // The settings say so where shell commands cannot be sandboxed.
  if (std::optional<std::string> notice = shell_sandbox_notice_if_known())
    view["sandbox_notice"] = std::move(*notice);
  return view;
}

Result<Json> activate(const std::string& provider_id, const std::string& key,
                      const std::string& model, const std::optional<std::string>& base_url) {
  const ProviderSpec* row = find_provider(provider_id);
  if (row == nullptr) return fail(std::string(UNKNOWN_PROVIDER));
  const std::string_view trimmed_key = trim(key);
  const std::string_view trimmed_model = trim(model);
  if (trimmed_key.empty() || trimmed_model.empty()) return fail(std::string(KEY_MODEL_EMPTY));
  const std::string endpoint = base_url.value_or("");
  // The key goes to this address with every chat call: never in the clear to another host.
  if (!endpoint.empty() && !is_secure_or_loopback_url(endpoint))
    return fail(fill(UNSAFE_BASE_URL, {endpoint}));
  AppConfig config{provider_id, std::string(trimmed_key), std::string(trimmed_model), endpoint,
                   row->label};
  if (Status saved = save_config(config); !saved) return std::move(saved).take_error();
  trace_event("activate", Json{{"model", model}, {"provider", provider_id}});
  return get_state();
}

Result<Json> set_model(const std::string& model) {
  std::optional<AppConfig> config = load_config();
  if (!config) return fail(std::string(NOT_ACTIVATED));
  config->model = std::string(trim(model));
  if (Status saved = save_config(*config); !saved) return std::move(saved).take_error();
  return get_state();
}

Json deactivate() {
  clear_config();
  return get_state();
}

std::vector<const ProviderSpec*> probe_rows(std::string_view trimmed_key) {
  if (trimmed_key.substr(0, ANTHROPIC_KEY_PREFIX.size()) == ANTHROPIC_KEY_PREFIX)
    return anthropic_rows();
  std::vector<const ProviderSpec*> rows;
  for (const auto& row : PROVIDERS) rows.push_back(&row);
  return rows;
}

void sort_probe_results(std::vector<ProbeResult>& results) {
  std::stable_partition(results.begin(), results.end(), [](const ProbeResult& r) { return r.ok; });
}

std::vector<ProbeResult> detect_key(const KeyProbe& probe, std::string_view key) {
  const std::string trimmed(trim(key));
  const std::vector<const ProviderSpec*> rows = probe_rows(trimmed);
  std::vector<ProbeResult> results(rows.size());
  std::vector<std::exception_ptr> faults(rows.size());
  auto run_one = [&](std::size_t i) {
    try {
      results[i] = probe(trimmed, *rows[i]);
    } catch (...) {
      faults[i] = std::current_exception();
    }
  };
  // The probe is a blocking request: each row but the first gets a thread, so the reply waits
  // for the slowest provider rather than for the sum.
  std::vector<std::thread> threads;
  std::vector<std::size_t> inline_rows{0};
  for (std::size_t i = 1; i < rows.size(); ++i) {
    try {
      threads.emplace_back(run_one, i);
    } catch (const std::system_error&) {
      inline_rows.push_back(i);
    }
  }
  for (std::size_t i : inline_rows)
    if (i < rows.size()) run_one(i);
  for (auto& t : threads) t.join();
  for (auto& f : faults)
    if (f) std::rethrow_exception(f);
  sort_probe_results(results);
  return results;
}

OrderedJson probe_results_json(const std::vector<ProbeResult>& results) {
  OrderedJson list = OrderedJson::array();
  for (const auto& r : results) list.push_back(write_probe_result(r));
  return list;
}

std::vector<std::string> list_models(const ModelFetch& fetch) {
  std::optional<AppConfig> config = load_config();
  if (!config) return {};
  return fetch(config->provider_id, config->api_key);
}

}  // namespace pv
