// encode_reference_image against the vipsthumbnail command doing the same work: shrink to fit
// 1280 x 1280 (never enlarge) and write JPEG at quality 82 with optimised Huffman tables.
// The command's figure includes starting the program and reading the file, as an operator
// running it would pay; ours starts from the bytes in memory.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/process.h"
#include "store/catalogue/reference_image.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Pictures are synthesised by a chain of libvips operations, encoded once, and kept both as bytes
// in memory and as files in a temporary folder. The first call of input() starts libvips and
// builds both pictures, so a benchmark has to call it before any libvips operation of its own.
// Argument 0 or 1 selects the picture, and the same argument sets the label. Two benchmarks then
// work from the bytes in this process, while the third hands the file's path to a child process.
// Intermediate images are held by owners that drop their reference at the end of the scope.
struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

// Adapts the libvips calling convention: nonzero means failure, with the text in the library's
// error buffer, and zero means `out` holds a new reference. That reference goes straight to an
// owner, so callers never unref by hand. On failure nothing is wrapped and the error text is
// copied into the exception.
template <class Operation>
Image run(Operation&& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) throw std::runtime_error(vips_error_buffer());
  return Image(out);
}

// A photograph-like picture: smooth colour gradients with sensor-like noise, so that the
// decoder and the encoder see realistic entropy. `alpha` adds a transparent corner.
std::string make_picture(int width, int height, const char* suffix, bool alpha) {
  // Gives a two-band image whose pixels hold their own coordinates, x in band 0 and y in band 1.
  // The steps below mostly build a pipeline; the bulk of the pixels is computed when the picture
  // is written to the buffer.
  Image xy = run([&](VipsImage** out) { return vips_xyz(out, width, height, nullptr); });
  // Each axis is stretched to about 200 levels whatever the size. For a width of 4000 the factor
  // is 0.05, so x runs from 20 to about 220, and y runs from 30 to about 230.
  double scale[] = {200.0 / width, 200.0 / height};
  double offset[] = {20, 30};
  Image ramps = run([&](VipsImage** out) { return vips_linear(xy.get(), out, scale, offset, 2, nullptr); });
  Image x = run([&](VipsImage** out) { return vips_extract_band(ramps.get(), out, 0, nullptr); });
  Image y = run([&](VipsImage** out) { return vips_extract_band(ramps.get(), out, 1, nullptr); });
  Image mix = run([&](VipsImage** out) { return vips_add(x.get(), y.get(), out, nullptr); });
  // The sum of both ramps runs from 50 to about 450, so halving it and adding 10 gives about 35 to
  // 235, within the range of a byte.
  Image blue = run([&](VipsImage** out) { return vips_linear1(mix.get(), out, 0.5, 10, nullptr); });
  VipsImage* colour_bands[] = {x.get(), y.get(), blue.get()};
  Image colour = run([&](VipsImage** out) { return vips_bandjoin(colour_bands, out, 3, nullptr); });
  Image noise = run([&](VipsImage** out) { return vips_gaussnoise(out, width, height, "sigma", 12.0, "mean", 0.0, nullptr); });
  // The noise has one band and the colour image three, so the same noise value is added to all
  // three channels of a pixel.
  Image noisy = run([&](VipsImage** out) { return vips_add(colour.get(), noise.get(), out, nullptr); });
  // The sums are floating point. The cast brings them to 8 bits and clips values that the noise
  // pushed below 0 or above 255.
  Image picture = run([&](VipsImage** out) { return vips_cast(noisy.get(), out, VIPS_FORMAT_UCHAR, nullptr); });
  if (alpha) {
    // Compares each ramp with 60, giving 255 where it is greater and 0 elsewhere. At 3000 x 3000
    // the x ramp passes 60 near column 600 and the y ramp near row 450.
    Image corner = run([&](VipsImage** out) {
      return vips_relational_const1(ramps.get(), out, VIPS_OPERATION_RELATIONAL_MORE, 60.0, nullptr);
    });
    Image cx = run([&](VipsImage** out) { return vips_extract_band(corner.get(), out, 0, nullptr); });
    Image cy = run([&](VipsImage** out) { return vips_extract_band(corner.get(), out, 1, nullptr); });
    // A pixel is opaque when either ramp is above 60, so only the top left block of roughly 600 x
    // 450 pixels stays transparent.
    Image mask = run([&](VipsImage** out) { return vips_orimage(cx.get(), cy.get(), out, nullptr); });
    Image rgba = run([&](VipsImage** out) { return vips_bandjoin2(picture.get(), mask.get(), out, nullptr); });
    // The copy changes the interpretation tag and leaves the pixels as they are. Replacing
    // `picture` drops our reference to the three-band image, which the new pipeline still holds
    // for itself.
    picture = run([&](VipsImage** out) {
      return vips_copy(rgba.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    });
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  // The suffix chooses the format and may carry save options in brackets, as in ".jpg[Q=90]". The
  // buffer comes from GLib's allocator, so it is copied into the string and then released with
  // g_free.
  if (vips_image_write_to_buffer(picture.get(), suffix, &buffer, &length, nullptr) != 0)
    throw std::runtime_error(vips_error_buffer());
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

struct Input {
  std::string bytes;
  fs::path file;
};

// Removed with its files when the program ends.
const fs::path& work_folder() {
  static const korv::test::TempDir folder("korv-reference-image-bench");
  return folder.path();
}

// The pictures are made once, on first use, and shared by all benchmarks. `which` must be 0 (JPEG)
// or 1 (PNG), because the array index is not checked.
const Input& input(int which) {
  static const std::array<Input, 2> inputs = [] {
    if (VIPS_INIT("reference_image_bench") != 0) throw std::runtime_error("libvips could not start");
    Input jpeg{make_picture(4000, 3000, ".jpg[Q=90]", false), work_folder() / "photo-4000x3000.jpg"};
    Input png{make_picture(3000, 3000, ".png", true), work_folder() / "square-3000x3000.png"};
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before a command can read them.
    for (const Input* in : {&jpeg, &png}) std::ofstream(in->file, std::ios::binary) << in->bytes;
    return std::array<Input, 2>{jpeg, png};
  }();
  return inputs[which];
}

void BM_EncodeReferenceImage(benchmark::State& state) {
  // Fetched before the loop, so making the pictures is never part of the measured time.
  const Input& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    korv::EncodedReferenceImage encoded = korv::encode_reference_image(in.bytes);
    benchmark::DoNotOptimize(encoded.content.data());
  }
  state.SetLabel(state.range(0) == 0 ? "JPEG 4000x3000" : "PNG 3000x3000 RGBA");
}

void BM_VipsthumbnailCommand(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  const fs::path out = work_folder() / "command-out.jpg";
  korv::platform::SpawnOptions options;
  // The ">" after the size means shrink only, and the brackets after the output name carry the
  // save options. Every iteration writes to the same output path.
  options.argv = {"vipsthumbnail", in.file.string(), "--size", "1280x1280>", "-o",
                  out.string() + "[Q=82,optimize_coding]"};
  for (auto _ : state) {
    const int status = korv::platform::spawn(options).wait();
    if (status != 0) state.SkipWithError("vipsthumbnail failed");
  }
  state.SetLabel(state.range(0) == 0 ? "JPEG 4000x3000" : "PNG 3000x3000 RGBA");
}

// Plain libvips in this process, without our orientation probe and colour steps: what the
// normalisation itself adds.
void BM_ThumbnailInProcess(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Fits the picture inside the box and keeps its proportions: 4000 x 3000 is scaled by 0.32 to
    // 1280 x 960. The const_cast only satisfies the C signature, as the bytes are input.
    Image thumbnail = run([&](VipsImage** out) {
      return vips_thumbnail_buffer(const_cast<char*>(in.bytes.data()), in.bytes.size(), out, 1280, "height", 1280,
                                   "size", VIPS_SIZE_DOWN, nullptr);
    });
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_jpegsave_buffer(thumbnail.get(), &buffer, &length, "Q", 82, "optimize_coding", TRUE, nullptr) != 0)
      state.SkipWithError("jpegsave failed");
    // Runs after a failed save too, where `buffer` may still be null; g_free accepts null.
    g_free(buffer);
  }
  state.SetLabel(state.range(0) == 0 ? "JPEG 4000x3000" : "PNG 3000x3000 RGBA");
}

// Wall time: the command's work happens in a child process and libvips works on its own threads.
BENCHMARK(BM_EncodeReferenceImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_ThumbnailInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_VipsthumbnailCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
