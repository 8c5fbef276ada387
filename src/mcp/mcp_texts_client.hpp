#pragma once
// The fixed texts of the MCP client's tools and configuration commands, byte for byte.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace pv::mcp_text {

using pv::fill;

// Results of call_mcp_tool ("{}" filled in order).
inline constexpr const char* BAD_TOOL_NAME = "MCP 工具名不合法:{}";
inline constexpr const char* NO_SERVER = "找不到 MCP server:{}(可能已被删除)";
inline constexpr const char* SERVER_DENIED = "MCP server「{}」被设为拒绝,不执行。";
inline constexpr const char* CALL_RESULT = "MCP 结果(status={};server={};tool={}):\n{}";
inline constexpr const char* CALL_FAILED = "MCP 工具失败:server={};tool={};error={}";

// Tool definitions.
inline constexpr const char* TOOL_DESCRIPTION = "[外部 MCP:{} trust={}] {}";
inline constexpr const char* TOOL_NO_DESCRIPTION = "外部 MCP 工具";

// test_mcp_server.
inline constexpr const char* TEST_NOT_CONFIGURED = "配置里没有这个 server(或条目缺 name/command)";
inline constexpr const char* TEST_LIST_CUT = "工具列表只读了前 {} 页,服务器还有更多工具没有列出";
inline constexpr const char* TEST_LIST_TOO_BIG = "工具列表太大,只读了前 {} 个工具";
inline constexpr const char* TEST_MODEL_CUT =
    "每次请求最多给模型 {} 个 MCP 工具,这个 server 最多有 {} 个会交给模型";
inline constexpr const char* TEST_BYTES_CUT =
    "工具定义每次请求最多占 {} 字节,这个 server 最多有 {} 个工具会交给模型";
inline constexpr const char* TEST_NOTE_SEPARATOR = ";";
// A start of a package launcher that timed out ("{}": npx or uvx).
inline constexpr const char* LAUNCHER_HINT =
    "({} 第一次启动要先下载安装包,可能要几分钟;装好之前会超时,可在 MCP 设置里点「测试」等它装好)";

// The task's notice of servers that were not ready in time ("{}": their names, joined).
inline constexpr const char* TASK_SERVERS_LATE = "MCP 服务器 {} 启动超时,这次任务不用它的工具";
inline constexpr const char* NAME_SEPARATOR = "、";
// Ends a tool description or stands for a schema that was over its cap.
inline constexpr const char* TOOL_DESCRIPTION_CUT = "…[描述过长,已截断]";
inline constexpr const char* TOOL_SCHEMA_CUT = "[参数结构过长,已省略;按工具说明传参]";

// Configuration commands.
inline constexpr const char* NAME_EMPTY = "名字不能为空";
inline constexpr const char* COMMAND_EMPTY = "启动命令不能为空";
inline constexpr const char* FIX_CONFIG_FIRST = "{};请先修复或删除 mcp.json";
inline constexpr const char* NO_SUCH_SERVER = "没有这个 MCP server";

}  // namespace pv::mcp_text
