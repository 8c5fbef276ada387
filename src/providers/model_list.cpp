#include "providers/model_list.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/http.hpp"
#include "providers/stream_chat.hpp"

namespace pv {
namespace {

constexpr const char* NETWORK_ERROR = "网络错误: ";

HttpRequest list_request(const ListLimits& limits) {
  HttpRequest req;
  req.schemes = HttpSchemes::SecureOrLoopback;
  req.connect_timeout = limits.connect;
  req.total_timeout = limits.total;
  req.max_body_bytes = 16u << 20;
  return req;
}

std::string http_number(long status) {
  return "HTTP " + std::to_string(status);
}

ProbeResult rejected(const ProviderSpec& row, std::string error) {
  ProbeResult r;
  r.provider_id = row.id;
  r.label = row.label;
  r.error = std::move(error);
  return r;
}

// A key the provider took without a list to show: the row's fallback models, the first as default.
ProbeResult accepted_without_list(const ProviderSpec& row) {
  ProbeResult r;
  r.provider_id = row.id;
  r.label = row.label;
  r.ok = true;
  r.models = row.fallback_models;
  r.default_model = r.models.empty() ? std::string() : r.models.front();
  return r;
}

// A rate limit comes after the key was authenticated: the key is good, only busy.
constexpr long RATE_LIMITED = 429;

// A key restricted to some scopes (OpenAI's project keys) may chat without reading the model
// list: "Missing scopes: api.model.read", "insufficient permissions".
constexpr std::string_view MISSING_RIGHT_MARKERS[] = {"scope", "permission"};

bool names_missing_right(long status, std::string_view message) {
  if (status != 403) return false;
  return contains_any(to_lower(message), MISSING_RIGHT_MARKERS);
}

}  // namespace

ModelListOutcome request_model_list(const ProviderSpec& row, std::string_view api_key,
                                    const ListLimits& limits) {
  HttpRequest req = list_request(limits);
  req.url = row.base_url() + "/models";
  if (row.anthropic_api) {
    req.headers = {{"x-api-key", std::string(api_key)}, {"anthropic-version", ANTHROPIC_VERSION}};
  } else {
    req.headers = {{"Authorization", "Bearer " + std::string(api_key)}};
  }
  const HttpOutcome out = http_send(req);
  ModelListOutcome res;
  if (!out.response_started || out.response.status == 0) {
    res.message = NETWORK_ERROR + out.error;
    return res;
  }
  res.status = out.response.status;
  Json body = out.ok() ? json_parse_lenient(utf8_lossy(out.response.body)) : Json::object();
  if (body.is_discarded()) body = Json::object();

  if (res.status == 200) {
    res.ok = true;
    if (body.is_object()) {
      const auto data = body.find("data");
      if (data != body.end() && data->is_array()) {
        for (const auto& el : *data) {
          if (!el.is_object()) continue;
          const auto id = el.find("id");
          if (id == el.end() || !id->is_string()) continue;
          const std::string& name = id->get_ref<const std::string&>();
          if (is_chat_model(name)) res.models.push_back(name);
        }
      }
    }
    return res;
  }
  if (body.is_object()) {
    const auto err = body.find("error");
    if (err != body.end() && err->is_object()) {
      const auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) {
        res.message = msg->get<std::string>();
        return res;
      }
    }
    const auto msg = body.find("message");
    if (msg != body.end() && msg->is_string()) res.message = msg->get<std::string>();
  }
  return res;
}

std::vector<std::string> fetch_models(std::string_view provider_id, std::string_view api_key,
                                      const ListLimits& limits) {
  const ProviderSpec* row = find_provider(provider_id);
  if (!row) return {};
  ModelListOutcome list = request_model_list(*row, api_key, limits);
  if (!list.ok || list.models.empty()) return row->fallback_models;
  sort_models_by_known_order(*row, list.models);
  return std::move(list.models);
}

ProbeResult probe_provider_key(std::string api_key, const ProviderSpec& row,
                               const ListLimits& limits) {
  ModelListOutcome list = request_model_list(row, api_key, limits);
  if (list.ok) {
    ProbeResult r;
    r.provider_id = row.id;
    r.label = row.label;
    r.ok = true;
    r.default_model = preferred_model(row, list.models);
    r.models = std::move(list.models);
    return r;
  }
  if (row.anthropic_api && list.status == RATE_LIMITED) return accepted_without_list(row);
  const bool may_chat = !row.anthropic_api && names_missing_right(list.status, list.message);
  if (!may_chat &&
      (list.status == 0 || list.status == 401 || list.status == 403 || row.anthropic_api))
    return rejected(row, list.message.empty() ? http_number(list.status) : list.message);

  // Some compatible providers have no model list, and a restricted key may not read it: a
  // minimal chat request tells by its status.
  HttpRequest req = list_request(limits);
  req.method = "POST";
  req.url = row.base_url() + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  const std::string model =
      row.fallback_models.empty() ? std::string("probe") : row.fallback_models.front();
  req.body = json_dump(Json{{"max_tokens", 1},
                            {"messages", Json::array({Json{{"content", "hi"}, {"role", "user"}}})},
                            {"model", model}});
  req.max_body_bytes = 0;  // the status alone decides
  const HttpOutcome out = http_send(req);
  if (!out.response_started || out.response.status == 0)
    return rejected(row, NETWORK_ERROR + out.error);
  const long status = out.response.status;
  // A 429 (RATE_LIMITED) verifies the key; a 5xx says nothing about the key, so it verifies none.
  if (status == 401 || status == 403 || status >= 500) return rejected(row, http_number(status));
  return accepted_without_list(row);
}

OrderedJson write_probe_result(const ProbeResult& r) {
  OrderedJson j = OrderedJson::object();
  j["provider_id"] = r.provider_id;
  j["label"] = r.label;
  j["ok"] = r.ok;
  j["models"] = r.models;
  j["default_model"] = r.default_model;
  j["error"] = r.error;
  return j;
}

}  // namespace pv
