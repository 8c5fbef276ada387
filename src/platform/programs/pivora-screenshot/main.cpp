// pivora-screenshot OUTPUT.png: writes the X11 root window (the whole screen, every monitor)
// as a PNG file, readable by its owner only. The file appears only complete (it is written beside
// the target and renamed), so a failed capture never leaves a partial image. On failure the reason
// goes to standard error as one line and the exit status is 1.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/os_error.hpp"

namespace {

constexpr const char* USAGE = "用法: pivora-screenshot 输出.png";
constexpr const char* NO_DISPLAY = "没有可用的显示(DISPLAY 未设置)";
constexpr const char* CANNOT_CONNECT = "无法连接显示 ";
constexpr const char* CAPTURE_FAILED = "读取屏幕图像失败: ";
constexpr const char* UNSUPPORTED_VISUAL = "不支持的显示格式(只支持真彩色)";
constexpr const char* CONNECTION_LOST = "与显示的连接中断";
constexpr const char* WRITE_FAILED = "写 PNG 失败: ";

// Filled by `on_x_error` with the text of the last X protocol error; `main` reports it after a
// failed request, or "?" when it stayed empty.
std::string g_x_error;

// Replaces Xlib's default handler, which ends the process, so the failing call returns and `main`
// can report the recorded text and exit with status 1.
int on_x_error(Display* display, XErrorEvent* event) {
  char text[256] = {0};
  XGetErrorText(display, event->error_code, text, sizeof text);
  g_x_error = text;
  return 0;
}

// Xlib ends the process if this handler returns, so it exits here itself; `_Exit` skips atexit
// handlers and static destructors.
int on_x_io_error(Display*) {
  std::fprintf(stderr, "%s\n", CONNECTION_LOST);
  std::_Exit(1);
}

// Returns 1 so a failure can be reported and returned from `main` in one statement.
int report(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 1;
}

// One colour channel of a pixel, scaled to 8 bits.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 0;

  // `__builtin_ctzl` is undefined for 0, hence the early return; `max` stays 0 and `of` then
  // yields 0 instead of dividing by zero.
  explicit Channel(unsigned long m) : mask(m) {
    if (m == 0) return;
    shift = __builtin_ctzl(m);
    max = m >> shift;
  }
  unsigned char of(unsigned long pixel) const {
    if (max == 0) return 0;
    // Example with mask 0xf800: shift 11, max 31; a field value of 31 gives 255, and 16 gives
    // 16*255/31 = 131.
    return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
  }
};

std::vector<unsigned char> to_rgb(XImage* image) {
  const int w = image->width;
  const int h = image->height;
  // Multiplied as `size_t`, so a large screen cannot overflow `int` in w*h*3.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  unsigned char* out = rgb.data();
  // In this layout a pixel 0x00112233 lies in memory as bytes 33 22 11 00, so red is byte 2, green
  // byte 1 and blue byte 0, which the loop copies directly.
  const bool common_layout = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                             image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                             image->blue_mask == 0xff;
  if (common_layout) {
    for (int y = 0; y < h; ++y) {
      const auto* row =
          reinterpret_cast<const unsigned char*>(image->data) +
          static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line);
      for (int x = 0; x < w; ++x) {
        *out++ = row[4 * x + 2];
        *out++ = row[4 * x + 1];
        *out++ = row[4 * x];
      }
    }
    return rgb;
  }
  const Channel r(image->red_mask), g(image->green_mask), b(image->blue_mask);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Other layouts go through `XGetPixel`, which handles any depth and byte order, one call per
      // pixel.
      const unsigned long p = XGetPixel(image, x, y);
      *out++ = r.of(p);
      *out++ = g.of(p);
      *out++ = b.of(p);
    }
  }
  return rgb;
}

int write_png(const std::string& path, const std::vector<unsigned char>& rgb, int w, int h) {
  // The temporary name sits beside the target, so the final rename stays on one file system; the
  // process ID keeps runs at the same time apart.
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  // The user's screen is for the user alone.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return report(WRITE_FAILED + pv::error_text(errno));
  // `O_CREAT` keeps the mode of a file that already exists under this name, so the mode is forced
  // here.
  fchmod(fd, 0600);
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    const std::string why = pv::error_text(errno);
    close(fd);
    std::remove(tmp.c_str());
    return report(WRITE_FAILED + why);
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGB;
  // The RGB buffer is tightly packed, so each row is w*3 bytes.
  const int written = png_image_write_to_stdio(&image, f, 0, rgb.data(), w * 3, nullptr);
  const std::string png_message = image.message;
  png_image_free(&image);
  const bool flushed = std::fflush(f) == 0;
  // Saved before `fclose`, which may change `errno`; a failed flush is reported with this value,
  // otherwise `fclose`'s own error.
  const int flush_errno = errno;
  if (std::fclose(f) != 0 || !flushed || !written) {
    const std::string why = !written ? png_message : pv::error_text(flushed ? errno : flush_errno);
    std::remove(tmp.c_str());
    return report(WRITE_FAILED + why);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = pv::error_text(errno);
    std::remove(tmp.c_str());
    return report(WRITE_FAILED + why);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A usage error exits with 2, apart from the status 1 of a failed capture.
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "%s\n", USAGE);
    return 2;
  }
  const char* name = std::getenv("DISPLAY");
  // `XOpenDisplay(nullptr)` reads DISPLAY; checking it first gives a clearer reason.
  if (name == nullptr || *name == '\0') return report(NO_DISPLAY);

  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_x_io_error);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return report(std::string(CANNOT_CONNECT) + name);

  const Window root = DefaultRootWindow(display);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(display, root, &attrs) == 0)
    return report(CAPTURE_FAILED + (g_x_error.empty() ? std::string("?") : g_x_error));
  // Only these classes describe pixels by channel masks, which `to_rgb` needs.
  if (attrs.visual->c_class != TrueColor && attrs.visual->c_class != DirectColor)
    return report(UNSUPPORTED_VISUAL);

  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (image == nullptr)
    return report(CAPTURE_FAILED + (g_x_error.empty() ? std::string("?") : g_x_error));
  const std::vector<unsigned char> rgb = to_rgb(image);
  // Width and height are taken before `XDestroyImage` frees the image, and the display is closed
  // before the file is written.
  const int w = image->width;
  const int h = image->height;
  XDestroyImage(image);
  XCloseDisplay(display);
  return write_png(argv[1], rgb, w, h);
}
