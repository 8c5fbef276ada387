#pragma once
// The fixed texts of the skill commands, byte for byte (ASCII punctuation inside the Chinese).

#include <string_view>

namespace pv::skill_text {

inline constexpr std::string_view INVALID_ID = "非法技能 id";
inline constexpr std::string_view OUTSIDE_FOLDER = "路径越界";
inline constexpr std::string_view ONLY_PREFIX_BEFORE = "只支持 ";
inline constexpr std::string_view ONLY_PREFIX_AFTER = " 开头的公开仓库地址";
inline constexpr std::string_view BAD_CHARACTER = "地址包含非法字符";
inline constexpr std::string_view NO_REPO_NAME = "无法从地址解析出有效仓库名";
inline constexpr std::string_view EXISTS_BEFORE = "「";
inline constexpr std::string_view EXISTS_AFTER = "」已存在,先删除再重装";
inline constexpr std::string_view GIT_UNAVAILABLE = "git 不可用: ";
inline constexpr std::string_view CLONE_FAILED = "克隆失败: ";
inline constexpr std::string_view NO_MANIFEST =
    "这个仓库里没找到 SKILL.md(技能需含 frontmatter 的 SKILL.md)";
inline constexpr std::string_view INSTALLED_BEFORE = "已安装 ";
inline constexpr std::string_view INSTALLED_MIDDLE = " 个技能:";
inline constexpr std::string_view LABEL_SEPARATOR = "、";
inline constexpr std::string_view UNNAMED = "(未命名)";
inline constexpr std::string_view NOT_FOUND_BEFORE = "没有名为「";
// Ends a use_skill answer whose body was longer than the cap.
inline constexpr std::string_view BODY_CUT = "\n…[技能正文超过 128 KiB 的上限,后面的部分没有给出]";
// "读不到 {path}: {why};..." when enabled.json is there but cannot be read.
inline constexpr std::string_view FLAGS_UNREADABLE_BEFORE = "读不到 ";
inline constexpr std::string_view FLAGS_UNREADABLE_AFTER =
    ";这个文件已原样保留,开关没有改。修好或删掉它再试";
inline constexpr std::string_view FLAGS_NOT_AN_OBJECT = "不是有效的 JSON 对象";
inline constexpr std::string_view FLAGS_WRITE_FAILED = "写 enabled.json 失败: ";

// Ends a description cut for the system prompt.
inline constexpr std::string_view DESCRIPTION_CUT = "…";
// The last line of a skill list past its size cap: how many more, then their ids.
inline constexpr std::string_view MORE_SKILLS =
    "- 另有 {} 个已启用技能(说明从略,需要时用 use_skill 取完整指令):";
inline constexpr std::string_view MORE_SKILLS_SEPARATOR = "、";
inline constexpr std::string_view MORE_SKILLS_CUT = "…";
inline constexpr std::string_view NOT_FOUND_AFTER = "」的技能,先确认它已安装且名字对得上";

}  // namespace pv::skill_text
