/*
 * Builds pictures with libvips, encodes them to file bytes, hands those bytes to the reference
 * image functions and checks the JPEG that comes back. Data runs one way: a generator makes an
 * image, `encode` turns it into a string, the function under test produces new bytes, and `decode`
 * with `pixel` reads them for comparison. Image handles own their libvips reference, and helpers
 * report a libvips error as a test failure and return an empty result. The suite setup has to
 * start libvips before these helpers run. The last case calls the encoder from several threads at
 * once.
 */
#include "store/catalogue/reference_image.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korv {
namespace {

// ---- pictures made with libvips for the cases below ------------------------------------------

struct ImageUnref {
  // Drops one GObject reference. `unique_ptr` skips its deleter for null, so the null Image
  // returned by a failed `run` can be destroyed as usual.
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

// Wraps a libvips call that writes its result through an out pointer and returns nonzero on
// failure. The returned Image takes over the reference the call handed out.
template <class Operation>
Image run(Operation&& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) {
    ADD_FAILURE() << vips_error_buffer();
    // libvips appends messages to one buffer, so it is emptied here to keep this error out of the
    // next failure's report.
    vips_error_clear();
    return nullptr;
  }
  return Image(out);
}

class ReferenceImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("reference_image_test"), 0); }
};

// A picture of one colour; `format` USHORT takes values in 0..65535.
Image solid(int width, int height, std::vector<double> values, VipsBandFormat format = VIPS_FORMAT_UCHAR,
            VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB) {
  // One band is made for each value, so {90} gives a grey picture and {0, 0, 0, 0} a four-band
  // one.
  const int bands = static_cast<int>(values.size());
  Image black = run([&](VipsImage** out) { return vips_black(out, width, height, "bands", bands, nullptr); });
  std::vector<double> ones(values.size(), 1.0);
  // Each band of the black picture becomes 0 * 1 + value. The result is floating point, which is
  // why 51400 survives until the cast below picks the final format.
  Image coloured = run([&](VipsImage** out) {
    return vips_linear(black.get(), out, ones.data(), values.data(), bands, nullptr);
  });
  Image cast = run([&](VipsImage** out) { return vips_cast(coloured.get(), out, format, nullptr); });
  // Only the interpretation tag changes here; the pixel numbers stay as they are.
  return run([&](VipsImage** out) {
    return vips_copy(cast.get(), out, "interpretation", interpretation, nullptr);
  });
}

// `colour` bands followed by an alpha band that is opaque on the left half, transparent on the right.
Image half_transparent(int width, int height, std::vector<double> colour, VipsBandFormat format,
                       VipsInterpretation interpretation) {
  // Full opacity is the top of the band format's range, so a 16-bit picture needs 65535 where an
  // 8-bit one needs 255.
  const double opaque = format == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  Image body = solid(width, height, colour, format, interpretation);
  Image xy = run([&](VipsImage** out) { return vips_xyz(out, width, height, nullptr); });
  Image x = run([&](VipsImage** out) { return vips_extract_band(xy.get(), out, 0, nullptr); });
  // Band 0 of the coordinate image is x, and a libvips comparison yields 255 where it holds and 0
  // elsewhere. For width 800, columns 0 to 399 become 255 and the rest 0.
  Image left = run([&](VipsImage** out) {
    return vips_relational_const1(x.get(), out, VIPS_OPERATION_RELATIONAL_LESS, width / 2.0, nullptr);
  });
  // Stretches the 255 of the comparison to the format's maximum: for USHORT the factor is 65535 /
  // 255 = 257, and 255 * 257 = 65535. For UCHAR the factor is 1.
  Image scaled = run([&](VipsImage** out) { return vips_linear1(left.get(), out, opaque / 255.0, 0.0, nullptr); });
  Image alpha = run([&](VipsImage** out) { return vips_cast(scaled.get(), out, format, nullptr); });
  Image joined = run([&](VipsImage** out) { return vips_bandjoin2(body.get(), alpha.get(), out, nullptr); });
  return run([&](VipsImage** out) {
    return vips_copy(joined.get(), out, "interpretation", interpretation, nullptr);
  });
}

// The suffix selects the format and may carry saver options, as in ".jpg[Q=90]". A failed save
// yields an empty string.
std::string encode(VipsImage* image, const char* suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr) != 0) {
    ADD_FAILURE() << vips_error_buffer();
    vips_error_clear();
    return {};
  }
  // The length is passed explicitly because image bytes contain zeros. The string holds its own
  // copy, so the buffer libvips allocated can be freed right after.
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

std::string jpeg_of_size(int width, int height) {
  return encode(solid(width, height, {200, 120, 40}).get(), ".jpg[Q=90]");
}

// Stored 600 x 400 with a white square at the stored top-left corner and the EXIF tag "rotate
// 90 degrees clockwise to display" (6): upright it is 400 x 600 with the square top-right.
std::string rotated_photograph(int width, int height) {
  Image base = solid(width, height, {0, 0, 0});
  // Drawing changes pixels in place, so the lazily computed picture is first rendered into memory
  // of its own.
  Image memory(vips_image_copy_memory(base.get()));
  double white[] = {255, 255, 255};
  EXPECT_EQ(vips_draw_rect(memory.get(), white, 3, 0, 0, 50, 50, "fill", TRUE, nullptr), 0);
  // Sets only the metadata; the pixels stay unturned, which leaves the turning to whoever reads
  // the file.
  vips_image_set_int(memory.get(), VIPS_META_ORIENTATION, 6);
  return encode(memory.get(), ".jpg[Q=95]");
}

// The sRGB colour `colour` stored as Display P3 values with the P3 profile embedded.
std::string display_p3_jpeg(int width, int height, std::vector<double> colour) {
  Image srgb = solid(width, height, colour);
  // The pixel numbers are converted together with the profile, so the colour stays the same while
  // its stored values change. A reader that ignored the profile would get other numbers than
  // `colour`.
  Image p3 = run([&](VipsImage** out) {
    return vips_icc_transform(srgb.get(), out, "p3", "input_profile", "srgb", nullptr);
  });
  return encode(p3.get(), ".jpg[Q=95]");
}

std::string two_frame_gif() {
  Image first = solid(120, 80, {200, 100, 50});
  Image second = solid(120, 80, {50, 100, 200});
  VipsImage* frames[] = {first.get(), second.get()};
  // Stacks the frames into one column of 120 x 160. The page height of 80 set below tells the
  // saver to cut it into two frames again.
  Image strip = run([&](VipsImage** out) {
    return vips_arrayjoin(frames, out, 2, "across", 1, nullptr);
  });
  // Metadata is set on a copy because libvips images can be shared.
  Image paged = run([&](VipsImage** out) { return vips_copy(strip.get(), out, nullptr); });
  vips_image_set_int(paged.get(), VIPS_META_PAGE_HEIGHT, 80);
  return encode(paged.get(), ".gif");
}

// ---- reading the encoder's output --------------------------------------------------------------

Image decode(const std::string& jpeg) {
  VipsImage* image = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  if (!image) {
    ADD_FAILURE() << vips_error_buffer();
    vips_error_clear();
    return nullptr;
  }
  // libvips reads from the caller's bytes without copying them and decodes on demand. Rendering
  // everything to memory here lets the result outlive the string it came from.
  Image memory(vips_image_copy_memory(image));
  g_object_unref(image);
  return memory;
}

// Returns one number for each band; libvips allocates the array, so it is copied and then freed.
std::vector<double> pixel(VipsImage* image, int x, int y) {
  double* values = nullptr;
  int n = 0;
  EXPECT_EQ(vips_getpoint(image, &values, &n, x, y, nullptr), 0);
  std::vector<double> out(values, values + n);
  g_free(values);
  return out;
}

std::string loader(VipsImage* image) {
  // The name belongs to the image, and the returned string is a copy of it. An image without the
  // field gives an empty string.
  const char* name = nullptr;
  if (vips_image_get_string(image, VIPS_META_LOADER, &name) != 0) return {};
  return name;
}

bool has_orientation_tag(VipsImage* image) {
  int orientation = 1;
  // A missing tag and the value 1, which means upright, both count as no orientation left to
  // apply.
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) == 0) return false;
  vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation);
  return orientation != 1;
}

// Segments of a JPEG stream up to the start of scan: (marker, payload).
std::vector<std::pair<int, std::string>> jpeg_segments(const std::string& jpeg) {
  std::vector<std::pair<int, std::string>> segments;
  // Skips the two-byte start-of-image marker, which has no length field.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const int marker = static_cast<unsigned char>(jpeg[at + 1]);
    // The length is big-endian and counts its own two bytes but not the marker. With 00 43 it is
    // 67: the payload is 65 bytes from `at + 4`, and the next marker lies 69 bytes on.
    const std::size_t length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    segments.emplace_back(marker, jpeg.substr(at + 4, length - 2));
    // Compressed data follows the start-of-scan header and is not divided into segments with
    // lengths, so the walk has to end here.
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  return segments;
}

// Compares the reported size with the caller's expectation and then with the decoded picture, so
// the struct and its bytes must agree. A failed ASSERT leaves only this helper, which is why
// callers that go on to read pixels decode and check again themselves.
void expect_reference_jpeg(const EncodedReferenceImage& encoded, PixelSize expected) {
  EXPECT_EQ(encoded.width, expected.width);
  EXPECT_EQ(encoded.height, expected.height);
  Image out = decode(encoded.content);
  ASSERT_TRUE(out);
  EXPECT_EQ(loader(out.get()), "jpegload_buffer");
  EXPECT_EQ(vips_image_get_width(out.get()), expected.width);
  EXPECT_EQ(vips_image_get_height(out.get()), expected.height);
  EXPECT_EQ(vips_image_get_bands(out.get()), 3);
  EXPECT_EQ(vips_image_get_format(out.get()), VIPS_FORMAT_UCHAR);
  EXPECT_EQ(vips_image_get_interpretation(out.get()), VIPS_INTERPRETATION_sRGB);
  EXPECT_FALSE(has_orientation_tag(out.get()));
  // With no profile embedded, the stored numbers themselves have to be the sRGB colour.
  EXPECT_EQ(vips_image_get_typeof(out.get(), VIPS_META_ICC_NAME), 0u);
}

void expect_near_colour(const std::vector<double>& got, std::array<double, 3> want, double tolerance = 6) {
  // Stops before the loop could read past the end of a pixel with fewer bands. The tolerance
  // leaves room for JPEG loss and colour conversion.
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "band " << i;
}

// ---- cases ---------------------------------------------------------------------------------------

TEST_F(ReferenceImageTest, FitSizeRoundsTheShortSideToTheNearestPixel) {
  struct Case {
    PixelSize in;
    PixelSize out;
  };
  // The long side becomes 1280 and the short one is rounded: 2000 * 1280 / 3000 = 853.3 gives 853,
  // while 2001 gives 853.8 and so 854. For 10000 x 3 the result would be 0.38, but a side is at
  // least 1. Pictures already within the limit keep their size.
  const Case cases[] = {
      {{4000, 3000}, {1280, 960}},  {{3000, 2000}, {1280, 853}},  {{2000, 3000}, {853, 1280}},
      {{3000, 2001}, {1280, 854}},  {{1000, 800}, {1000, 800}},   {{1280, 720}, {1280, 720}},
      {{1281, 1281}, {1280, 1280}}, {{10000, 3}, {1280, 1}},      {{1, 1}, {1, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reference_image_fit_size(c.in), c.out) << c.in.width << "x" << c.in.height;
  EXPECT_EQ(reference_image_fit_size({3000, 2000}, 600), (PixelSize{600, 400}));
}

TEST_F(ReferenceImageTest, SizeProbeReadsTheHeaderAndDecidesTheShrink) {
  struct Case {
    std::string bytes;
    std::optional<PixelSize> size;
    bool shrink;
  };
  // A third of the file still holds the JPEG header, which precedes the pixel data and is enough
  // for the size.
  std::string truncated = jpeg_of_size(4000, 3000);
  truncated.resize(truncated.size() / 3);
  const Case cases[] = {
      {jpeg_of_size(4000, 3000), PixelSize{4000, 3000}, true},
      {jpeg_of_size(1280, 900), PixelSize{1280, 900}, false},
      {jpeg_of_size(900, 1281), PixelSize{900, 1281}, true},
      {encode(solid(300, 200, {1, 2, 3}).get(), ".png"), PixelSize{300, 200}, false},
      {rotated_photograph(600, 400), PixelSize{600, 400}, false},  // stored size, tag not applied
      {truncated, PixelSize{4000, 3000}, true},                    // the header alone is intact
      {"this is a text file, not a picture\n", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_pixel_size(c.bytes), c.size);
    EXPECT_EQ(needs_reference_image_shrink(c.bytes), c.shrink);
  }
  // 700 x 500 is below the default limit, so the answer can only be true if the second argument is
  // used.
  EXPECT_TRUE(needs_reference_image_shrink(jpeg_of_size(700, 500), 600));
}

TEST_F(ReferenceImageTest, EncodesEveryKindOfPictureAsOpaqueSrgbJpeg) {
  struct Case {
    const char* name;
    std::string bytes;
    PixelSize size;
    std::array<double, 3> left;   // colour at the left edge, middle row
    std::array<double, 3> right;  // colour at the right edge, middle row
  };
  const std::array<double, 3> white{255, 255, 255};
  // Transparent areas are expected to turn white. The 16-bit values are multiples of 257, so
  // 51400, 32896 and 16448 come out as 200, 128 and 64. CMYK with no ink in any channel is white.
  const Case cases[] = {
      {"4000x3000 photograph", jpeg_of_size(4000, 3000), {1280, 960}, {200, 120, 40}, {200, 120, 40}},
      {"3000x2000 photograph", jpeg_of_size(3000, 2000), {1280, 853}, {200, 120, 40}, {200, 120, 40}},
      {"small picture kept at its size", jpeg_of_size(1000, 800), {1000, 800}, {200, 120, 40}, {200, 120, 40}},
      {"transparent PNG",
       encode(half_transparent(2000, 1000, {180, 90, 60}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB).get(), ".png"),
       {1280, 640}, {180, 90, 60}, white},
      {"grey PNG", encode(solid(1600, 1200, {90}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_B_W).get(), ".png"),
       {1280, 960}, {90, 90, 90}, {90, 90, 90}},
      {"16-bit colour PNG",
       encode(solid(900, 600, {51400, 32896, 16448}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16).get(), ".png"),
       {900, 600}, {200, 128, 64}, {200, 128, 64}},
      {"16-bit grey PNG with transparency",
       encode(half_transparent(800, 600, {0}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_GREY16).get(), ".png"),
       {800, 600}, {0, 0, 0}, white},
      {"CMYK JPEG",
       encode(solid(1500, 1000, {0, 0, 0, 0}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK).get(), ".jpg"),
       {1280, 853}, white, white},
      {"Display P3 JPEG", display_p3_jpeg(1400, 700, {200, 120, 40}), {1280, 640}, {200, 120, 40}, {200, 120, 40}},
      {"first frame of an animated GIF", two_frame_gif(), {120, 80}, {200, 100, 50}, {200, 100, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const EncodedReferenceImage encoded = encode_reference_image(c.bytes);
    expect_reference_jpeg(encoded, c.size);
    Image out = decode(encoded.content);
    ASSERT_TRUE(out);
    // Both samples lie near the outer edges, far from the middle, where scaling and JPEG blend the
    // opaque half into the transparent one.
    expect_near_colour(pixel(out.get(), 2, c.size.height / 2), c.left);
    expect_near_colour(pixel(out.get(), c.size.width - 3, c.size.height / 2), c.right);
  }
}

TEST_F(ReferenceImageTest, AppliesTheExifOrientation) {
  struct Case {
    PixelSize stored;
    PixelSize upright;
  };
  // Tag 6 swaps the sides before the fit: 3000 x 2000 becomes 2000 x 3000 and then 853 x 1280. The
  // 50 pixel square shrinks to about 21 there, so a sample 5 pixels from the corner is still
  // inside it.
  for (const Case c : {Case{{600, 400}, {400, 600}}, Case{{3000, 2000}, {853, 1280}}}) {
    SCOPED_TRACE(std::to_string(c.stored.width) + "x" + std::to_string(c.stored.height));
    const EncodedReferenceImage encoded = encode_reference_image(rotated_photograph(c.stored.width, c.stored.height));
    expect_reference_jpeg(encoded, c.upright);
    Image out = decode(encoded.content);
    ASSERT_TRUE(out);
    // Turned clockwise, the stored top-left square sits top-right.
    expect_near_colour(pixel(out.get(), c.upright.width - 5, 5), {255, 255, 255}, 12);
    // Black here shows that the square has moved and was not merely enlarged or copied.
    expect_near_colour(pixel(out.get(), 5, 5), {0, 0, 0}, 12);
  }
}

TEST_F(ReferenceImageTest, OutputSizeMatchesTheFitForAwkwardSizes) {
  // Odd sizes, including JPEGs large enough for libjpeg's shrink-on-load.
  const PixelSize sizes[] = {{1281, 3}, {3, 1281}, {2999, 1999}, {4001, 2999}, {1921, 1081}, {5121, 3203}, {8000, 6000}};
  for (const PixelSize size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const EncodedReferenceImage encoded = encode_reference_image(jpeg_of_size(size.width, size.height));
    // The expected size comes from the fit function itself, so this case checks that encoder and
    // fit agree; the fit's own numbers are checked in the table above.
    expect_reference_jpeg(encoded, reference_image_fit_size(size));
  }
}

TEST_F(ReferenceImageTest, UsesQuality82AndOptimisedHuffmanTables) {
  const EncodedReferenceImage encoded = encode_reference_image(jpeg_of_size(2000, 1500));
  // libjpeg scales the standard tables by 200 - 2q percent: the luminance DC step 16 becomes 6.
  // An encoder with the standard Annex K Huffman tables writes DC luminance code counts
  // 0,1,5,1,1,1,1,1,1,0...; optimised tables fitted to this flat picture differ.
  const std::string annex_k_dc_luminance("\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  int quantisation_tables = 0;
  int huffman_tables = 0;
  for (const auto& [marker, payload] : jpeg_segments(encoded.content)) {
    // The first payload byte holds precision and table number, so 0 means 8-bit steps for table 0.
    // The next byte is the first step, the DC one.
    if (marker == 0xDB && payload.size() >= 2 && payload[0] == 0) {
      ++quantisation_tables;
      EXPECT_EQ(static_cast<unsigned char>(payload[1]), 6);
    }
    // Here 0 in the first byte means DC class, table 0. The 16 bytes after it count the codes of
    // each length, hence the minimum of 17.
    if (marker == 0xC4 && payload.size() >= 17 && payload[0] == 0) {
      ++huffman_tables;
      EXPECT_NE(payload.substr(1, 16), annex_k_dc_luminance);
    }
  }
  // Without these counts the loop would also pass on a stream in which no segment matched.
  EXPECT_EQ(quantisation_tables, 1);
  EXPECT_EQ(huffman_tables, 1);
  // Another quality gives other tables: the parameter is honoured.
  const EncodedReferenceImage low = encode_reference_image(jpeg_of_size(2000, 1500), 1280, 50);
  for (const auto& [marker, payload] : jpeg_segments(low.content)) {
    if (marker == 0xDB && payload.size() >= 2 && payload[0] == 0) {
      // At quality 50 the scale is 200 - 100 = 100 percent, so the standard step of 16 stays
      // unchanged.
      EXPECT_EQ(static_cast<unsigned char>(payload[1]), 16);
    }
  }
}

TEST_F(ReferenceImageTest, BytesThatAreNoImageFailWithTheOperatorMessage) {
  std::string truncated = jpeg_of_size(2000, 1500);
  truncated.resize(truncated.size() / 2);
  // The third input starts with a valid PNG signature and fails only after the format is
  // recognised. The truncated JPEG has a readable header, but encoding needs all its pixels and
  // must refuse it.
  const std::string cases[] = {"this is a text file, not a picture\n", "", "\x89PNG\r\n\x1a\n broken", truncated};
  for (const std::string& bytes : cases) {
    try {
      encode_reference_image(bytes);
      ADD_FAILURE() << "no error for " << bytes.size() << " bytes";
    } catch (const InvalidReferenceImageError& error) {
      // The message is the same for each cause. An exception of another type would leave the test
      // body and fail the test.
      EXPECT_STREQ(error.what(), "图片无法读取或不是有效图片");
    }
  }
}

TEST_F(ReferenceImageTest, EncodesFromSeveralThreadsAtOnce) {
  const PixelSize sizes[] = {{4000, 3000}, {1000, 800}, {3000, 2000}, {1500, 1500}};
  std::vector<std::string> inputs;
  for (const PixelSize size : sizes) inputs.push_back(jpeg_of_size(size.width, size.height));
  constexpr int kRounds = 3;
  // Sized before the threads start, so each thread appends only to its own element and no lock is
  // needed; the inputs are only read.
  std::vector<std::vector<PixelSize>> results(std::size(sizes));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The index is captured by value because the loop changes `i` while the thread runs.
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        const EncodedReferenceImage encoded = encode_reference_image(inputs[i]);
        const std::optional<PixelSize> decoded = image_pixel_size(encoded.content);
        results[i].push_back(decoded.value_or(PixelSize{}));
      }
    });
  }
  // All threads must have ended before the results are compared on the main thread.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(results[i], std::vector<PixelSize>(kRounds, reference_image_fit_size(sizes[i])));
}

}  // namespace
}  // namespace korv
