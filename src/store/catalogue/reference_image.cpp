#include "store/catalogue/reference_image.h"

#include "platform/memory.h"

#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korv {

namespace {

std::once_flag vips_started;

void start_vips() {
  // A throw leaves the flag unset, so a later call tries again.
  std::call_once(vips_started, [] {
    if (VIPS_INIT("korvel") != 0) {
      vips_error_clear();
      throw std::runtime_error("libvips could not be initialised");
    }
    // Uploaded bytes never reach the loaders libvips does not vouch for (ImageMagick, MATLAB,
    // FITS, CSV and the like); JPEG, PNG, WebP, GIF, TIFF and HEIF stay available.
    vips_block_untrusted_set(TRUE);
    // The operation cache keys a buffer load by the buffer's address and length: a later image
    // placed where a freed one lay would be answered with the earlier picture.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
  });
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

struct AreaUnref {
  void operator()(VipsArrayDouble* array) const { vips_area_unref(VIPS_AREA(array)); }
};

[[noreturn]] void fail() {
  // The buffer is process-wide and only grows; the operator sees our own message anyway.
  vips_error_clear();
  throw InvalidReferenceImageError();
}

// Runs one libvips operation that writes its result to `*out`.
template <class Operation>
Image run(Operation&& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) {
    if (out) g_object_unref(out);
    fail();
  }
  return Image(out);
}

// Loaders are lazy: this reads the header and decodes no pixel.
Image open_header(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                                VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) vips_error_clear();
  return Image(image);
}

// Grey, CMYK, 16-bit and alpha pictures leave the thumbnail as they came in; the consumers of a
// reference image expect three 8-bit sRGB bands and no transparency.
Image to_opaque_srgb(Image picture) {
  if (vips_image_get_interpretation(picture.get()) != VIPS_INTERPRETATION_sRGB &&
      vips_colourspace_issupported(picture.get())) {
    picture = run([&](VipsImage** out) {
      return vips_colourspace(picture.get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
  }
  if (vips_image_get_format(picture.get()) != VIPS_FORMAT_UCHAR) {
    picture = run([&](VipsImage** out) {
      return vips_cast(picture.get(), out, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr);
    });
  }
  if (vips_image_hasalpha(picture.get())) {
    const std::unique_ptr<VipsArrayDouble, AreaUnref> white(vips_array_double_newv(1, 255.0));
    picture = run([&](VipsImage** out) {
      return vips_flatten(picture.get(), out, "background", white.get(), "max_alpha", 255.0, nullptr);
    });
    if (vips_image_get_format(picture.get()) != VIPS_FORMAT_UCHAR) {
      picture = run([&](VipsImage** out) {
        return vips_cast(picture.get(), out, VIPS_FORMAT_UCHAR, nullptr);
      });
    }
  }
  // Pictures whose interpretation libvips cannot convert (an untagged band set) still become
  // three bands: the first band repeated, or the first three kept.
  const int bands = vips_image_get_bands(picture.get());
  if (bands < 3) {
    Image first = run([&](VipsImage** out) { return vips_extract_band(picture.get(), out, 0, nullptr); });
    VipsImage* copies[3] = {first.get(), first.get(), first.get()};
    picture = run([&](VipsImage** out) { return vips_bandjoin(copies, out, 3, nullptr); });
  } else if (bands > 3) {
    picture = run([&](VipsImage** out) {
      return vips_extract_band(picture.get(), out, 0, "n", 3, nullptr);
    });
  }
  picture = run([&](VipsImage** out) {
    return vips_copy(picture.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
  // The pixels are sRGB now: a profile of the grey, CMYK or 16-bit source would misdescribe
  // them, and an sRGB one only adds kilobytes that every reader assumes anyway.
  vips_image_remove(picture.get(), VIPS_META_ICC_NAME);
  return picture;
}

}  // namespace

std::optional<PixelSize> image_pixel_size(std::string_view bytes) {
  try {
    start_vips();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Image header = open_header(bytes);
  if (!header) return std::nullopt;
  const PixelSize size{vips_image_get_width(header.get()), vips_image_get_height(header.get())};
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  return size;
}

bool image_decodes(std::string_view bytes) {
  if (bytes.empty()) return false;
  try {
    start_vips();
  } catch (const std::exception&) {
    return false;
  }
  // The header alone reads for a cut-off file: only a full decode, failing on the loader's own
  // errors, tells.
  Image image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "fail_on=error", nullptr));
  double average = 0;
  const bool decoded = image && vips_avg(image.get(), &average, nullptr) == 0;
  if (!decoded) vips_error_clear();
  return decoded;
}

bool needs_reference_image_shrink(std::string_view bytes, int max_edge) {
  const std::optional<PixelSize> size = image_pixel_size(bytes);
  return size && std::max(size->width, size->height) > max_edge;
}

PixelSize reference_image_fit_size(PixelSize size, int max_edge) {
  const int longer = std::max(size.width, size.height);
  if (size.width <= 0 || size.height <= 0 || longer <= max_edge) return size;
  const auto scaled = [&](int side) {
    const std::int64_t rounded =
        (static_cast<std::int64_t>(side) * max_edge * 2 + longer) / (2 * static_cast<std::int64_t>(longer));
    return std::max(1, static_cast<int>(rounded));
  };
  if (size.width >= size.height) return {max_edge, scaled(size.height)};
  return {scaled(size.width), max_edge};
}

EncodedReferenceImage encode_reference_image(std::string_view bytes, int max_edge, int quality) {
  if (max_edge < 1) throw std::invalid_argument("max_edge must be at least 1");
  if (quality < 1 || quality > 100) throw std::invalid_argument("quality must lie between 1 and 100");
  start_vips();

  Image header = open_header(bytes);
  if (!header) fail();
  PixelSize upright{vips_image_get_width(header.get()), vips_image_get_height(header.get())};
  if (vips_image_get_orientation_swap(header.get())) std::swap(upright.width, upright.height);
  // Asking for sRGB output makes the thumbnail run a colour transform over every pixel, even an
  // sRGB-to-sRGB one; only an embedded profile needs it (CMYK without one is converted anyway).
  const bool has_profile = vips_image_get_typeof(header.get(), VIPS_META_ICC_NAME) != 0;
  header.reset();
  const PixelSize target = reference_image_fit_size(upright, max_edge);

  // The thumbnail shrinks on load where the format allows it, applies the orientation tag,
  // resizes with Lanczos 3 and turns an embedded colour profile into sRGB. Forcing the exact
  // target keeps the rounding ours; the box is given upright, and the thumbnail swaps it itself
  // when it will rotate. The loader must refuse truncated or damaged data itself: the
  // thumbnail's own fail_on does not reach it.
  Image picture = run([&](VipsImage** out) {
    return vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), out, target.width,
                                 "height", target.height, "size", VIPS_SIZE_FORCE, "option_string",
                                 "fail_on=error", "export_profile", has_profile ? "srgb" : nullptr,
                                 nullptr);
  });
  picture = to_opaque_srgb(std::move(picture));
  if (vips_image_get_width(picture.get()) != target.width ||
      vips_image_get_height(picture.get()) != target.height)
    fail();

  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(picture.get(), &buffer, &length, "Q", quality, "optimize_coding", TRUE,
                           nullptr) != 0)
    fail();
  std::string content(static_cast<const char*>(buffer), length);
  g_free(buffer);
  // A decoded upload is tens of megabytes in blocks the allocator would keep resident.
  picture.reset();
  platform::release_free_heap();
  return {std::move(content), target.width, target.height};
}

}  // namespace korv
