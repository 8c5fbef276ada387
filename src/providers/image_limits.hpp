#pragma once
// What a provider takes of one picture, by its row's PictureLimits. The Messages API refuses a
// picture whose base64 data is over 5 MB (the limit is on the encoded text, not on the
// picture's own bytes) or that is over 8000 pixels on a side; the chat-completions providers
// take pictures up to 20 MB. A request with a picture over its row's limit is refused whole, so
// such a picture is never sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/provider_table.hpp"

namespace pv {

// Whether the picture of a data URL is within the row's limit. An image that is no data URL
// (an address the provider fetches itself) is not judged here.
bool image_within_limit(const ProviderSpec& row, std::string_view image);

// The row's limit in words, for the notice of a picture left out: "5 MB、每边 8000 像素".
std::string image_limit_text(const ProviderSpec& row);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixel size a PNG, GIF, WebP or JPEG file declares, or none for another or a cut file.
std::optional<ImageSize> image_pixel_size(std::string_view bytes);

// The bytes of base64 text (padding optional); none when it holds another character.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace pv
