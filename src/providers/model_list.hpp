#pragma once
// The provider's model list and the probe of a pasted key. Both rest on one GET of the row's
// "{}/models" (always the table's endpoint, never a stored base_url) and never fail: failures
// become the row's fallback models (fetch_models) or a ProbeResult that says why.
//
// Blocking calls on the caller's thread; each request has its own client and limits of 8 s to
// connect and 10 s in all.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/provider_table.hpp"

namespace pv {

inline constexpr int LIST_TIMEOUT_SECS = 10;

struct ListLimits {
  std::chrono::milliseconds connect{8000};
  std::chrono::milliseconds total{LIST_TIMEOUT_SECS * 1000};
};

// A list of model names in response order, or a failure: status 0 when no response came,
// with "网络错误: {}"; otherwise the status and the body's error message (possibly empty).
struct ModelListOutcome {
  bool ok = false;
  std::vector<std::string> models;
  long status = 0;
  std::string message;
};

ModelListOutcome request_model_list(const ProviderSpec& row, std::string_view api_key,
                                    const ListLimits& limits = {});

// The chat models the provider offers, in known-model order; the row's fallback models when
// the list cannot be had or holds none; empty for an unknown provider id (nothing is sent).
std::vector<std::string> fetch_models(std::string_view provider_id, std::string_view api_key,
                                      const ListLimits& limits = {});

struct ProbeResult {
  std::string provider_id;
  std::string label;
  bool ok = false;
  std::vector<std::string> models;  // empty when not ok
  std::string default_model;        // empty when not ok
  std::string error;                // empty when ok

  bool operator==(const ProbeResult&) const = default;
};

// Whether the provider of this row accepts the key. For a chat-completions row whose model list
// answers neither 200 nor 401/403, or a 403 that names a missing scope or permission (a key
// restricted to chatting), one chat request with "max_tokens" 1 decides by its status; a key it
// accepts is offered with the row's fallback models.
ProbeResult probe_provider_key(std::string api_key, const ProviderSpec& row,
                               const ListLimits& limits = {});

// {"provider_id", "label", "ok", "models", "default_model", "error"} in that declared order.
OrderedJson write_probe_result(const ProbeResult& r);

}  // namespace pv
