#pragma once
// Pictures made with libvips for the script-generator tests and benchmarks: noise, which JPEG
// cannot compress much, so a few images reach the cloud's request budget.
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace korv::test {

// Colour noise around mid-grey; `suffix` is any format libvips writes (".png", ".jpg").
inline std::string noise_picture(int width, int height, double sigma, const char* suffix = ".png") {
  static const bool started = VIPS_INIT("korv-cloud-tests") == 0;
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

inline std::filesystem::path write_picture(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace korv::test
