#include "agent/task_state.hpp"

namespace pv {

Result<StreamResult> call_model(const ModelCall& call, const AppConfig& config,
                                const std::vector<Msg>& messages, const std::vector<ToolDef>& tools,
                                const std::vector<Json>& mcp_tools,
                                const std::atomic<bool>& stop_flag,
                                const StreamEventSink& on_event) {
  if (call) return call(config, messages, tools, mcp_tools, stop_flag, on_event);
  return stream_chat(config, messages, tools, mcp_tools, stop_flag, on_event);
}

}  // namespace pv
