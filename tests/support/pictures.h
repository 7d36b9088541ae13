#pragma once
// Pictures made with libvips for the tests, and the size of a picture file.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace korv::testing {

// PNG (or any suffix libvips writes: ".jpg", ".webp") bytes of a plain picture.
inline std::string picture(int width, int height, const char* suffix = ".png") {
  static const bool started = VIPS_INIT("korv-store-tests") == 0;
  EXPECT_TRUE(started);
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", 3, nullptr) != 0) {
    ADD_FAILURE() << vips_error_buffer();
    return {};
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  const int failed = vips_image_write_to_buffer(black, suffix, &buffer, &length, nullptr);
  g_object_unref(black);
  if (failed) {
    ADD_FAILURE() << vips_error_buffer();
    return {};
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

inline PictureSize picture_size(const std::filesystem::path& file) {
  VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
  if (!image) {
    ADD_FAILURE() << vips_error_buffer();
    return {};
  }
  PictureSize size{vips_image_get_width(image), vips_image_get_height(image)};
  g_object_unref(image);
  return size;
}

}  // namespace korv::testing
