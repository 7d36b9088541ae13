#pragma once
// Pictures made with libvips for the tests, and the size of a picture file.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/files.h"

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

// Colour noise around mid-grey, which JPEG cannot compress much, so a few pictures reach the
// cloud's request budget; `suffix` is any format libvips writes (".png", ".jpg").
inline std::string noise_picture(int width, int height, double sigma, const char* suffix = ".png") {
  static const bool started = VIPS_INIT("korv-tests") == 0;
  if (!started) throw std::runtime_error("libvips did not start");
  VipsImage* bands[3] = {};
  for (auto& band : bands)
    if (vips_gaussnoise(&band, width, height, "sigma", sigma, "mean", 128.0, nullptr) != 0)
      throw std::runtime_error(vips_error_buffer());
  VipsImage* joined = nullptr;
  VipsImage* pixels = nullptr;
  const bool failed = vips_bandjoin(bands, &joined, 3, nullptr) != 0 || vips_cast_uchar(joined, &pixels, nullptr) != 0;
  for (auto* band : bands) g_object_unref(band);
  if (joined) g_object_unref(joined);
  if (failed) throw std::runtime_error(vips_error_buffer());
  void* buffer = nullptr;
  std::size_t length = 0;
  const int write_failed = vips_image_write_to_buffer(pixels, suffix, &buffer, &length, nullptr);
  g_object_unref(pixels);
  if (write_failed) throw std::runtime_error(vips_error_buffer());
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// A noise picture written to `path` (its suffix chooses the format); answers the path.
inline std::filesystem::path noise_picture_file(const std::filesystem::path& path, int width, int height, double sigma) {
  test::write_file(path, noise_picture(width, height, sigma, path.extension().string().c_str()));
  return path;
}

}  // namespace korv::testing
