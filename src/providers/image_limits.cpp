/*
 * Decides whether an image given as a data URL fits a provider row's picture limits. It first
 * checks the byte size, counted either as the base64 text or as the decoded size. When a maximum
 * side is set, it then decodes the data and reads the width and height from a PNG, GIF, WebP or
 * JPEG header. Images that are not data URLs, and pictures whose size cannot be read, pass.
 * image_limit_text renders the same limits for messages.
 */
#include "providers/image_limits.hpp"

#include <array>

namespace pv {
namespace {

// Built at compile time. It holds -1 for every character outside the alphabet, so '=', whitespace
// and URL-safe characters make base64_decode fail.
constexpr auto BASE64_VALUES = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();

// The data of a data URL ("data:{type}[;base64],{data}"), or none for another text.
std::optional<std::string_view> data_url_data(std::string_view image) {
  // The "data:" prefix is matched case-sensitively. The data is everything after the first comma,
  // whether or not ";base64" is present.
  if (image.size() < 5 || image.compare(0, 5, "data:") != 0) return std::nullopt;
  const auto comma = image.find(',', 5);
  if (comma == std::string_view::npos) return std::nullopt;
  return image.substr(comma + 1);
}

// Estimates the decoded length from the text length alone, without checking the characters. "QUJD"
// gives 3. "QUI=" strips to 3 characters, giving 0*3 + (3-1) = 2.
std::size_t decoded_size(std::string_view b64) {
  while (!b64.empty() && b64.back() == '=') b64.remove_suffix(1);
  return b64.size() / 4 * 3 + (b64.size() % 4 == 0 ? 0 : b64.size() % 4 - 1);
}

// Byte readers with no bounds checks, so each caller checks the length first.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}

// Walks the segments that follow the start marker at offset 0. Each segment starts with 0xFF and a
// marker, and most have a big-endian length that counts its own two bytes.
std::optional<ImageSize> jpeg_size(std::string_view b) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // Markers that stand alone, with no length field.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::size_t length = be16(b, i + 2);
    // The start-of-frame markers, all but the DHT, JPG and DAC ones that share the range.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > b.size()) return std::nullopt;
      // After the length comes a precision byte, then the height at i+5 and the width at i+7,
      // stored as width first.
      return ImageSize{be16(b, i + 7), be16(b, i + 5)};
    }
    // A length under 2 could not move i past the segment, so the walk stops there.
    if (length < 2) return std::nullopt;
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

// Every character adds 6 bits, and a byte is output once 8 are pending. Bits left over at the end
// are dropped, and decoding stops at the first '='.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const std::int8_t v = BASE64_VALUES[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // After the first '=', only more '=' may follow.
  for (; i < text.size(); ++i)
    if (text[i] != '=') return std::nullopt;
  return out;
}

std::optional<ImageSize> image_pixel_size(std::string_view b) {
  // Checks the PNG signature, then reads width and height as big-endian at offsets 16 and 20.
  if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
    return ImageSize{be32(b, 16), be32(b, 20)};
  if (b.size() >= 10 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0))
    return ImageSize{le16(b, 6), le16(b, 8)};
  if (b.size() >= 30 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) {
    const std::string_view chunk = b.substr(12, 4);
    // Lossy WebP has 14-bit dimensions. Lossless and extended WebP store each size minus one,
    // hence the +1.
    if (chunk == "VP8 ") return ImageSize{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    if (chunk == "VP8L") {
      const std::uint32_t v = le16(b, 21) | (le16(b, 23) << 16);
      return ImageSize{(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") return ImageSize{le24(b, 24) + 1, le24(b, 27) + 1};
    return std::nullopt;
  }
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xD8)
    return jpeg_size(b);
  return std::nullopt;
}

// The byte limit is checked before any decoding. A max_side of 0 skips the pixel check.
bool image_within_limit(const ProviderSpec& row, std::string_view image) {
  const auto data = data_url_data(image);
  if (!data) return true;
  const PictureLimits& limits = row.pictures.limits;
  const std::size_t counted = limits.counts_base64 ? data->size() : decoded_size(*data);
  if (counted > limits.max_bytes) return false;
  if (limits.max_side == 0) return true;
  const auto bytes = base64_decode(*data);
  const auto size = bytes ? image_pixel_size(*bytes) : std::nullopt;
  // A picture whose size cannot be read is for the provider to judge.
  return !size || (size->width <= limits.max_side && size->height <= limits.max_side);
}

std::string image_limit_text(const ProviderSpec& row) {
  const PictureLimits& limits = row.pictures.limits;
  // Whole megabytes, rounded down by the shift: 5,242,880 gives "5 MB" and 1,500,000 gives "1 MB".
  // The per-side pixel limit is appended only when one is set.
  std::string text = std::to_string(limits.max_bytes >> 20) + " MB";
  if (limits.max_side != 0) text += "、每边 " + std::to_string(limits.max_side) + " 像素";
  return text;
}

}  // namespace pv
