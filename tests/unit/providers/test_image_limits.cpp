// The picture limits of the two API styles and the pixel size a picture file declares.
#include <gtest/gtest.h>

#include <string>

#include "providers/image_limits.hpp"

namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(ImageLimits, PixelSizeOfEachFormat) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + bytes({0, 0, 0, 13}) + "IHDR" +
                          bytes({0, 0, 0x23, 0x29, 0, 0, 0, 0x64, 8, 6, 0, 0, 0});
  const std::string gif = "GIF89a" + bytes({0x40, 0x01, 0xF0, 0x00});
  // An APP1 segment of 300 bytes before the frame, as cameras write their EXIF data.
  std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x01, 0x2C});
  jpeg += std::string(298, 'e');
  jpeg += bytes({0xFF, 0xC4, 0x00, 0x04, 0, 0});  // a table (0xC4) is no frame
  jpeg += bytes({0xFF, 0xC2, 0x00, 0x11, 0x08, 0x0B, 0xB8, 0x1F, 0x40, 0x03});
  const std::string riff = "RIFF" + bytes({0, 0, 0, 0}) + "WEBP";
  const std::string vp8x =
      riff + "VP8X" + bytes({10, 0, 0, 0, 0, 0, 0, 0}) + bytes({0x3F, 0x1F, 0, 0x0F, 0, 0});
  const std::string vp8l =
      riff + "VP8L" + bytes({0, 0, 0, 0, 0x2F}) + bytes({0x3F, 0xC0, 0x07, 0x00}) + "padding";
  const std::string vp8 =
      riff + "VP8 " + bytes({0, 0, 0, 0, 0, 0, 0, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0, 0x01});
  struct Case {
    const char* name;
    std::string file;
    std::optional<pv::ImageSize> size;
  } cases[] = {
      {"png", png, pv::ImageSize{9001, 100}},
      {"gif", gif, pv::ImageSize{320, 240}},
      {"jpeg after exif", jpeg, pv::ImageSize{8000, 3000}},
      {"webp extended", vp8x, pv::ImageSize{8000, 16}},
      {"webp lossless", vp8l, pv::ImageSize{64, 32}},
      {"webp lossy", vp8, pv::ImageSize{640, 480}},
      {"cut png", png.substr(0, 20), std::nullopt},
      {"jpeg without frame", jpeg.substr(0, 310), std::nullopt},
      {"text", "hello, world, not a picture", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = pv::image_pixel_size(c.file);
    ASSERT_EQ(got.has_value(), c.size.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->width, c.size->width) << c.name;
      EXPECT_EQ(got->height, c.size->height) << c.name;
    }
  }
}

TEST(ImageLimits, Base64DecodesWithOrWithoutPaddingAndRefusesOtherCharacters) {
  EXPECT_EQ(pv::base64_decode("aGk="), "hi");
  EXPECT_EQ(pv::base64_decode("aGk"), "hi");
  EXPECT_EQ(pv::base64_decode("aGVsbG8gd29ybGQ="), "hello world");
  EXPECT_EQ(pv::base64_decode(""), "");
  EXPECT_FALSE(pv::base64_decode("aG k="));
  EXPECT_FALSE(pv::base64_decode("aG=k"));
}

// The Messages limit is on the base64 text: 5 MiB of it holds 3.75 MiB of picture.
TEST(ImageLimits, EachStyleItsOwnLimit) {
  const pv::ProviderSpec& messages = *pv::find_provider("anthropic");
  const pv::ProviderSpec& chat = *pv::find_provider("qwen");
  const auto url = [](std::size_t b64_chars) {
    return "data:image/png;base64," + std::string(b64_chars, 'A');
  };
  EXPECT_TRUE(pv::image_within_limit(messages, url(5u << 20)));
  EXPECT_FALSE(pv::image_within_limit(messages, url((5u << 20) + 4)));
  EXPECT_TRUE(pv::image_within_limit(chat, url((5u << 20) + 4)));
  EXPECT_TRUE(pv::image_within_limit(chat, url((20u << 20) / 3 * 4)));
  EXPECT_FALSE(pv::image_within_limit(chat, url((20u << 20) / 3 * 4 + 8)));
  EXPECT_TRUE(
      pv::image_within_limit(messages, "https://example.org/big.png"));  // not ours to judge
  EXPECT_EQ(pv::image_limit_text(messages), "5 MB、每边 8000 像素");
  EXPECT_EQ(pv::image_limit_text(chat), "20 MB");
}

}  // namespace
