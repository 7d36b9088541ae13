#pragma once
// The one normalisation of a product reference image: upright, opaque, at most 1280 pixels on
// its longest edge, 3-band 8-bit sRGB JPEG at quality 82. Every consumer (catalogue uploads,
// the compression upgrade, the script generators) reads the same modest file.
// Safe to call from several threads at once.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korv {

inline constexpr int REFERENCE_IMAGE_MAX_EDGE = 1280;
inline constexpr int REFERENCE_IMAGE_JPEG_QUALITY = 82;
inline constexpr std::string_view REFERENCE_IMAGE_SUFFIX = ".jpg";
inline constexpr std::string_view REFERENCE_IMAGE_CONTENT_TYPE = "image/jpeg";

// Raised for bytes that are no image, and for any decoding or encoding failure.
inline constexpr std::string_view REFERENCE_IMAGE_INVALID_MESSAGE = "图片无法读取或不是有效图片";
class InvalidReferenceImageError : public std::runtime_error {
 public:
  InvalidReferenceImageError() : std::runtime_error(std::string(REFERENCE_IMAGE_INVALID_MESSAGE)) {}
};

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct EncodedReferenceImage {
  std::string content;  // JPEG bytes
  int width = 0;
  int height = 0;
};

// Stored pixel size read from the header only (EXIF orientation not applied); absent when the
// bytes are damaged or no image. Never throws.
std::optional<PixelSize> image_pixel_size(std::string_view bytes);

// True when libvips decodes every pixel of the bytes without an error (a damaged or truncated
// file, or one that is no image, is false). Never throws.
bool image_decodes(std::string_view bytes);

// True only when the size is known and the longer side exceeds `max_edge`.
bool needs_reference_image_shrink(std::string_view bytes, int max_edge = REFERENCE_IMAGE_MAX_EDGE);

// The size a picture of `size` (already upright) takes when shrunk to fit max_edge x max_edge:
// the longer side becomes max_edge, the other keeps the aspect ratio rounded to the nearest
// whole pixel (at least 1); a picture that fits keeps its size.
PixelSize reference_image_fit_size(PixelSize size, int max_edge = REFERENCE_IMAGE_MAX_EDGE);

// Decodes (first frame of an animation), applies the EXIF orientation, flattens transparency
// onto white, converts to 3-band 8-bit sRGB, shrinks with Lanczos to fit (never enlarges) and
// encodes as JPEG with optimised Huffman tables. Throws InvalidReferenceImageError.
EncodedReferenceImage encode_reference_image(std::string_view bytes,
                                             int max_edge = REFERENCE_IMAGE_MAX_EDGE,
                                             int quality = REFERENCE_IMAGE_JPEG_QUALITY);

}  // namespace korv
