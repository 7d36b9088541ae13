// Video assets: derived statuses and paging, operator marks, thumbnails, file paths, and imports
// and replacements streamed through upload sinks.
#include <gtest/gtest.h>

#include <fstream>

#include <sstream>

#include "store/base/crypto.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/requests/console_requests.h"
#include "support/video_assets_store.h"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// ---- derived status, lists and paging ------------------------------------------------------------

class LibraryTest : public VideoAssetStoreTest {
 protected:
  // One asset for each way a status can be derived, created one second apart so that the order of
  // the list is fixed. The last two have no job and so stand for imports; the others belong to a
  // generation job. Most tests below name these ids and rely on their order.
  void SetUp() override {
    product("p1", "雨伞");
    // Oldest first; the library answers newest first.
    asset({.id = "plain", .product_id = "p1", .job_id = job("p1", R"({"enabled": true, "shop_id": "s9"})"),
           .created_at = "2026-12-21T09:00:01"});
    asset({.id = "drafted", .product_id = "p1", .job_id = job("p1"), .created_at = "2026-12-21T09:00:02"});
    // An open draft task turns the stored "generated" into "pending_publish" in the lists; the
    // column itself keeps its value.
    task("t-draft", "drafted", "draft");
    asset({.id = "checking", .product_id = "p1", .job_id = job("p1"), .created_at = "2026-12-21T09:00:03"});
    task("t-check", "checking", "draft", "checking");
    asset({.id = "cancelled", .product_id = "p1", .job_id = job("p1"), .created_at = "2026-12-21T09:00:04"});
    // The task was cancelled while its quality check was still marked as running. A cancelled task
    // is not open, so the leftover "checking" must not show and the asset lists as "generated".
    task("t-cancel", "cancelled", "cancelled", "checking");
    asset({.id = "published", .product_id = "p1", .created_at = "2026-12-21T09:00:05", .status = "published",
           .published_at = "2026-12-21T09:30:00"});
    asset({.id = "discarded", .product_id = "p1", .created_at = "2026-12-21T09:00:06", .status = "discarded"});
  }
};

TEST_F(LibraryTest, ListsDerivedStatusesNewestFirstWithoutPaths) {
  const ordered_json items = assets.list_video_assets();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& item : items) seen.emplace_back(item["id"], item["status"]);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"discarded", "discarded"},      {"published", "published"},       {"cancelled", "generated"},
      {"checking", "quality_checking"}, {"drafted", "pending_publish"}, {"plain", "generated"}};
  EXPECT_EQ(seen, expected);

  const ordered_json& plain = items.back();
  std::vector<std::string> keys;
  for (const auto& [key, value] : plain.items()) keys.push_back(key);
  // ordered_json keeps insertion order, so this pins both the set of keys and their order. It also
  // proves that stored_path and the thumbnail path stay out of the list answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "product_id", "product_name", "generation_job_id", "country",
                                            "language", "status", "created_at", "published_at", "source_type",
                                            "original_filename", "thumbnail_status", "auto_queue_state",
                                            "auto_queue_message", "publication_reference", "file_available",
                                            "file_version", "thumbnail_available", "thumbnail_version"}));
  EXPECT_EQ(plain["product_name"], "雨伞");
  EXPECT_EQ(plain["publication_reference"], ordered_json::parse(R"({"enabled": true, "shop_id": "s9"})"));
  EXPECT_EQ(items[0]["publication_reference"], ordered_json::object());  // an import
  EXPECT_EQ(plain["file_available"], true);
  const auto file = app() / "videos" / "p_p1" / "plain.mp4";
  EXPECT_EQ(plain["file_version"], file_version_text(file));
  EXPECT_NE(plain["file_version"].get<std::string>().find("-20000"), std::string::npos);
  EXPECT_EQ(plain["thumbnail_available"], false);
  EXPECT_EQ(plain["thumbnail_version"], "");
}

TEST_F(LibraryTest, UnreadablePublicationReferenceIsAnEmptyMapping) {
  // The text is valid JSON but an array, not an object. One such row must neither fail the whole
  // list nor pass its array on to the caller.
  store.exec("UPDATE task_groups SET publication_reference = '[1, 2]'");
  for (const auto& item : assets.list_video_assets()) EXPECT_EQ(item["publication_reference"], ordered_json::object());
}

TEST_F(LibraryTest, PagesFilterAndCount) {
  struct Case {
    int page, size;
    std::string status;
    std::vector<std::string> ids;
    int answered_page, total, total_pages;
  };
  // Totals come from derived statuses: "ready_to_publish" joins the 2 generated and the 1
  // pending_publish, which makes 3. With 6 assets and pages of 4 there are 2 pages, and the second
  // holds the two oldest.
  const std::vector<Case> cases = {
      {1, 20, "all", {"discarded", "published", "cancelled", "checking", "drafted", "plain"}, 1, 6, 1},
      {2, 4, "all", {"drafted", "plain"}, 2, 6, 2},
      {9, 4, "all", {"drafted", "plain"}, 2, 6, 2},  // beyond the last page: the last page
      {1, 20, "ready_to_publish", {"cancelled", "drafted", "plain"}, 1, 3, 1},
      {1, 20, "generated", {"cancelled", "plain"}, 1, 2, 1},
      {1, 20, "quality_checking", {"checking"}, 1, 1, 1},
      {1, 20, "pending_publish", {"drafted"}, 1, 1, 1},
      {1, 1, "published", {"published"}, 1, 1, 1},
      {1, 20, "discarded", {"discarded"}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " page " + std::to_string(c.page));
    const ordered_json page = assets.list_video_assets_page(c.page, c.size, c.status);
    std::vector<std::string> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page["page"], c.answered_page);
    EXPECT_EQ(page["page_size"], c.size);
    EXPECT_EQ(page["total"], c.total);
    EXPECT_EQ(page["total_pages"], c.total_pages);
    EXPECT_EQ(page["status"], c.status);
    // The counts cover the whole library whatever filter or page was asked for, and add up to 6.
    // "ready_to_publish" is only a filter, so it has no count of its own.
    EXPECT_EQ(page["status_counts"], ordered_json::parse(R"({"discarded": 1, "generated": 2, "pending_publish": 1,
        "published": 1, "quality_checking": 1})"));
  }
}

TEST_F(LibraryTest, RefusesBadPagingAndFilters) {
  struct Case {
    int page, size;
    std::string status, error;
  };
  // Pages start at 1 and a page holds 1 to 100 items: 100 passes and 101 is refused. An empty
  // filter is refused as well and is not read as "all".
  const std::vector<Case> cases = {
      {0, 20, "all", "422 分页参数无效"},      {1, 0, "all", "422 分页参数无效"},
      {1, 101, "all", "422 分页参数无效"},     {1, 20, "bogus", "422 视频状态筛选无效"},
      {1, 20, "", "422 视频状态筛选无效"},     {1, 100, "all", "no error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_error_of([&] { assets.list_video_assets_page(c.page, c.size, c.status); }), c.error)
        << c.page << "/" << c.size << "/" << c.status;
}

TEST_F(LibraryTest, EmptyLibraryHasOnePage) {
  store.exec("DELETE FROM video_assets");
  // Page 3 of nothing answers page 1 of 1, so total_pages never drops to 0 here and a caller
  // always has a valid page to show.
  const ordered_json empty = assets.list_video_assets_page(3, 20, "all");
  EXPECT_EQ(empty["page"], 1);
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["total_pages"], 1);
  EXPECT_EQ(empty["items"], ordered_json::array());
  EXPECT_EQ(empty["status_counts"], ordered_json::object());
}

// ---- operator marks ------------------------------------------------------------------------------

TEST_F(LibraryTest, MarksResetAndDiscard) {
  const schemas::VideoAssetManualPublish request{"https://example.invalid/v", "123"};
  struct Case {
    std::string action, asset, error, status_after;
  };
  // The cases run in this order on one store, so later ones build on earlier ones. "discarded"
  // must refuse a mark and a second discard before the reset brings it back, and "published" is
  // marked again before it is reset. An empty status_after means that there is no row to look at.
  const std::vector<Case> cases = {
      {"mark", "drafted", "422 该视频已有待发布任务；请在发布任务中完成或取消后再手工标记", "generated"},
      {"mark", "discarded", "422 已废弃的视频请先恢复为已生成后再标记发布", "discarded"},
      {"mark", "missing", "422 已废弃的视频请先恢复为已生成后再标记发布", ""},
      {"mark", "cancelled", "no error", "published"},  // a cancelled task is not open
      {"mark", "published", "no error", "published"},  // marking again renews the time
      {"discard", "checking", "422 该视频已有待发布任务；请先取消或处理发布任务", "generated"},
      {"discard", "discarded", "422 该视频已废弃或不存在", "discarded"},
      {"discard", "plain", "no error", "discarded"},
      {"reset", "drafted", "422 只有已发布或已废弃的视频可以恢复为已生成", "generated"},
      {"reset", "missing", "422 只有已发布或已废弃的视频可以恢复为已生成", ""},
      {"reset", "discarded", "no error", "generated"},
      {"reset", "published", "no error", "generated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.asset);
    ordered_json answer;
    const std::string error = status_error_of([&] {
      if (c.action == "mark") answer = assets.mark_video_asset_published(c.asset, request);
      if (c.action == "discard") answer = assets.discard_video_asset(c.asset);
      if (c.action == "reset") answer = assets.reset_video_asset_to_generated(c.asset);
    });
    EXPECT_EQ(error, c.error);
    if (!c.status_after.empty()) {
      // This reads the stored column, not the derived status: "drafted" and "checking" remain
      // "generated" here although the lists show them otherwise.
      EXPECT_EQ(column(c.asset, "status"), c.status_after);
    }
    if (error == "no error") {
      EXPECT_EQ(answer["status"], c.status_after);
      EXPECT_TRUE(answer.contains("stored_path"));  // the stored row, every column
      // A manual mark names no shop, so the store id stays null even after a successful mark.
      EXPECT_EQ(answer["published_store_id"], nullptr);
      // The time is that of the store clock. "published" started with 09:30:00, so 10:00:00 shows
      // that marking again renewed it; a discard or a reset leaves no time behind. Both branches
      // are wrapped in ordered_json because a string and nullptr have no common type.
      EXPECT_EQ(answer["published_at"], c.status_after == "published" ? ordered_json("2026-12-21T10:00:00")
                                                                       : ordered_json(nullptr));
    }
  }
}

// ---- thumbnails ----------------------------------------------------------------------------------

TEST_F(LibraryTest, ThumbnailUploadRefusals) {
  struct Case {
    std::string content_type, bytes, asset, error;
  };
  // The escape ends after 89 because P is not a hexadecimal digit.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.resize(500, 'p');
  // Each case breaks one rule and satisfies the ones checked before it: a real JPEG with the wrong
  // type, one byte above the limit, and PNG bytes declared as JPEG, which only a look at the
  // content can tell apart.
  const std::vector<Case> cases = {
      {"image/png", jpeg_bytes(), "plain", "422 封面必须是 JPEG 图片"},
      {"image/jpeg", "", "plain", "422 封面图片为空"},
      {"image/jpeg", jpeg_bytes(VIDEO_THUMBNAIL_MAX_BYTES + 1), "plain", "422 封面图片不能超过 2 MB"},
      {"image/jpeg", png, "plain", "422 封面不是有效的 JPEG 图片"},
      {"image/jpeg", jpeg_bytes(), "missing", "404 视频资产不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::istringstream in(c.bytes);
    EXPECT_EQ(status_error_of([&] { assets.save_video_asset_thumbnail(c.asset, c.content_type, in); }), c.error);
    // A refused upload must leave neither a part file nor a finished picture, and the row must
    // still wait for its thumbnail.
    EXPECT_EQ(files_below(assets.thumbnails_root()), std::vector<std::string>{});
    EXPECT_EQ(column("plain", "thumbnail_status"), "pending");
  }
}

TEST_F(LibraryTest, ThumbnailIsWrittenUnderItsKeyAndServed) {
  EXPECT_EQ(status_error_of([&] { assets.get_video_asset_thumbnail_path("plain"); }), "404 视频封面尚未生成");
  const std::string key = sha256_hex("plain");
  // The declared type is compared without regard to case, parameters or surrounding spaces,
  // image/jpg passes as JPEG, and a missing type is accepted.
  for (const std::string& type : {std::string("image/JPEG; charset=binary"), std::string(""), std::string(" image/jpg ")}) {
    std::istringstream in(jpeg_bytes(VIDEO_THUMBNAIL_MAX_BYTES));  // exactly 2 MB is allowed
    const ordered_json answer = assets.save_video_asset_thumbnail("plain", type, in);
    EXPECT_EQ(answer["id"], "plain");
    EXPECT_EQ(answer["thumbnail_available"], true);
    EXPECT_EQ(answer["thumbnail_status"], "ready");
    EXPECT_EQ(answer["thumbnail_version"], file_version_text(assets.thumbnails_root() / (key + ".jpg")));
  }
  // Three saves leave a single file: the name depends only on the asset id, so each save replaces
  // the picture before it, and no part file remains.
  EXPECT_EQ(files_below(assets.thumbnails_root()), std::vector<std::string>{key + ".jpg"});
  EXPECT_EQ(assets.get_video_asset_thumbnail_path("plain"), assets.thumbnails_root() / (key + ".jpg"));
  EXPECT_EQ(column("plain", "thumbnail_error"), "");
  const ordered_json items = assets.list_video_assets();
  EXPECT_EQ(items.back()["thumbnail_available"], true);

  // Three failures are told apart: no picture was ever recorded, a recorded file has vanished, and
  // a recorded path lies outside the thumbnail folder. The last is refused for its location, since
  // this test never writes a file there.
  fs::remove(assets.thumbnails_root() / (key + ".jpg"));
  EXPECT_EQ(status_error_of([&] { assets.get_video_asset_thumbnail_path("plain"); }), "404 视频封面尚未写入本机");
  store.exec("UPDATE video_assets SET thumbnail_path = ? WHERE id = 'plain'", {(app() / "elsewhere.jpg").string()});
  EXPECT_EQ(status_error_of([&] { assets.get_video_asset_thumbnail_path("plain"); }), "422 视频封面路径无效");
}

TEST_F(LibraryTest, ThumbnailSinkKeepsAtMostTheLimit) {
  UploadSink sink = assets.begin_thumbnail_upload("plain");
  const fs::path part = sink.part_path();
  EXPECT_EQ(part.parent_path(), assets.thumbnails_root());
  // 66 characters are the leading dot, the 64 hexadecimal digits of the SHA-256 and the dash. What
  // follows the dash is not checked.
  EXPECT_EQ(part.filename().string().substr(0, 66), "." + sha256_hex("plain") + "-");
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 5; ++i) sink.write(chunk);
  // The sink counts all 5 MiB it was given but keeps only the limit plus one byte. That one extra
  // byte is enough for the later size check to see that the upload was too large, without storing
  // the rest.
  EXPECT_EQ(sink.received(), 5u << 20);
  EXPECT_EQ(sink.kept(), VIDEO_THUMBNAIL_MAX_BYTES + 1);
  EXPECT_EQ(fs::file_size(part), VIDEO_THUMBNAIL_MAX_BYTES + 1);
  EXPECT_EQ(status_error_of([&] { assets.save_video_asset_thumbnail("plain", "image/jpeg", sink); }),
            "422 封面图片不能超过 2 MB");
  // The sink is still in scope, so it is the refused save that removed the part file and not the
  // sink's destructor.
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(LibraryTest, PendingThumbnailsAndMissingSources) {
  // The limit has a lower and an upper bound: 0 and 5 are refused, while 1 and 2 are used below.
  EXPECT_EQ(status_error_of([&] { assets.list_video_assets_needing_thumbnail(0); }), "422 封面补全数量无效");
  EXPECT_EQ(status_error_of([&] { assets.list_video_assets_needing_thumbnail(5); }), "422 封面补全数量无效");
  EXPECT_EQ(status_error_of([&] { assets.mark_missing_video_asset_thumbnail_sources(0); }), "422 封面清理数量无效");

  // A thumbnail file already written for the row hides its asset; a vanished video is no candidate.
  const fs::path written = assets.thumbnails_root() / (sha256_hex("discarded") + ".jpg");
  write_file(written, jpeg_bytes());
  store.exec("UPDATE video_assets SET thumbnail_path = ? WHERE id = 'discarded'", {written.string()});
  // With "discarded" hidden by its picture and "published" without its video, the newest
  // candidates are "cancelled" and "checking". "drafted" and "plain" would follow but fall beyond
  // the limit of 2.
  fs::remove(app() / "videos" / "p_p1" / "published.mp4");
  const ordered_json two = assets.list_video_assets_needing_thumbnail(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["id"], "cancelled");
  EXPECT_EQ(two[1]["id"], "checking");
  EXPECT_EQ(two[1]["status"], "generated");  // the stored status
  EXPECT_EQ(two[1]["publication_reference"], ordered_json::object());
  EXPECT_FALSE(two[1].contains("auto_queue_state"));

  fs::remove(app() / "videos" / "p_p1" / "plain.mp4");
  // Exactly "published" and "plain" have lost their videos. Both turn to "failed" and so stop
  // being candidates, which is why the second call further down finds 0.
  EXPECT_EQ(assets.mark_missing_video_asset_thumbnail_sources(), 2);
  EXPECT_EQ(column("plain", "thumbnail_status"), "failed");
  EXPECT_EQ(column("plain", "thumbnail_error"), "本机视频文件已不存在，无法生成封面");
  EXPECT_EQ(column("published", "thumbnail_status"), "failed");
  EXPECT_EQ(column("drafted", "thumbnail_status"), "pending");
  EXPECT_EQ(assets.mark_missing_video_asset_thumbnail_sources(), 0);
}

TEST_F(LibraryTest, PendingThumbnailWindowSkipsStaleRows) {
  // Seventy newer assets whose files are gone must not hide the older one that has its file.
  for (int i = 0; i < 70; ++i)
    asset({.id = "gone" + std::to_string(i), .product_id = "p1", .created_at = "2026-12-21T09:30:00",
           .with_file = false});
  EXPECT_EQ(assets.list_video_assets_needing_thumbnail(1).size(), 0u);  // the window holds 64 rows
  // The patterns match gone1, gone10 to gone19, gone2 and gone20 to gone29, 22 rows in all. The 48
  // that remain no longer fill the window of 64, so it reaches "discarded", the newest asset that
  // has a file.
  store.exec("DELETE FROM video_assets WHERE id LIKE 'gone1%' OR id LIKE 'gone2%'");
  const ordered_json one = assets.list_video_assets_needing_thumbnail(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], "discarded");
}

// ---- file paths ----------------------------------------------------------------------------------

TEST_F(LibraryTest, VideoFilePath) {
  EXPECT_EQ(assets.get_video_asset_path("plain"), app() / "videos" / "p_p1" / "plain.mp4");
  EXPECT_EQ(status_error_of([&] { assets.get_video_asset_path("missing"); }), "404 视频资产不存在");
  fs::remove(app() / "videos" / "p_p1" / "plain.mp4");
  EXPECT_EQ(status_error_of([&] { assets.get_video_asset_path("plain"); }), "404 视频文件尚未写入本机");
  // The sibling folder app-old begins with the same characters as data/app, so a plain comparison
  // of string prefixes would let it through; whole path components have to be compared.
  for (const std::string& outside : {(store.root.path() / "x.mp4").string(), std::string("../../x.mp4"),
                                     (store.root.path() / "data" / "app-old" / "x.mp4").string(), std::string("")}) {
    store.exec("UPDATE video_assets SET stored_path = ? WHERE id = 'plain'", {outside});
    EXPECT_EQ(status_error_of([&] { assets.get_video_asset_path("plain"); }), "422 视频文件路径无效") << outside;
  }
  // Files of data/app outside the library and the download folders are never served, even when
  // they exist and a row (restored or moved in) names them; a NUL never cuts a path short.
  const auto write = [](const fs::path& file, const std::string& content) {
    // The temporary stream is destroyed at the end of its statement, which closes the file, so the
    // content is on disk before the next check.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  };
  write(app() / "script-provider.json", "{}");
  write(app() / "downloads" / ".staging" / "j1" / "got.mp4", "video");
  write(app() / "videos" / ".uploads" / "u.part", "part");
  std::string with_nul = "videos/p_p1/plain.mp4";
  // The NUL is appended on its own because a string built from a literal would end there.
  // plain.mp4 was removed above, so a path cut at the NUL would answer 404, and the expected 422
  // shows that the whole string was examined.
  with_nul += '\0';
  with_nul += "/../../korvel.db";
  struct Case {
    std::string stored;
    std::string expected;
  };
  // Relative paths are resolved against data/app. The download staging file is the one that is
  // served; the others answer 404, the same as a missing file, so the answer does not reveal that
  // something exists there. "videos" is a folder and not a file.
  for (const Case& c : std::vector<Case>{{"korvel.db", "404 视频文件尚未写入本机"},
                                         {(app() / "script-provider.json").string(), "404 视频文件尚未写入本机"},
                                         {"videos/.uploads/u.part", "404 视频文件尚未写入本机"},
                                         {"videos", "404 视频文件尚未写入本机"},
                                         {with_nul, "422 视频文件路径无效"},
                                         {"downloads/.staging/j1/got.mp4", "no error"}}) {
    store.exec("UPDATE video_assets SET stored_path = ? WHERE id = 'plain'", {c.stored});
    EXPECT_EQ(status_error_of([&] { assets.get_video_asset_path("plain"); }), c.expected) << c.stored;
  }
}

// ---- import --------------------------------------------------------------------------------------

class ImportTest : public VideoAssetStoreTest {
 protected:
  void SetUp() override { product("p1", "雨伞"); }

  // The country is fixed to 美国, so tests vary the duplicate key only through the product, the
  // language and the bytes.
  ordered_json import(const std::string& bytes, const std::string& product_id = "p1",
                      const std::string& file_name = "clip.mp4", const std::string& content_type = "video/mp4",
                      const std::string& language = "英语") {
    std::istringstream in(bytes);
    return assets.import_video_asset(product_id, "美国", language, file_name, content_type, in);
  }
  // Everything below the data root except the store file and its side files.
  std::vector<std::string> data_files() const {
    std::vector<std::string> out;
    // The walk starts at the root of the store and not at the library, so a file written to a
    // wrong place shows up as well.
    for (const std::string& f : files_below(store.root.path()))
      if (f.find("korvel.db") == std::string::npos) out.push_back(f);
    return out;
  }
};

TEST_F(ImportTest, RefusalsLeaveNoFileAndNoRow) {
  struct Case {
    std::string product, country, language, file_name, content_type, bytes, error;
  };
  // Padded to 20000 bytes so that it passes the size check; only the look at the content can
  // refuse it.
  std::string pdf = "%PDF-1.4";
  pdf.resize(20000, 'x');
  // The 5000-byte video fails on its size alone. The country in one case is a full-width space,
  // which counts as blank just like an ordinary one. Product ids that contain ".." are looked up
  // like any other id and end in "not found".
  const std::vector<Case> cases = {
      {"p1", "美国", "英语", "clip.avi", "video/x-msvideo", mp4_bytes(), "422 仅支持 MP4、MOV 或 WebM 视频"},
      {"p1", "美国", "英语", "clip", "video/mp4", mp4_bytes(), "422 仅支持 MP4、MOV 或 WebM 视频"},
      {"p1", "美国", "英语", "clip.mp4", "application/octet-stream", mp4_bytes(), "422 上传文件不是视频格式"},
      {"p1", "　", "英语", "clip.mp4", "video/mp4", mp4_bytes(), "422 商品、国家和语言不能为空"},
      {" ", "美国", "英语", "clip.mp4", "", mp4_bytes(), "422 商品、国家和语言不能为空"},
      {"p1", "美国", "英语", "clip.mp4", "video/mp4", mp4_bytes(5000), "422 上传视频过小或未完整上传"},
      {"p1", "美国", "英语", "clip.mp4", "video/mp4", pdf, "422 上传文件不是可识别的 MP4、MOV 或 WebM 视频"},
      {"nope", "美国", "英语", "clip.mp4", "video/mp4", mp4_bytes(), "404 商品不存在"},
      // A form value that climbs out of the library never names a folder.
      {"../../../escape", "美国", "英语", "clip.mp4", "video/mp4", mp4_bytes(), "404 商品不存在"},
      {"../p1", "美国", "英语", "clip.mp4", "video/mp4", mp4_bytes(), "404 商品不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product + " " + c.file_name + " " + c.error);
    std::istringstream in(c.bytes);
    EXPECT_EQ(status_error_of([&] { assets.import_video_asset(c.product, c.country, c.language, c.file_name, c.content_type, in); }),
              c.error);
    // All cases share one store, so a file or a row left by any of them would also fail those that
    // follow.
    EXPECT_EQ(data_files(), std::vector<std::string>{});
    EXPECT_TRUE(store.query("SELECT 1 FROM video_assets").empty());
  }
  EXPECT_FALSE(fs::exists(store.root.path() / "escape"));
  // Not even the folder may be created, so the product has to be known before anything is made
  // below the library.
  EXPECT_FALSE(fs::exists(app() / "videos" / "imported"));
}

TEST_F(ImportTest, ImportsOnceAndRefusesTheDuplicate) {
  const std::string bytes = webm_bytes(20 * 1024);
  // Some clients send a full Windows path. Only the last part is kept as the original name, with
  // its case, while the stored file gets the lower-case extension .webm.
  const ordered_json item = import(bytes, "p1", "C:\\Users\\op\\片段.WEBM", "video/webm");
  const std::string id = item["id"];
  EXPECT_EQ(item["status"], "generated");
  EXPECT_EQ(item["source_type"], "imported");
  EXPECT_EQ(item["original_filename"], "片段.WEBM");
  EXPECT_EQ(item["product_name"], "雨伞");
  EXPECT_EQ(item["generation_job_id"], nullptr);
  EXPECT_EQ(item["file_available"], true);
  EXPECT_FALSE(item.contains("stored_path"));
  const fs::path file = app() / "videos" / "imported" / "p1" / (id + ".webm");
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(column(id, "stored_path"), file.string());
  EXPECT_EQ(column(id, "file_hash"), sha256_hex(bytes));
  EXPECT_EQ(column(id, "imported_at"), "2026-12-21T10:00:00");
  EXPECT_EQ(column(id, "created_at"), "2026-12-21T10:00:00");
  EXPECT_EQ(column(id, "output_index"), "1");

  // The file name differs but the bytes are the same, so the content decides. The listing after it
  // shows that the refused copy was removed and the first file was left alone.
  EXPECT_EQ(status_error_of([&] { import(bytes, "p1", "again.webm", "video/webm"); }),
            "422 该商品、国家和语言下已经导入过相同视频");
  EXPECT_EQ(data_files(), (std::vector<std::string>{"data/app/videos/imported/p1/" + id + ".webm"}));
  // The same file for another language is another asset.
  const ordered_json other = import(bytes, "p1", "again.webm", "video/webm", "西班牙语");
  EXPECT_EQ(data_files().size(), 2u);
  EXPECT_EQ(files_below(assets.upload_staging_root()), std::vector<std::string>{});
  EXPECT_NE(other["id"], item["id"]);
}

TEST_F(ImportTest, RouteWritesChunksBeforeItKnowsTheFields) {
  // The multipart file part may arrive before the product field: the sink needs no field.
  UploadSink sink = assets.begin_video_upload();
  EXPECT_EQ(sink.part_path().parent_path(), assets.upload_staging_root());
  const std::string bytes = mp4_bytes(3 * 1024 * 1024 + 17);
  // 3 MiB and 17 bytes make 48 full chunks and a last one of 17; substr shortens the final piece
  // by itself. The view points into bytes, which must outlive the loop.
  for (std::size_t at = 0; at < bytes.size(); at += 65536) sink.write(std::string_view(bytes).substr(at, 65536));
  const ordered_json item = assets.import_video_asset("p1", "美国", "英语", "clip.mov", "video/quicktime", sink);
  EXPECT_EQ(read_file(app() / "videos" / "imported" / "p1" / (item["id"].get<std::string>() + ".mov")), bytes);
  // The sink still exists here, so the import itself has taken the part file away.
  EXPECT_FALSE(fs::exists(sink.part_path()));
  EXPECT_EQ(files_below(assets.upload_staging_root()), std::vector<std::string>{});
}

TEST_F(ImportTest, AbandonedSinkLeavesNothing) {
  // Declared outside the block so that the path outlives the sink, whose destructor must delete
  // the part file when no import took it over.
  fs::path part;
  {
    UploadSink sink = assets.begin_video_upload();
    sink.write(mp4_bytes());
    part = sink.part_path();
    EXPECT_TRUE(fs::exists(part));
  }
  EXPECT_FALSE(fs::exists(part));
}

// ---- replacement ---------------------------------------------------------------------------------

class ReplaceTest : public VideoAssetStoreTest {
 protected:
  // The asset starts with a finished thumbnail on disk and in its row, so the tests can see that a
  // replacement invalidates it.
  void SetUp() override {
    product("p1", "雨伞");
    old_file = asset({.id = "a1", .product_id = "p1", .job_id = job("p1")});
    const fs::path thumbnail = assets.thumbnails_root() / (sha256_hex("a1") + ".jpg");
    write_file(thumbnail, jpeg_bytes());
    store.exec("UPDATE video_assets SET thumbnail_status = 'ready', thumbnail_path = ? WHERE id = 'a1'",
               {thumbnail.string()});
  }
  ordered_json replace(const std::string& bytes, const std::string& file_name = "new.mp4",
                       const std::string& content_type = "video/mp4") {
    std::istringstream in(bytes);
    return assets.replace_video_asset_file("a1", file_name, content_type, in);
  }
  std::vector<std::string> replacements() const { return files_below(app() / "videos" / "manual-replacements"); }

  // Path of the video that a1 starts with, set by SetUp. A successful replacement moves it away; a
  // refused one must leave both the file and the stored path as they were.
  fs::path old_file;
};

TEST_F(ReplaceTest, ReplacesWithADraftTaskAndTrashesTheOldFile) {
  // Neither a draft nor a failed task blocks a replacement; the statuses that do are listed in the
  // refusals below.
  task("t1", "a1", "draft");
  task("t2", "a1", "failed");
  const std::string bytes = mp4_bytes(30000, 'n');
  const ordered_json answer = replace(bytes);
  const fs::path stored = answer["stored_path"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), app() / "videos" / "manual-replacements" / "p1");
  const std::string name = stored.filename().string();
  // The name is the asset id, a dash, eight characters that differ from file to file and the
  // extension: 3 + 8 + 4 = 15 characters.
  EXPECT_EQ(name.size(), std::string("a1-12345678.mp4").size());
  EXPECT_EQ(name.substr(0, 3), "a1-");
  EXPECT_EQ(read_file(stored), bytes);
  EXPECT_EQ(answer["id"], "a1");
  EXPECT_EQ(answer["file_available"], true);
  EXPECT_EQ(answer["file_version"], file_version_text(stored));
  EXPECT_EQ(column("a1", "stored_path"), stored.string());
  EXPECT_EQ(column("a1", "original_filename"), "new.mp4");
  // Clearing the path and going back to "pending" is what makes the asset a thumbnail candidate
  // again.
  EXPECT_EQ(column("a1", "thumbnail_status"), "pending");
  EXPECT_EQ(column("a1", "thumbnail_path"), "");
  // The picture of the old file still lies under the key; the new file needs its own.
  EXPECT_EQ(assets.list_video_assets_needing_thumbnail(1).at(0)["id"], "a1");
  // The row is changed in place and keeps its id, so the draft still points at the asset and now
  // means the new video.
  EXPECT_EQ(store.query("SELECT video_asset_id FROM publication_tasks WHERE id = 't1'").at(0)[0].as_text(), "a1");
  EXPECT_FALSE(fs::exists(old_file));
  // The old video is moved to the trash and not deleted. Its name there starts with the asset id,
  // so it can be traced back.
  const auto trash = files_below(app() / "trash" / "videos");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].substr(0, 3), "a1-");
  EXPECT_EQ(files_below(assets.upload_staging_root()), std::vector<std::string>{});
}

TEST_F(ReplaceTest, Refusals) {
  struct Case {
    std::string setup, file_name, content_type, bytes, error;
  };
  const std::string blocked = "422 该视频已有进行中或已确认的发布任务，不能替换";
  // The first field is empty, a task status, or one of the two words "published" and "file gone"
  // that the loop turns into a state of the row or the disk.
  const std::vector<Case> cases = {
      {"", "new.mkv", "video/x-matroska", mp4_bytes(), "422 只支持 MP4、MOV 或 WebM 视频"},
      {"", "new.mp4", "text/plain", mp4_bytes(), "422 上传文件不是视频格式"},
      {"", "new.mp4", "video/mp4", mp4_bytes(9000), "422 上传视频过小或未完整上传"},
      {"", "new.mp4", "video/mp4", std::string(20000, 'z'), "422 上传文件不是可识别的 MP4、MOV 或 WebM 视频"},
      {"ready_for_manual_publish", "new.mp4", "video/mp4", mp4_bytes(), blocked},
      {"preparing", "new.mp4", "video/mp4", mp4_bytes(), blocked},
      {"manually_confirmed", "new.mp4", "video/mp4", mp4_bytes(), blocked},
      {"published", "new.mp4", "video/mp4", mp4_bytes(),
       "422 只有“已生成”视频可以替换；已发布或已废弃视频请先重置为已生成"},
      {"file gone", "new.mp4", "video/mp4", mp4_bytes(), "404 视频文件尚未写入本机"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup + " " + c.error);
    // Each case starts with no task, a generated asset and its file in place. Without this, a
    // blocking task from one case would hide the refusal expected in the next.
    store.exec("DELETE FROM publication_tasks");
    store.exec("UPDATE video_assets SET status = 'generated'");
    write_file(old_file, mp4_bytes());
    if (c.setup == "published") store.exec("UPDATE video_assets SET status = 'published'");
    if (c.setup == "file gone") fs::remove(old_file);
    // The underscore picks out ready_for_manual_publish and manually_confirmed; "preparing" has
    // none and is named separately. "published" and "file gone" create no task.
    if (c.setup.find('_') != std::string::npos || c.setup == "preparing") task("t", "a1", c.setup);
    EXPECT_EQ(status_error_of([&] { replace(c.bytes, c.file_name, c.content_type); }), c.error);
    EXPECT_EQ(replacements(), std::vector<std::string>{});
    EXPECT_EQ(files_below(assets.upload_staging_root()), std::vector<std::string>{});
    EXPECT_EQ(column("a1", "stored_path"), old_file.string());
  }
  // The helper replace() is bound to a1, so an unknown id has to go to the store directly.
  std::istringstream in(mp4_bytes());
  EXPECT_EQ(status_error_of([&] { assets.replace_video_asset_file("missing", "n.mp4", "", in); }), "404 视频资产不存在");
}

TEST_F(ReplaceTest, TaskStartedDuringTheCopyRemovesTheNewFile) {
  // A publication claim that lands between the first check and the switch: the trigger starts a
  // task just as the switch runs, and the switch must see it.
  task("t-draft", "a1", "draft");
  // RAISE(IGNORE) skips the update of the row without an error but keeps the change to the task.
  // The switch therefore touches no row, and the store must notice that instead of reporting
  // success.
  store.exec(
      "CREATE TRIGGER claim_meanwhile BEFORE UPDATE OF stored_path ON video_assets BEGIN "
      "UPDATE publication_tasks SET status = 'preparing' WHERE video_asset_id = OLD.id; "
      "SELECT RAISE(IGNORE); END");
  EXPECT_EQ(status_error_of([&] { replace(mp4_bytes()); }), "422 该视频已有进行中或已确认的发布任务，不能替换");
  // The new file had already been copied into place and must be taken back. The old one may go to
  // the trash only after the switch has succeeded, so here the trash folder does not even exist.
  EXPECT_EQ(replacements(), std::vector<std::string>{});
  EXPECT_EQ(column("a1", "stored_path"), old_file.string());
  EXPECT_TRUE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(app() / "trash"));
}

}  // namespace
}  // namespace korv::testing
