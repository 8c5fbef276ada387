#pragma once
// The update check against the vendor's feed and the download of the installer that it offers.
// The check reads the manifest latest.json {version, url, notes} from the feed address setting
// and compares its version with ours; the download accepts only the installer address that the
// last check offered (a Linux package or archive for this machine), streams it into a temporary
// file in the user's download folder (made, private, when the home has none), renames it over
// the target once the whole body arrived, opens that folder and tells the user how to install it.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/command_texts.hpp"  // APP_VERSION

namespace pv {

inline constexpr int UPDATE_CONNECT_TIMEOUT_SECS = 6;
inline constexpr int UPDATE_CHECK_TIMEOUT_SECS = 10;
inline constexpr int DOWNLOAD_CONNECT_TIMEOUT_SECS = 15;
// No data for this long ends a download; it has no overall limit, as installers are large.
inline constexpr int DOWNLOAD_IDLE_TIMEOUT_SECS = 60;
inline constexpr int UPDATE_MAX_REDIRECTS = 5;
// The largest manifest that is read; a bigger one counts as a failed read.
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = 1u << 20;

// The path that a feed address must end with.
inline constexpr std::string_view UPDATE_FEED_PATH = "/pivora/latest.json";
// The download folder, then the file name taken from the package address.
inline constexpr std::string_view DOWNLOAD_PATH = "{}/{}";

inline constexpr std::string_view UPDATE_URL_INVALID = "更新地址不合法";
inline constexpr std::string_view UPDATE_URL_NOT_LINUX =
    "更新地址不是 Linux 安装包(.deb、.AppImage、.tar.gz 或 .tar.xz)";
// The package's processor (from its name), then this machine's.
inline constexpr std::string_view UPDATE_OTHER_MACHINE = "这个安装包是给 {} 电脑的,这台电脑是 {}";
inline constexpr std::string_view DOWNLOAD_FAILED = "下载失败: {}";
inline constexpr std::string_view DOWNLOAD_WRITE_FAILED = "写入失败: {}";
// The download folder, the file name, then what to do with it, by the kind of package.
inline constexpr std::string_view DOWNLOAD_DONE = "新版已下载到 {},已打开这个文件夹:{}。{}";
inline constexpr std::string_view INSTALL_DEB =
    "在终端运行 sudo apt install {} 安装,装好后重新打开皮沃。";
inline constexpr std::string_view INSTALL_APPIMAGE =
    "给它执行权限(chmod +x {})后运行它,就是新版皮沃。";
inline constexpr std::string_view INSTALL_ARCHIVE = "解压后用其中的程序替换现在的皮沃,再重新打开。";

// The kinds of Linux package the update accepts, by the end of the file name (exact bytes).
enum class PackageKind { Deb, AppImage, Archive };
struct PackageSuffix {
  std::string_view suffix;
  PackageKind kind;
};
inline constexpr PackageSuffix PACKAGE_SUFFIXES[] = {
    {".deb", PackageKind::Deb},        {".AppImage", PackageKind::AppImage},
    {".tar.gz", PackageKind::Archive}, {".tgz", PackageKind::Archive},
    {".tar.xz", PackageKind::Archive},
};

// The kind of package a file name names, or nothing.
std::optional<PackageKind> package_kind(std::string_view name);

// The processor a package's file name names (amd64, x86_64, arm64, ...), as this machine would
// call it ("x86_64", "aarch64", ...); nothing when the name names none.
std::optional<std::string> package_machine(std::string_view name);

// This machine's processor, in the same terms (uname).
std::string this_machine();

// Why download_update would refuse this package address on this machine (not https, not a
// Linux package, a file name with a backslash, a package for another processor); nothing when it
// would take it.
std::optional<std::string> package_refusal(std::string_view url);

// UPDATE_FEED_URL: the setting PIVORA_UPDATE_FEED_URL when it is an https address (or http to
// a loopback host) whose path ends UPDATE_FEED_PATH; empty otherwise, and then no check is made.
std::string update_feed_address();

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// Leading lower-case "v"s dropped, the part before the first "-", its first three
// dot-separated pieces as unsigned decimal numbers (an optional single "+"); any piece that is
// missing or not such a number, or that overflows, gives 0. Never fails.
VersionTriple parse_version(std::string_view text);

// The feed's document: a key that is absent or not a string counts as absent, and so does an
// empty "version" or "url".
struct UpdateManifest {
  std::optional<std::string> version;
  std::optional<std::string> url;
  std::optional<std::string> notes;
};

UpdateManifest manifest_from_json(const Json& doc);

// The check's answer. `current` is set when the feed was read; `update` offers the manifest's
// version (as served), url and notes (empty when absent).
struct UpdateInfo {
  bool update = false;
  std::optional<std::string> current;
  std::string version;
  std::string url;
  std::string notes;
};

// The reply object, keys in byte order.
Json update_info_json(const UpdateInfo& info);

// The limits of the requests; tests shorten them.
struct UpdateLimits {
  std::chrono::milliseconds check_connect{std::chrono::seconds(UPDATE_CONNECT_TIMEOUT_SECS)};
  std::chrono::milliseconds check_total{std::chrono::seconds(UPDATE_CHECK_TIMEOUT_SECS)};
  std::chrono::milliseconds download_connect{std::chrono::seconds(DOWNLOAD_CONNECT_TIMEOUT_SECS)};
  std::chrono::milliseconds download_idle{std::chrono::seconds(DOWNLOAD_IDLE_TIMEOUT_SECS)};
};

// Reads the feed and answers whether it offers a newer version that download_update would take
// here (a newer one without such a package is traced as "update_skip" and not offered). Never
// fails. A positive answer becomes the offer that download_update accepts; a feed read that
// offers nothing newer clears it; a failed read leaves it as it was. Blocks the calling thread for
// the request.
UpdateInfo check_update(const UpdateLimits& limits = {});

// The installer address of the standing offer, or empty.
std::string offered_update_url();

// The user's download folder: XDG_DOWNLOAD_DIR of xdg-user-dirs, else home + "/Downloads".
std::string download_folder();

// The download folder named by the text of a user-dirs.dirs file ("$HOME/..." or an absolute
// path in quotes), with home in place of $HOME; nothing when the file names none.
std::optional<std::string> user_dirs_download_dir(std::string_view file_text,
                                                  std::string_view home);

// Downloads the offered package into the download folder, opens that folder and says what to do
// with the file. Gives the reply text,
// or one of the error texts above. Blocks the calling thread for the download and the opener.
Result<std::string> download_update(const std::string& url, const UpdateLimits& limits = {});

}  // namespace pv
