#include "platform/linux/png_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/linux/system_error.h"

namespace vk {

Result<ScreenImage> readPngFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!file) return fail(systemError("open", path, errno));

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  const auto unreadable = [&png] {
    const std::string reason = png.message;
    png_image_free(&png);
    return fail("không đọc được ảnh chụp: " + reason);
  };
  if (!png_image_begin_read_from_stdio(&png, file.get())) return unreadable();
  png.format = PNG_FORMAT_BGRA;
  const std::size_t stride = std::size_t{4} * png.width;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(stride * png.height);
  if (!png_image_finish_read(&png, nullptr, pixels->data(), static_cast<png_int_32>(stride), nullptr))
    return unreadable();

  ScreenImage shot;
  shot.width = static_cast<int>(png.width);
  shot.height = static_cast<int>(png.height);
  shot.stride = stride;
  shot.pixels = pixels->data();
  shot.storage = std::move(pixels);
  return shot;
}

}  // namespace vk
