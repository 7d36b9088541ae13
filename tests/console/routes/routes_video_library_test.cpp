// The video-library routes over the real application: streamed imports, replacements and
// thumbnails, the lists, the marks, the file answers with byte ranges, the folder on the host,
// and the host-only rules for a peer on another machine (handlers called with that peer).
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/http_client.h"
#include "console/lan_guard.h"
#include "console/routes/route_families.h"
#include "support/app_fixture.h"
#include "console/upload_stream.h"
#include "support/catalogue_store.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/library/repository_video_assets.h"
#include "store/requests/catalogue_requests.h"

namespace korv::console {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An MP4 head ("ftyp" in the first 16 bytes) padded to `size` bytes of `fill`.
std::string mp4(std::size_t size, char fill) {
  // The explicit length 12 is needed because the literal starts with NUL bytes, and a constructor
  // taking a plain C string would stop at the first one. The literal is split after \x18 because
  // the f of ftyp is a hex digit and would be read as part of the escape.
  std::string bytes("\0\0\0\x18" "ftypmp42", 12);
  // A size below 12 would cut the head itself. Different fill characters give different contents,
  // which is how the tests avoid being refused as duplicates.
  bytes.resize(size, fill);
  return bytes;
}

// Counts regular files at any depth and leaves directories out. A folder that does not exist
// counts as 0, so a check for zero files also holds when the folder was never created.
std::size_t files_below(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return 0;
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

// Every test gets its own application and one product, created over HTTP, to which its videos are
// attached.
class VideoLibrary : public ::testing::Test {
 protected:
  // The ASSERT checks matter here: after a fatal failure in SetUp, GoogleTest does not run the
  // test body, so no test works with an empty product id.
  void SetUp() override {
    ASSERT_TRUE(app.ready());
    auto answer = client.Post("/api/products", R"({"name":"保温杯"})", "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 201);
    product = json::parse(answer->body)["id"];
  }

  // Returns the raw answer so that a test can look at refusals too. The country is fixed, so two
  // imports with the same bytes are told apart by their language alone.
  std::optional<test::HttpResult> import(const std::string& bytes, const std::string& language = "英语", const std::string& name = "clip.mp4") {
    return client.Post("/api/video-assets/import", test::MultipartItems{{"product_id", product, "", ""},
                                                                                  {"country", "美国", "", ""},
                                                                                  {"language", language, "", ""},
                                                                                  {"video", bytes, name, "video/mp4"}});
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. An error object
  // without an id therefore yields an empty string and the test goes on, with the failure already
  // recorded.
  std::string imported(const std::string& bytes, const std::string& language = "英语") {
    auto answer = import(bytes, language);
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json::parse(answer->body).value("id", "");
  }
  fs::path uploads_staging() const { return app.app_root() / "videos" / ".uploads"; }

  // Must stay declared before client, whose initializer calls app.client(); members are built in
  // declaration order and destroyed in reverse.
  test::RoutesApp app;
  test::HttpClient client = app.client();
  std::string product;
};

// One import succeeds, then every other request to the import route is refused. The file counts at
// the end cover all of them together, so a single leftover from any refusal fails the test.
TEST_F(VideoLibrary, ImportsAreStreamedIntoTheLibraryAndRefusalsLeaveNoFile) {
  const std::string video = mp4(64 * 1024, 'v');
  auto first = import(video);
  ASSERT_EQ(first->status, 200) << first->body;
  const json item = json::parse(first->body);
  EXPECT_EQ(item["file_available"], true);
  EXPECT_EQ(item["original_filename"], "clip.mp4");
  // The import answer shows the original name and that the file is there, but not where it lies on
  // the host.
  EXPECT_FALSE(item.contains("stored_path"));

  // An empty detail leaves the message unchecked, and a null first_loc leaves the field location
  // unchecked. Messages from the route's own rules use the first, missing form fields the second.
  struct Case {
    test::MultipartItems form;
    int status;
    std::optional<std::string> detail;
    json first_loc;
  };
  // Each form breaks one rule, except the fifth, which lacks both product_id and language and so
  // also fixes that product_id is reported first. The first row resends the accepted bytes as
  // again.mp4, so a duplicate is found by content and not by file name. The 5000-byte row is
  // refused for its size, while 20000 bytes are enough elsewhere in these tests. The a.avi row
  // carries a proper MP4 head, so its name and declared type are what get it refused.
  const std::vector<Case> cases = {
      {{{"product_id", product, "", ""}, {"country", "美国", "", ""}, {"language", "英语", "", ""}, {"video", video, "again.mp4", "video/mp4"}},
       422, "该商品、国家和语言下已经导入过相同视频", nullptr},
      {{{"product_id", "missing", "", ""}, {"country", "美国", "", ""}, {"language", "英语", "", ""}, {"video", mp4(20000, 'm'), "m.mp4", "video/mp4"}},
       404, "商品不存在", nullptr},
      {{{"product_id", product, "", ""}, {"country", "美国", "", ""}, {"language", "德语", "", ""}, {"video", mp4(5000, 's'), "s.mp4", "video/mp4"}},
       422, "上传视频过小或未完整上传", nullptr},
      {{{"product_id", product, "", ""}, {"country", "美国", "", ""}, {"language", "德语", "", ""}, {"video", mp4(20000, 'a'), "a.avi", "video/x-msvideo"}},
       422, "仅支持 MP4、MOV 或 WebM 视频", nullptr},
      {{{"country", "美国", "", ""}, {"video", mp4(20000, 'f'), "f.mp4", "video/mp4"}}, 422, std::nullopt,
       json::parse(R"(["body","product_id"])")},
      // A field sent empty is a field not sent.
      {{{"product_id", "", "", ""}, {"country", "美国", "", ""}, {"language", "德语", "", ""}, {"video", mp4(20000, 'e'), "e.mp4", "video/mp4"}},
       422, std::nullopt, json::parse(R"(["body","product_id"])")},
      {{{"product_id", product, "", ""}, {"country", "美国", "", ""}, {"language", "德语", "", ""}}, 422, std::nullopt,
       json::parse(R"(["body","video"])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto answer = client.Post("/api/video-assets/import", c.form);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // Compares the whole body, so an extra key beside detail fails as well.
    if (c.detail) {
      EXPECT_EQ(json::parse(answer->body), json({{"detail", *c.detail}}));
    }
    if (!c.first_loc.is_null()) {
      EXPECT_EQ(test::first_failure_loc(answer->body), c.first_loc);
    }
  }
  // A body that is no form, and no body at all: the missing fields, not a server error.
  auto not_a_form = client.Post("/api/video-assets/import", "{}", "application/json");
  ASSERT_TRUE(not_a_form);
  EXPECT_EQ(not_a_form->status, 422);
  EXPECT_EQ(test::first_failure_loc(not_a_form->body), json::parse(R"(["body","product_id"])"));
  EXPECT_EQ(test::answered(client.Post("/api/video-assets/import")).status, 422);

  // Neither the accepted import nor the refused ones may leave anything in staging. The one file
  // under imported is the first video; the duplicate added no second copy.
  EXPECT_EQ(files_below(uploads_staging()), 0u);
  EXPECT_EQ(files_below(app.app_root() / "videos" / "imported"), 1u);
  // The connection stayed usable after every refused upload.
  EXPECT_EQ(test::answered(client.Get("/api/video-assets")).status, 200);
}

// Two assets are imported but only the first is marked, so the counts by status can tell a
// filtered list from a full one.
TEST_F(VideoLibrary, ListsPagesAndMarks) {
  const std::string asset = imported(mp4(20000, '1'));
  imported(mp4(20000, '2'), "西班牙语");
  const std::string base = "/api/video-assets/" + asset;

  const auto list = json::parse(test::answered(client.Get("/api/video-assets")).body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].contains("stored_path"));
  // With two assets and a page size of 1, the total stays 2, the page count becomes 2 and one item
  // is returned.
  const auto page = json::parse(test::answered(client.Get("/api/video-assets/page?page=1&page_size=1&status=all")).body);
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["total_pages"], 2);
  EXPECT_EQ(page["items"].size(), 1u);

  // The rows depend on their order, since each mark changes the state the next one starts from. A
  // new asset can't be reset; once published it can, and so can a discarded one. Publishing is
  // refused while the asset is discarded, and a second discard is refused too. An unknown id gets
  // the same 422 as an asset already discarded, not a 404. The last reset puts the asset back so
  // that it can be published below.
  test::run_route_table(client, {
      {"GET", "/api/video-assets/page", "", 200, std::nullopt},
      {"GET", "/api/video-assets/page?page_size=101", "", 422, "分页参数无效"},
      {"GET", "/api/video-assets/page?status=lost", "", 422, "视频状态筛选无效"},
      {"GET", "/api/video-assets/page?page=first", "", 422, std::nullopt},
      {"POST", base + "/reset", "", 422, "只有已发布或已废弃的视频可以恢复为已生成"},
      {"POST", base + "/mark-published", R"({"external_url":"","external_video_id":""})", 200, std::nullopt},
      {"GET", "/api/video-assets/page?status=published", "", 200, std::nullopt},
      {"POST", base + "/reset", "", 200, std::nullopt},
      {"POST", base + "/discard", "", 200, std::nullopt},
      {"POST", base + "/mark-published", "{}", 422, "已废弃的视频请先恢复为已生成后再标记发布"},
      {"POST", base + "/discard", "", 422, "该视频已废弃或不存在"},
      {"POST", "/api/video-assets/missing/discard", "", 422, "该视频已废弃或不存在"},
      {"POST", base + "/reset", "", 200, std::nullopt},
  });
  // Sent outside the table because the body of the answer is checked here. An empty JSON object is
  // enough; the external fields may be left out.
  auto marked = client.Post((base + "/mark-published").c_str(), "{}", "application/json");
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->status, 200);
  // The manual mark answers the stored row.
  EXPECT_EQ(json::parse(marked->body)["status"], "published");
  // The second asset was never marked, so a total of 1 shows that the filter reaches the count and
  // not just the items.
  EXPECT_EQ(json::parse(test::answered(client.Get("/api/video-assets/page?status=published")).body)["total"], 1);
}

// Covers the whole file, single ranges of each form, a range that can't be met, and the two
// different reasons for a 404.
TEST_F(VideoLibrary, VideoFileAnswersByteRanges) {
  std::string video = mp4(100000, 'r');
  // Replaces the uniform filling with a repeating alphabet, so that a range starting at the wrong
  // offset shows up in the bytes. The first 12 bytes keep the MP4 head. Bytes 10 to 19, for
  // instance, are the end of the head, 42, followed by mnopqrst.
  for (std::size_t i = 12; i < video.size(); ++i) video[i] = static_cast<char>('a' + i % 26);
  const std::string asset = imported(video);
  const std::string path = "/api/video-assets/" + asset + "/file";
  const std::string size = std::to_string(video.size());

  auto whole = client.Get(path.c_str());
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  // EXPECT_TRUE over a comparison keeps a failure from printing 100000 bytes, as EXPECT_EQ would.
  EXPECT_TRUE(whole->body == video);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->get_header_value("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The file has 100000 bytes, so the last valid position is 99999. An end of 200000 is cut back
  // to it, and -5 means the last five bytes, 99995 to 99999. A start of 100000 is one past the end
  // and gives 416 with only the size in Content-Range. A range that covers everything, 0-, is
  // still answered as 206.
  const std::vector<Case> cases = {
      {"bytes=10-19", 206, "bytes 10-19/" + size, video.substr(10, 10)},
      {"bytes=99990-", 206, "bytes 99990-99999/" + size, video.substr(99990)},
      {"bytes=99990-200000", 206, "bytes 99990-99999/" + size, video.substr(99990)},
      {"bytes=-5", 206, "bytes 99995-99999/" + size, video.substr(99995)},
      {"bytes=0-", 206, "bytes 0-99999/" + size, video},
      {"bytes=100000-", 416, "bytes */" + size, R"({"detail":"请求的文件范围无法满足"})"},
      // Several ranges are not served: the whole file.
      {"bytes=0-1,5-6", 200, "", video},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto answer = client.Get(path.c_str(), test::HttpHeaders{{"Range", c.range}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.content_range);
    EXPECT_TRUE(answer->body == c.body) << answer->body.size() << " bytes";
  }

  // An unknown asset and a known asset without its file are both 404, but with different messages.
  // Removing the file directly on disk leaves the row in place, which is what produces the second
  // one.
  test::run_route_table(client, {{"GET", "/api/video-assets/missing/file", "", 404, "视频资产不存在"}});
  fs::remove(app.repo().video_assets().get_video_asset_path(asset));
  test::run_route_table(client, {{"GET", path, "", 404, "视频文件尚未写入本机"}});
}

// Follows one asset through its thumbnail states: pending after import, no longer pending once a
// JPEG is stored, pending again after the video is replaced.
TEST_F(VideoLibrary, ThumbnailsFromTheHostAndReplacement) {
  const std::string asset = imported(mp4(30000, 't'));
  const std::string base = "/api/video-assets/" + asset;
  const auto pending = json::parse(test::answered(client.Get("/api/video-assets/pending-thumbnails")).body);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], asset);

  test::run_route_table(client, {
      {"GET", "/api/video-assets/pending-thumbnails?limit=9", "", 422, "封面补全数量无效"},
      {"GET", base + "/thumbnail", "", 404, "视频封面尚未生成"},
  });

  const std::string jpeg = testing::picture(16, 9, ".jpg");
  struct Upload {
    std::string path;
    test::MultipartItems form;
    int status;
    std::optional<std::string> detail;
  };
  // The order matters: the valid thumbnail comes after the refused ones, and the refused
  // replacements come after it, so they must leave it in place for the check below. The first two
  // rows separate the checks on content and label: PNG bytes labelled as JPEG, then a real JPEG
  // labelled as PNG. 2097153 is 2 * 1024 * 1024 + 1, one byte over the limit.
  const std::vector<Upload> thumbnails = {
      {base + "/thumbnail", {{"file", testing::picture(4, 4, ".png"), "t.jpg", "image/jpeg"}}, 422, "封面不是有效的 JPEG 图片"},
      {base + "/thumbnail", {{"file", jpeg, "t.png", "image/png"}}, 422, "封面必须是 JPEG 图片"},
      {base + "/thumbnail", {{"file", std::string(2097153, '\xFF'), "big.jpg", "image/jpeg"}}, 422, "封面图片不能超过 2 MB"},
      {"/api/video-assets/missing/thumbnail", {{"file", jpeg, "t.jpg", "image/jpeg"}}, 404, "视频资产不存在"},
      {base + "/thumbnail", {{"file", jpeg, "t.jpg", "image/jpeg"}}, 200, std::nullopt},
      {base + "/replace", {{"video", mp4(20000, 'x'), "new.avi", "video/x-msvideo"}}, 422, "只支持 MP4、MOV 或 WebM 视频"},
      {"/api/video-assets/missing/replace", {{"video", mp4(20000, 'x'), "new.mp4", "video/mp4"}}, 404, "视频资产不存在"},
  };
  for (const auto& upload : thumbnails) {
    SCOPED_TRACE(upload.path + " " + std::to_string(upload.status));
    auto answer = client.Post(upload.path.c_str(), upload.form);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, upload.status) << answer->body;
    if (upload.detail) {
      EXPECT_EQ(json::parse(answer->body), json({{"detail", *upload.detail}}));
    }
  }

  auto thumbnail = client.Get((base + "/thumbnail").c_str());
  ASSERT_TRUE(thumbnail);
  ASSERT_EQ(thumbnail->status, 200);
  // The stored picture comes back byte for byte; it is not encoded again.
  EXPECT_EQ(thumbnail->body, jpeg);
  EXPECT_EQ(thumbnail->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumbnail->get_header_value("Cache-Control"), "private, max-age=3600");
  EXPECT_TRUE(json::parse(test::answered(client.Get("/api/video-assets/pending-thumbnails")).body).empty());

  // The replacement names its new file; the player gets the new bytes; the thumbnail is due again.
  const fs::path old_file = app.repo().video_assets().get_video_asset_path(asset);
  // Sent below without a file name, so the .mp4 extension expected of the stored file can't come
  // from the upload's name. The old path is read before the request because the asset points to
  // the new file afterwards.
  const std::string replacement = mp4(40000, 'n');
  auto replaced = client.Post((base + "/replace").c_str(),
                              test::MultipartItems{{"video", replacement, "", "video/mp4"}});
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->status, 200) << replaced->body;
  const json answer = json::parse(replaced->body);
  EXPECT_EQ(answer["id"], asset);
  EXPECT_EQ(answer["file_available"], true);
  // Unlike the import answer, this one does contain stored_path. The path must change, not just
  // the bytes behind it.
  EXPECT_NE(answer["stored_path"], old_file.string());
  EXPECT_EQ(fs::path(answer["stored_path"].get<std::string>()).extension(), ".mp4");  // "replacement.mp4"
  EXPECT_FALSE(fs::exists(old_file));
  // The replaced video is gone from its old place and one file now lies in the trash.
  EXPECT_EQ(files_below(app.app_root() / "trash" / "videos"), 1u);
  EXPECT_EQ(test::answered(client.Get((base + "/file").c_str())).body, replacement);
  EXPECT_EQ(json::parse(test::answered(client.Get("/api/video-assets/pending-thumbnails")).body).size(), 1u);
  EXPECT_EQ(files_below(uploads_staging()), 0u);
}

// Puts a stub named xdg-open first on PATH, so the test can see which folder would be opened
// without starting a desktop program.
TEST_F(VideoLibrary, OpenFolderGoesThroughTheDesktop) {
  const std::string asset = imported(mp4(20000, 'o'));
  test::TempDir stubs("korv-open-folder");
  const fs::path record = stubs / "xdg-open.log";
  // The stub appends its first argument and a newline to the log, so a second call would show up
  // as a second line.
  test::write_file(stubs / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  // Without the execute permission the stub could not be started.
  fs::permissions(stubs / "xdg-open", fs::perms::owner_all);
  {
    // Works because the application runs inside the test process and shares its environment. The
    // enclosing block ends this override before the second PATH is set below.
    test::ScopedEnv path("PATH", stubs.path().string() + ":/usr/bin:/bin");
    auto opened = client.Post(("/api/video-assets/" + asset + "/open-folder").c_str());
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 200);
    EXPECT_EQ(opened->body, R"({"opened":true})");
    const fs::path folder = app.repo().video_assets().get_video_asset_path(asset).parent_path();
    // The answer may arrive before the stub has written its line, so the log is polled instead of
    // read once.
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(record) == folder.string() + "\n"; }));
    test::run_route_table(client, {{"POST", "/api/video-assets/missing/open-folder", "", 404, "视频资产不存在"}});
  }
  // No file manager to start.
  test::ScopedEnv path("PATH", (stubs / "nothing-here").string());
  // PATH names a folder that does not exist, so no opener is found. The asset itself is still
  // valid, which separates this 422 from the 404 above.
  test::run_route_table(client, {{"POST", "/api/video-assets/" + asset + "/open-folder", "", 422, "无法打开本机视频文件夹"}});
}

// The transport's upload routes: parts arrive in order with their sizes, and a route that stops
// reading (a refusal before the body, a failing receiver) still leaves the kept-alive connection
// in step for the next request.
TEST(UploadRoutes, PartsStreamAndUnreadBodiesAreSkipped) {
  // Adds three upload routes to the application: one reads every part, one refuses before reading,
  // and one fails while reading.
  test::RoutesApp app([](Routes& routes, ConsoleContext&) {
    routes.post_upload("/test/parts", [](const Request&, UploadBody& body, Response& response) {
      json parts = json::array();
      // read_parts calls the outer function when a part begins and passes that part's chunks to
      // the receiver it returns.
      body.read_parts([&](const UploadPart& part) -> UploadBody::PartReceiver {
        parts.push_back({{"name", part.name}, {"filename", part.filename}, {"bytes", 0}});
        // Parts come one after another, so the last array element is the one now being received.
        // The sizes are added up because a part may arrive in several chunks.
        return [&parts](std::string_view chunk) { parts.back()["bytes"] = parts.back()["bytes"].get<std::size_t>() + chunk.size(); };
      });
      response.json(parts);
    });
    // Throws without touching the body, so the whole upload is still unread when the refusal is
    // answered.
    routes.post_upload("/test/refuse", [](const Request&, UploadBody&, Response&) { raise_http(403, "refused"); });
    routes.post_upload("/test/fail", [](const Request&, UploadBody& body, Response&) {
      body.read_parts([](const UploadPart&) -> UploadBody::PartReceiver {
        // Throws on the first chunk, which leaves the body partly read.
        return [](std::string_view) { throw std::runtime_error("disk full"); };
      });
    });
  });
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  // The three extra bytes keep the size off a round power of two, so a lost short final chunk
  // would show in the reported 8388611 bytes.
  const std::string big(8 * 1024 * 1024 + 3, 'b');
  const test::MultipartItems form = {{"note", "hello", "", ""}, {"video", big, "big.mp4", "video/mp4"}};

  auto parts = client.Post("/test/parts", form);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->status, 200);
  EXPECT_EQ(json::parse(parts->body), json::parse(R"([{"name":"note","filename":"","bytes":5},)"
                                                  R"({"name":"video","filename":"big.mp4","bytes":8388611}])"));
  // The refusal runs again after the failure to show that the connection survives both kinds in a
  // row. An HttpError keeps its own status, 403, while any other exception here becomes 500.
  for (const char* path : {"/test/refuse", "/test/fail", "/test/refuse"}) {
    SCOPED_TRACE(path);
    auto refused = client.Post(path, form);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, std::string(path) == "/test/fail" ? 500 : 403);
    // If the rest of the 8 MiB body stayed in the connection, the server would read it as the
    // start of this request.
    auto next = client.Get("/api/health");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
  // Without a body the ordinary form of the route answers, with no parts.
  EXPECT_EQ(test::answered(client.Post("/test/parts")).body, "[]");
}

// A console page on another machine of the LAN never makes thumbnails: the handlers see its peer.
TEST(VideoLibraryHostOnly, APeerOnAnotherMachineIsRefused) {
  test::TempDir root("korv-host-only");
  ConsoleContext context(ContextOptions{root.path(), root.path(), false, true, false, true});
  // The schema has to exist before the repositories are used to add the product and the video.
  context.database().initialize();
  const auto& repo = context.repo();
  const auto product = repo.catalogue().create_product(schemas::parse_ProductCreate(R"({"name":"台灯"})"));
  std::istringstream video(mp4(20000, 'h'));
  const auto asset = repo.video_assets().import_video_asset(product["id"].get<std::string>(), "美国", "英语", "h.mp4", "video/mp4", video);
  const std::string asset_id = asset["id"];

  // Keeps the registered handlers under their method and path so the test can call them directly.
  // That allows a free choice of peer address, which a client on this machine could not offer.
  test::RecordedRoutes routes;
  register_video_library_routes(routes, context);
  struct Peer {
    std::optional<std::string> address;
    bool host;
  };
  // A request without a peer address counts as coming from another machine. Both loopback forms,
  // IPv4 and IPv6, count as the host.
  for (const Peer& peer : {Peer{"192.168.1.77", false}, Peer{"100.100.1.1", false}, Peer{std::nullopt, false},
                           Peer{"127.0.0.1", true}, Peer{"::1", true}}) {
    SCOPED_TRACE(peer.address.value_or("(none)"));
    Request pending;
    pending.method = "GET";
    pending.peer_address = peer.address;
    Response listed;
    routes.route("GET /api/video-assets/pending-thumbnails")(pending, listed);
    // One asset is waiting for a thumbnail throughout. Other machines get an empty list instead of
    // an error, so their pages simply find nothing to do.
    EXPECT_EQ(json::parse(listed.body).size(), peer.host ? 1u : 0u);

    // The host's upload is left out on purpose: it would store a thumbnail, and then the next host
    // peer would find no pending asset and the final checks would fail.
    if (peer.host) continue;
    Request upload;
    upload.method = "POST";
    upload.peer_address = peer.address;
    // No router matches the path here, so the parameter has to be filled in by hand.
    upload.path_params["asset_id"] = asset_id;
    // A valid JPEG under a matching name and type, so the peer is the only reason left for a
    // refusal.
    BufferedUploadBody body({{{"file", "t.jpg", "image/jpeg"}, testing::picture(4, 4, ".jpg")}});
    Response refused;
    try {
      // Called directly, the handler lets its HttpError reach the test instead of having it turned
      // into a response. Returning normally counts as a failure.
      routes.upload("POST /api/video-assets/{asset_id}/thumbnail")(upload, body, refused);
      ADD_FAILURE() << "the thumbnail was accepted";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), 403);
      EXPECT_EQ(error.detail(), "视频封面只能由本机主控制台生成");
    }
  }
  // Nothing was stored for the refused peers.
  EXPECT_EQ(files_below(root / "data" / "app" / "video-thumbnails"), 0u);
  // The asset is still waiting for its thumbnail, so the refusals changed neither the folder nor
  // the row.
  EXPECT_EQ(repo.video_assets().list_video_assets_needing_thumbnail(1).size(), 1u);
}

}  // namespace
}  // namespace korv::console
