// The cloud generator's images and idempotency key: re-encoded data URIs stepped down until they
// fit the request budget, the operator's messages for files that cannot be sent, and a key that
// depends on the scope and the set of job ids only.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cloud/script_generators.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/catalogue/reference_image.h"
#include "support/temp_dir.h"
#include "support/files.h"
#include "support/pictures.h"

namespace korv::cloud {
namespace {

namespace fs = std::filesystem;

// Strips the data URI prefix and decodes the rest, so a test can measure the picture that would
// really be sent. The prefix check is an EXPECT, so a wrong prefix is reported and decoding still
// goes on.
std::string decoded_jpeg(const std::string& uri) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(uri.starts_with(prefix)) << uri.substr(0, 40);
  const std::string text = uri.substr(prefix.size());
  // As long as the base64 text, which is more than enough: every four characters decode to three
  // bytes. The surplus is cut off once the decoded length is known.
  std::string bytes(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding as zero bytes.
  const auto padding = text.size() - text.find_last_not_of('=') - 1;
  // For example, eight characters ending in "==" decode to 6 bytes, two of them padding, so 4
  // remain. A failed decode returns -1, which max turns into 0.
  bytes.resize(static_cast<std::size_t>(std::max(n, 0)) - padding);
  return bytes;
}

// Counts characters of the whole URIs, prefix and base64 included, because that is the unit the
// tests compare with the budget of 6291456.
std::size_t total_length(const std::vector<std::string>& uris) {
  std::size_t total = 0;
  for (const auto& uri : uris) total += uri.size();
  return total;
}

class CloudImagesTest : public ::testing::Test {
 protected:
  // The noise picture is made once and shared by the tests of the suite, which only read it. Noise
  // compresses badly, which is what pushes a handful of pictures over the budget.
  static void SetUpTestSuite() {
    folder_ = new test::TempDir("korv-cloud-images");
    noise_ = korv::testing::noise_picture_file(folder_->path() / "noise.png", 1280, 1280, 200);
  }
  static void TearDownTestSuite() { delete folder_; }
  // Repeats one path. Each entry yields its own URI and counts in full towards the total, so the
  // load grows with the count without more files.
  static std::vector<fs::path> noise_images(std::size_t count) { return std::vector<fs::path>(count, noise_); }

  static inline test::TempDir* folder_ = nullptr;
  static inline fs::path noise_;
};

TEST_F(CloudImagesTest, SmallImagesGoAtTheFirstAttempt) {
  // The longer side is brought down to 1280 and the ratio kept: 1280 / 2000 = 0.64, and 1000 *
  // 0.64 = 640.
  const auto wide = korv::testing::noise_picture_file(folder_->path() / "wide.jpg", 2000, 1000, 10);
  const auto uris = cloud_image_data_uris({wide, wide});
  ASSERT_EQ(uris.size(), 2u);
  EXPECT_EQ(image_pixel_size(decoded_jpeg(uris[0])), (PixelSize{1280, 640}));
  // The file on disk is never changed.
  EXPECT_EQ(image_pixel_size(read_file_bytes(wide)), (PixelSize{2000, 1000}));
}

TEST_F(CloudImagesTest, FourLargeImagesAreSteppedDownToFitTheBudget) {
  // At 1280/82 these four need more than 6291456 characters, at 1024/72 far less.
  std::size_t at_first = 0;
  for (int i = 0; i < 4; ++i) at_first += compressed_image_data_uri(noise_, 1280, 82).size();
  // Guards the premise. If the four pictures fitted at 1280/82, the checks below would say nothing
  // about stepping down.
  ASSERT_GT(at_first, 6291456u);
  const auto uris = cloud_image_data_uris(noise_images(4));
  ASSERT_EQ(uris.size(), 4u);
  EXPECT_LE(total_length(uris), 6291456u);
  // All four come out at 1024, so the step applies to the whole list and not just to the pictures
  // that overflow.
  for (const auto& uri : uris) EXPECT_EQ(image_pixel_size(decoded_jpeg(uri)), (PixelSize{1024, 1024}));
}

TEST_F(CloudImagesTest, TooMuchEvenAtTheLastAttemptFails) {
  try {
    // With 19 pictures each one may take about 331129 characters (6291456 / 19); the noise has to
    // stay above that even at the smallest step for the error to appear.
    cloud_image_data_uris(noise_images(19));
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "参考图压缩后仍然过大，请减少参考图张数后重试");
  }
}

TEST_F(CloudImagesTest, FilesThatCannotBeSentNameTheFile) {
  // The .jpg ending is deliberate: the file must be refused for its content, not for its name.
  const auto not_an_image = folder_->path() / "notes.jpg";
  test::write_file(not_an_image, "plain text");
  struct Case {
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {folder_->path() / "gone.jpg", "商品参考图不存在：gone.jpg"},
      {not_an_image, "商品参考图无法读取或不是有效图片：notes.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      // A good picture comes first, so the message has to name the entry that failed. It carries
      // the file name alone, without the folder.
      cloud_image_data_uris({noise_, c.path});
      ADD_FAILURE() << "no error";
    } catch (const ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(ScriptIdempotencyKey, DependsOnTheScopeAndTheSetOfJobIds) {
  const ScriptJob a{"A", "", "", "1", "", ""};
  const ScriptJob b{"B", "", "", "1", "", ""};
  struct Case {
    std::vector<ScriptJob> jobs;
    std::string scope;
    std::string key;
  };
  // The first two rows differ only in job order and share one key. The other rows keep the same
  // jobs and change the scope, an empty scope included, and each gets a key of its own.
  const std::vector<Case> cases = {
      {{b, a}, "S", "korv-script-c6d948ad2e2a360c86e3b02dc3ddca78b5df4e685b15d7a39e6ea673796943ee"},
      {{a, b}, "S", "korv-script-c6d948ad2e2a360c86e3b02dc3ddca78b5df4e685b15d7a39e6ea673796943ee"},
      {{a, b}, "", "korv-script-d85e84c9f39f12537deccdd81758f17768cdd4b0b9c7b9807da64bc17b24fa84"},
      {{b, a}, "T", "korv-script-c0a58166b58c5a18f7fdbfa8f1cfb0e58af436a19627b2238ce88491dc66a22c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(script_idempotency_key(c.jobs, c.scope), c.key);
  }
}

}  // namespace
}  // namespace korv::cloud
