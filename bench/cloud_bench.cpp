// Cloud figures, each against a baseline measured in the same run:
// - a signed-in JSON request of the cloud client (session file read, headers, JSON both ways) to a
//   local fake cloud, against a bare libcurl easy GET of the same address;
// - the cloud generator's image data URIs for four 4000x3000 JPEGs, against four bare
//   encode_reference_image calls on the same bytes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/script_generators.h"
#include "support/files.h"
#include "support/pictures.h"
#include "store/base/files.h"
#include "store/catalogue/reference_image.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korv::test::FakeRequest;
using korv::test::FakeResponse;

// The members are declared after the constructor but are still initialized before its body runs,
// so `server` and `root` are ready to use there. The saved session lies under `root`, the same
// folder the signed-in client is given.
struct FakeCloud {
  FakeCloud() {
    server.on("GET", "/api/korv-video/user/me", [](const FakeRequest&) {
      return FakeResponse::json({{"id", "u-1"}, {"email", "li@example.com"}, {"credits", 120}});
    });
    korv::cloud::CloudSession session;
    session.jwt = "j1";
    session.refresh_token = "r1";
    korv::cloud::CloudSessionStore(root.path()).save(session);
  }
  korv::test::TempDataRoot root;
  korv::test::FakeServer server;
};

FakeCloud& fake_cloud() {
  static FakeCloud cloud;
  return cloud;
}

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but the
// full byte count would make libcurl abort the transfer.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

void BM_BareCurlGet(benchmark::State& state) {
  auto& cloud = fake_cloud();
  const std::string url = cloud.server.url("/api/korv-video/user/me");
  // Global set-up stays outside the timed loop. The benchmark library may call this function
  // several times while choosing an iteration count, and repeated initialization is allowed.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    std::string body;
    // A new handle per iteration has no connection to reuse, so connecting is part of each
    // measured request.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
    curl_easy_cleanup(easy);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BareCurlGet)->Unit(benchmark::kMicrosecond);

// The client is built once, before timing, so the loop measures only the `current_user` calls.
void BM_SignedInCloudRequest(benchmark::State& state) {
  auto& cloud = fake_cloud();
  korv::cloud::CloudClient client(korv::cloud::CloudClientOptions{cloud.root.path(), cloud.server.url("/api/korv-video")});
  for (auto _ : state) benchmark::DoNotOptimize(client.current_user());
}
BENCHMARK(BM_SignedInCloudRequest)->Unit(benchmark::kMicrosecond);

// `paths` and `bytes` hold the same four pictures in the same order: the cloud function takes the
// files, the bare encoder their contents. `folder` must live as long as the paths are used, as it
// holds the files.
struct LargePhotos {
  LargePhotos() {
    for (int i = 0; i < 4; ++i) {
      paths.push_back(korv::testing::noise_picture_file(folder.path() / ("photo-" + std::to_string(i) + ".jpg"), 4000, 3000, 20));
      bytes.push_back(korv::read_file_bytes(paths.back()));
    }
  }
  korv::test::TempDir folder{"korv-cloud-bench"};
  std::vector<fs::path> paths;
  std::vector<std::string> bytes;
};

// Making the pictures is slow, so it happens once, on first use and before either timed loop.
LargePhotos& large_photos() {
  static LargePhotos photos;
  return photos;
}

void BM_BareEncodeFourPhotos(benchmark::State& state) {
  auto& photos = large_photos();
  for (auto _ : state) {
    // One iteration encodes all four pictures in turn, from bytes already in memory, so its time
    // compares directly with one `cloud_image_data_uris` call.
    for (const auto& bytes : photos.bytes) benchmark::DoNotOptimize(korv::encode_reference_image(bytes, 1280, 82));
  }
}
BENCHMARK(BM_BareEncodeFourPhotos)->Unit(benchmark::kMillisecond);

void BM_CloudImageDataUris(benchmark::State& state) {
  auto& photos = large_photos();
  // A single call handles all four files and is given paths, not the loaded bytes.
  for (auto _ : state) benchmark::DoNotOptimize(korv::cloud::cloud_image_data_uris(photos.paths));
}
BENCHMARK(BM_CloudImageDataUris)->Unit(benchmark::kMillisecond);

}  // namespace
