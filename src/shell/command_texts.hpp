#pragma once
// The fixed texts of the page's commands, byte for byte. "{}" marks where a value goes (fill,
// base/text.hpp).

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace pv {

inline constexpr std::string_view APP_VERSION = "0.4.0";

// The shell's own refusals: a name that is no command; an absent, null or mistyped argument.
inline constexpr std::string_view UNKNOWN_COMMAND = "未知命令: {}";
inline constexpr std::string_view BAD_ARGUMENT = "命令 {} 的参数 {} 缺失或类型不对";
// An exception that escaped a command's body: the command, the exception's text.
inline constexpr std::string_view COMMAND_FAULT = "命令 {} 内部错误: {}";

inline constexpr std::string_view UPDATE_NOT_WIRED = "更新检查尚未接入";

inline constexpr std::string_view NOT_ACTIVATED_SEND = "还没激活:先粘贴 API Key";
inline constexpr std::string_view TASK_BUSY = "上一个任务还在进行,先等它完成或点停止";

inline constexpr std::string_view UNKNOWN_PROVIDER = "未知 provider";
inline constexpr std::string_view KEY_MODEL_EMPTY = "key 和模型不能为空";
inline constexpr std::string_view UNSAFE_BASE_URL =
    "不安全的接口地址(只允许 https,或本机的 http): {}";
inline constexpr std::string_view NOT_ACTIVATED = "未激活";

inline constexpr std::string_view OPEN_CRASHED = "打开线程崩溃: {}";
inline constexpr std::string_view INSTALL_CRASHED = "安装线程崩溃: {}";
inline constexpr std::string_view TEST_CRASHED = "测试线程崩溃: {}";
// The description of a pool job that ended with an exception: job number, command, fault.
inline constexpr std::string_view WORKER_FAULT = "任务 {} ({}) 因未处理的异常结束: {}";

}  // namespace pv
