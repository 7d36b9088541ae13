/*
 * Runs the product catalogue against a real database and folders in a temporary data root, so
 * answers can be compared with the rows and files behind them. Tests create products and upload
 * pictures through the catalogue calls, then read back through those calls, SQL and the disk.
 * States that normal use would not produce, such as restored Windows paths or broken snapshots,
 * are written with SQL. Time stands still until the clock is advanced, which the upload helper
 * does by one second per picture. The readiness tests add shop mappings and publishing accounts to
 * the same fixture.
 */
#include "store/catalogue/repository_catalogue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/catalogue_store.h"
#include "support/files.h"
#include "support/store_rows.h"
#include "store/base/crypto.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/requests/catalogue_requests.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::picture;
using testing::picture_size;
using testing::PictureSize;
using test::write_file;
using testing::status_error_of;

// Lists one folder level, sorted because directory iteration has no fixed order. A folder that
// cannot be opened sets the error code and gives an empty list, so an emptiness check also passes
// when the folder was never created.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

class CatalogueTest : public testing::StoreTest {
 protected:
  CatalogueFamily catalogue() const { return repo.catalogue(); }

  // A shop passed here must already be inserted, because creation refuses an unknown one; the
  // empty default means no shop. The automatic quality switch is left at the request's own
  // default.
  std::string new_product(const std::string& name = "折叠伞", const std::string& shop = "") const {
    schemas::ProductCreate request;
    request.name = name;
    request.features = "防水";
    request.default_publication_shop_id = shop;
    return catalogue().create_product(request)["id"].get<std::string>();
  }
  std::string upload(const std::string& product, const std::string& role = "secondary",
                     const std::string& name = "a.png") const {
    const std::string id = catalogue().add_product_image(product, name, "image/png", picture(20, 10), role)["id"];
    // Gives successive uploads different times. This is allowed in a const method because a const
    // shared_ptr protects the pointer, not the clock it points to.
    clock->advance(std::chrono::seconds(1));
    return id;
  }
  ordered_json image(const ordered_json& product, const std::string& id) const {
    for (const auto& img : product["images"])
      if (img["id"] == id) return img;
    return nullptr;
  }
  // Renders each image as "id:sort_order:role", so one vector comparison covers the sequence, the
  // numbering and the roles together.
  std::vector<std::string> order_of(const std::string& product) const {
    std::vector<std::string> ids;
    // The answer is kept in a local because a range-for over an element of the temporary could
    // outlive the temporary itself.
    const ordered_json answer = catalogue().get_product(product);
    for (const auto& img : answer["images"])
      ids.push_back(img["id"].get<std::string>() + ":" + std::to_string(img["sort_order"].get<int>()) + ":" +
                    img["role"].get<std::string>());
    return ids;
  }
  // Reads the product's main_image_id, which is separate from the image role: a product can have a
  // main image whose role is still "secondary". A product without one gives the text "null".
  std::string main_of(const std::string& product) const {
    const ordered_json main = catalogue().get_product(product)["main_image_id"];
    return main.is_null() ? "null" : main.get<std::string>();
  }
};

// ---- products ------------------------------------------------------------------------------------

TEST_F(CatalogueTest, CreateChecksTheDefaultShopAndStoresTrimmedFields) {
  // The shop must exist before the product is created. The request names it with blanks around it,
  // so the lookup has to use the trimmed id.
  insert_shop("shop-1", "主店");
  schemas::ProductCreate request;
  request.name = "  折叠伞 ";
  request.features = "\u3000防水\n";
  request.tiktok_product_id = " 1729 ";
  request.auto_quality_enabled = true;
  request.default_publication_shop_id = " shop-1 ";
  const ordered_json product = catalogue().create_product(request);
  EXPECT_EQ(product["name"], "折叠伞");
  EXPECT_EQ(product["features"], "防水");
  EXPECT_EQ(product["tiktok_product_id"], "1729");
  // Switches are answered as the integers 1 and 0, not as JSON booleans.
  EXPECT_EQ(product["auto_quality_enabled"], 1);
  EXPECT_EQ(product["default_publication_shop_id"], "shop-1");
  EXPECT_EQ(product["enabled"], 1);
  EXPECT_TRUE(product["main_image_id"].is_null());
  EXPECT_EQ(product["images"], ordered_json::array());
  EXPECT_EQ(product["created_at"], "2026-09-20T10:00:00");

  // An empty shop id means no default shop and passes the check, while a non-empty id without a
  // shop is refused.
  request.default_publication_shop_id = "";
  EXPECT_EQ(catalogue().create_product(request)["default_publication_shop_id"], "");
  request.default_publication_shop_id = "ghost";
  EXPECT_EQ(status_error_of([&] { catalogue().create_product(request); }), "422 默认发布店铺不存在，请重新选择");
  // Two creations succeeded above, so a third row would mean that the refused one was written.
  EXPECT_EQ(query("SELECT id FROM products").size(), 2u);
}

TEST_F(CatalogueTest, UpdateLeavesAbsentSwitchAndShopAndChecksTheShopFirst) {
  insert_shop("shop-1", "主店");
  schemas::ProductCreate create;
  create.name = "伞";
  create.auto_quality_enabled = true;
  create.default_publication_shop_id = "shop-1";
  const std::string id = catalogue().create_product(create)["id"];

  clock->advance(std::chrono::seconds(3));
  // The switch and the shop are not set in this request, and an unset field keeps the stored
  // value. Name and features are replaced.
  schemas::ProductUpdate update;
  update.name = "新伞";
  update.features = "轻";
  ordered_json product = catalogue().update_product(id, update);
  EXPECT_EQ(product["name"], "新伞");
  EXPECT_EQ(product["auto_quality_enabled"], 1);
  EXPECT_EQ(product["default_publication_shop_id"], "shop-1");
  EXPECT_EQ(product["updated_at"], "2026-09-20T10:00:03");

  // Here both fields are set: false turns the switch off and an empty string clears the shop, so
  // neither may be mistaken for an unset field.
  update.auto_quality_enabled = false;
  update.default_publication_shop_id = "";
  product = catalogue().update_product(id, update);
  EXPECT_EQ(product["auto_quality_enabled"], 0);
  EXPECT_EQ(product["default_publication_shop_id"], "");

  update.default_publication_shop_id = "ghost";
  // Both the product and the shop are unknown. Getting the 422 shows that the shop is checked
  // first; once the shop is unset, the same call gives the 404.
  EXPECT_EQ(status_error_of([&] { catalogue().update_product("missing", update); }),
            "422 默认发布店铺不存在，请重新选择");
  update.default_publication_shop_id.reset();
  EXPECT_EQ(status_error_of([&] { catalogue().update_product("missing", update); }), "404 商品不存在");
}

TEST_F(CatalogueTest, ListIsMostRecentlyUpdatedFirstWithImageCounts) {
  const std::string first = new_product("一");
  clock->advance(std::chrono::seconds(1));
  const std::string second = new_product("二");
  // The second product is created at 10:00:01. The helper's step after this upload puts the main
  // upload at 10:00:02, which makes the first product the more recently updated one.
  upload(first);
  upload(first, "main");  // a main upload touches the product
  const ordered_json list = catalogue().list_products();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], first);
  EXPECT_EQ(list[0]["image_count"], 2);
  EXPECT_EQ(list[0]["images"].size(), 2u);
  EXPECT_EQ(list[1]["id"], second);
  EXPECT_EQ(list[1]["image_count"], 0);
  EXPECT_EQ(status_error_of([&] { catalogue().get_product("missing"); }), "404 商品不存在");
}

TEST_F(CatalogueTest, DeleteMovesTheImageFolderToTheTrashAndIsRefusedWhileTasksExist) {
  const std::string product = new_product();
  upload(product);
  ASSERT_TRUE(fs::is_directory(uploads() / product));
  catalogue().delete_product(product);
  EXPECT_FALSE(fs::exists(uploads() / product));
  const auto trashed = files_in(root.app() / "trash" / "products");
  ASSERT_EQ(trashed.size(), 1u);
  // The folder in the trash is named with the product id, a dash and a further suffix, so the test
  // compares the prefix only.
  EXPECT_EQ(trashed[0].filename().string().rfind(product + "-", 0), 0u);
  // The picture moved along with its folder, while its row in product_images was deleted.
  EXPECT_EQ(files_in(trashed[0]).size(), 1u);
  EXPECT_TRUE(query("SELECT id FROM product_images").empty());
  EXPECT_EQ(status_error_of([&] { catalogue().delete_product(product); }), "404 商品不存在");

  const std::string busy = new_product("有任务");
  // One task group is enough to block deletion; it needs no jobs, and its snapshot can be an empty
  // object.
  insert_task_group("group-1", busy, "{}");
  EXPECT_EQ(status_error_of([&] { catalogue().delete_product(busy); }),
            "422 该商品已有视频任务，请先删除相关草稿任务后再删除商品");
  EXPECT_EQ(query("SELECT id FROM products WHERE id = ?", {busy}).size(), 1u);

  // An imported video holds its product without any task group: a refusal, not the foreign key.
  const std::string filmed = new_product("有视频");
  upload(filmed);
  execute("INSERT INTO video_assets (id, product_id, stored_path, country, language, created_at) "
       "VALUES ('v1', ?, '/x.mp4', '美国', '英语', '2026-12-01T00:00:00')",
       {filmed});
  EXPECT_EQ(status_error_of([&] { catalogue().delete_product(filmed); }),
            "422 该商品已有视频或发布任务，不能删除；请先废弃或处理这些视频");
  EXPECT_EQ(query("SELECT id FROM products WHERE id = ?", {filmed}).size(), 1u);
  // The folder must still hold its picture: a refusal has to come before anything is moved to the
  // trash.
  EXPECT_EQ(files_in(uploads() / filmed).size(), 1u);
}

// ---- uploads ---------------------------------------------------------------------------------------

struct UploadCase {
  const char* label;
  int width, height;  // 0: bytes that are no image
  const char* file_name;
  const char* content_type;
  const char* role;
  const char* stored_extension;
  const char* stored_type;
  PictureSize stored_size;  // {0, 0}: stored as uploaded
  const char* stored_role;
};

TEST_F(CatalogueTest, UploadStoresSmallImagesAsTheyAreAndShrinksLargeOnes) {
  // The longer side is limited to 1280. A 3000x2000 picture is scaled by 1280/3000, and 2000
  // becomes 853.3, stored as 853; 900x1600 is scaled by 0.8 to 720x1280. Shrunk pictures become
  // JPEG. A side of exactly 1280 is within the limit, so that picture keeps its bytes. Extensions
  // are normalised (.PNG to .png, .jpeg to .jpg), roles are trimmed and lowercased, and an empty
  // content type is stored as application/octet-stream.
  const UploadCase cases[] = {
      {"large png", 3000, 2000, "photo.png", "image/png", "secondary", ".jpg", "image/jpeg", {1280, 853}, "secondary"},
      {"small png", 1000, 800, "photo.PNG", "image/png", "secondary", ".png", "image/png", {}, "secondary"},
      {"edge 1280", 1280, 700, "p.webp", "image/webp", "secondary", ".webp", "image/webp", {}, "secondary"},
      {"tall jpeg", 900, 1600, "p.jpeg", "image/jpeg", "main", ".jpg", "image/jpeg", {720, 1280}, "main"},
      {"no content type", 10, 10, "p.jpg", "", "Secondary", ".jpg", "application/octet-stream", {}, "secondary"},
      {"capital role", 10, 10, "p.png", "image/png", " MAIN\u3000", ".png", "image/png", {}, "main"},
  };
  const std::string product = new_product();
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The generated bytes must match the format the file name claims. This comparison is
    // case-sensitive, so .PNG needs its own branch; .jpg and .jpeg take the last one.
    const std::string suffix = fs::path(c.file_name).extension() == ".webp" ? ".webp"
                               : fs::path(c.file_name).extension() == ".png" ? ".png"
                               : fs::path(c.file_name).extension() == ".PNG" ? ".png"
                                                                              : ".jpg";
    const std::string bytes = picture(c.width, c.height, suffix.c_str());
    const ordered_json answer = catalogue().add_product_image(product, c.file_name, c.content_type, bytes, c.role);
    const std::string id = answer["id"];
    EXPECT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer["product_id"], product);
    EXPECT_EQ(answer["role"], c.stored_role);
    const fs::path stored = answer["stored_path"].get<std::string>();
    EXPECT_EQ(stored, uploads() / product / (id + c.stored_extension));
    const std::string written = read_file_bytes(stored);
    // The hash belongs to the bytes on disk. For a shrunk picture these differ from the uploaded
    // bytes, so hashing the upload would give a wrong value.
    EXPECT_EQ(answer["sha256"], sha256_hex(written));
    // A default PictureSize marks a picture stored as uploaded, which is compared byte for byte.
    // Otherwise only the dimensions are compared.
    if (c.stored_size == PictureSize{}) {
      EXPECT_EQ(written, bytes);
    } else {
      EXPECT_EQ(picture_size(stored), c.stored_size);
    }
    const Row row = query("SELECT * FROM product_images WHERE id = ?", {id}).at(0);
    EXPECT_EQ(row.text("content_type"), c.stored_type);
    // The name is recorded exactly as sent, including the upper-case .PNG, even though the stored
    // file is named by id.
    EXPECT_EQ(row.text("original_name"), c.file_name);
    EXPECT_EQ(row.text("stored_path"), stored.string());
    EXPECT_EQ(row.text("sha256"), answer["sha256"]);
  }
}

TEST_F(CatalogueTest, UploadRefusesOtherRolesAndTypesBeforeWritingAnything) {
  const std::string product = new_product();
  EXPECT_EQ(status_error_of(
                [&] { catalogue().add_product_image(product, "a.gif", "image/gif", picture(5, 5), "secondary"); }),
            "422 只支持 JPG、PNG 和 WebP 图片");
  // The name "png" has no dot and therefore no extension, so the upload is refused although both
  // the content type and the bytes are PNG.
  EXPECT_EQ(status_error_of(
                [&] { catalogue().add_product_image(product, "png", "image/png", picture(5, 5), "secondary"); }),
            "422 只支持 JPG、PNG 和 WebP 图片");
  EXPECT_EQ(status_error_of(
                [&] { catalogue().add_product_image(product, "a.png", "image/png", picture(5, 5), "cover"); }),
            "422 图片角色必须是 main 或 secondary");
  EXPECT_EQ(status_error_of(
                [&] { catalogue().add_product_image("missing", "a.png", "image/png", picture(5, 5), "main"); }),
            "404 商品不存在");
  // A large picture whose header reads but whose body is cut off cannot be re-encoded.
  const std::string cut_off = picture(3000, 2000).substr(0, 200);
  // Nor do bytes that are no picture, or a small picture cut off after its header, become a card.
  const std::string small = picture(40, 30, ".jpg");
  for (const std::string& broken : {cut_off, std::string("no picture here"), small.substr(0, small.size() / 2), std::string()}) {
    // All four inputs carry an accepted name, type and role, so only reading the picture itself
    // can refuse them. The last input is empty.
    EXPECT_EQ(status_error_of(
                  [&] { catalogue().add_product_image(product, "a.png", "image/png", broken, "secondary"); }),
              "422 图片无法读取或不是有效图片");
  }
  // None of the refused uploads may leave a file or a row, including those that failed while the
  // picture was being read.
  EXPECT_TRUE(files_in(uploads() / product).empty());
  EXPECT_TRUE(query("SELECT id FROM product_images").empty());
}

TEST_F(CatalogueTest, FirstSecondaryUploadBecomesMainImageIdWhileKeepingItsRole) {
  const std::string product = new_product();
  const std::string a = upload(product, "secondary");
  // The first image fills the empty main_image_id without changing its role; the second secondary
  // upload leaves both as they are.
  EXPECT_EQ(main_of(product), a);
  EXPECT_EQ(order_of(product), (std::vector<std::string>{a + ":0:secondary"}));
  const std::string b = upload(product, "secondary");
  EXPECT_EQ(main_of(product), a);

  // A main upload to a product with two images: the others turn secondary, the new one is last in
  // order and the main image.
  execute("UPDATE product_images SET role = 'main' WHERE id = ?", {a});
  // The role was set to main by SQL just before, so this upload has an image to demote. The new
  // image takes order 2 and does not move to the front.
  const std::string c = upload(product, "main");
  EXPECT_EQ(main_of(product), c);
  EXPECT_EQ(order_of(product), (std::vector<std::string>{a + ":0:secondary", b + ":1:secondary", c + ":2:main"}));
}

TEST_F(CatalogueTest, ReorderDropsRepeatsAndMustNameEveryImage) {
  const std::string product = new_product();
  const std::string a = upload(product, "main");
  const std::string b = upload(product);

  // The repeated b counts once, at its first place, so the list becomes b, a. The first image gets
  // the main role and main_image_id, and the other turns secondary.
  const ordered_json answer = catalogue().reorder_product_images(product, {b, a, b});
  EXPECT_EQ(answer["main_image_id"], b);
  EXPECT_EQ(order_of(product), (std::vector<std::string>{b + ":0:main", a + ":1:secondary"}));

  // The lists in turn leave out b, name an image the product does not have, and name nothing. Each
  // is refused as a whole, and the order checked below is still the one from the accepted call.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{a}, {a, b, "other"}, {}}) {
    EXPECT_EQ(status_error_of([&] { catalogue().reorder_product_images(product, bad); }),
              "422 图片排序列表与商品图片不一致");
  }
  EXPECT_EQ(order_of(product), (std::vector<std::string>{b + ":0:main", a + ":1:secondary"}));
  EXPECT_EQ(status_error_of([&] { catalogue().reorder_product_images("missing", {}); }), "404 商品不存在");

  // An empty list is valid for a product without images, since it names all of them; the main
  // image then stays null.
  const std::string empty = new_product("空");
  EXPECT_TRUE(catalogue().reorder_product_images(empty, {})["main_image_id"].is_null());
}

TEST_F(CatalogueTest, DeletingAnyImageMakesTheFirstRemainingImageTheMainImageId) {
  // The case labels describe which image goes. Removing c moves main_image_id from b to a although
  // b still exists and keeps the main role, because the choice follows sort order, not role.
  struct Case {
    const char* label;
    int deleted;  // index into {a, b, c}
    const char* expected_main;
  };
  // a: secondary (order 0), b: main (order 1), c: secondary (order 2); main_image_id is b.
  const Case cases[] = {
      {"secondary after the main", 2, "a"},
      {"the main image", 1, "a"},
      {"first image", 0, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string product = new_product();
    // Elements of a braced list are evaluated from left to right, so the uploads happen as a, b, c
    // and get orders 0, 1 and 2. The main upload takes over main_image_id from a, and c does not
    // change it.
    const std::string ids[] = {upload(product), upload(product, "main"), upload(product)};
    ASSERT_EQ(main_of(product), ids[1]);
    // The path has to be read before the deletion, because the row that holds it is gone
    // afterwards.
    const fs::path file = query("SELECT stored_path FROM product_images WHERE id = ?", {ids[c.deleted]}).at(0).text(
        "stored_path");
    catalogue().delete_product_image(ids[c.deleted]);

    const std::string expected = c.expected_main == std::string("a") ? ids[0] : ids[1];
    EXPECT_EQ(main_of(product), expected);
    EXPECT_FALSE(fs::exists(file));
    // Roles stay as they were: the remaining images keep "main" and "secondary" untouched.
    for (int i = 0; i < 3; ++i) {
      if (i == c.deleted) continue;
      EXPECT_EQ(value("SELECT role FROM product_images WHERE id = ?", {ids[i]}), i == 1 ? "main" : "secondary");
    }
  }
  // Each of the three cases deleted one image, and each file must have been moved here rather than
  // erased.
  EXPECT_EQ(files_in(root.app() / "trash" / "images").size(), 3u);

  const std::string lonely = new_product("单图");
  // With no image left to take over, main_image_id goes back to null.
  catalogue().delete_product_image(upload(lonely));
  EXPECT_EQ(main_of(lonely), "null");
  EXPECT_EQ(status_error_of([&] { catalogue().delete_product_image("missing"); }), "404 商品图片不存在");
}

TEST_F(CatalogueTest, DeletingAnImageWhoseRecordNamesAFileElsewhereLeavesThatFile) {
  const std::string product = new_product();
  const std::string id = upload(product);
  // This file lies in the temporary root but outside the products folder, and the image record is
  // pointed at it.
  const fs::path outside = root.path() / "keep.png";
  write_file(outside, "x");
  execute("UPDATE product_images SET stored_path = ? WHERE id = ?", {outside.string(), id});
  // Removing the product's own copy leaves the path in the record as the only existing file the
  // deletion could act on. The deletion must still succeed without touching it.
  fs::remove(uploads() / product / (id + ".png"));
  catalogue().delete_product_image(id);
  EXPECT_TRUE(fs::exists(outside));
}

// ---- locating files --------------------------------------------------------------------------------

TEST_F(CatalogueTest, ImagePathFollowsTheFileAndRecordsWhereItWasFound) {
  const std::string product = new_product();
  const std::string id = upload(product);
  const fs::path stored = uploads() / product / (id + ".png");
  EXPECT_EQ(catalogue().get_product_image_path(id), stored);

  // The backslashes are literal characters in a POSIX file name, so this path names no file here.
  // The image has to be found through its product folder instead.
  const std::string foreign = "D:\\old\\Korvel\\data\\app\\products\\" + product + "\\" + id + ".png";
  execute("UPDATE product_images SET stored_path = ? WHERE id = ?", {foreign, id});
  EXPECT_EQ(catalogue().get_product_image_path(id), stored);
  // The lookup also repairs: the location it found replaces the recorded path in the row.
  EXPECT_EQ(value("SELECT stored_path FROM product_images WHERE id = ?", {id}), stored.string());

  // A record whose file is gone and an id without a record both give 404, but with different
  // messages.
  fs::remove(stored);
  EXPECT_EQ(status_error_of([&] { catalogue().get_product_image_path(id); }), "404 商品图片文件不存在");
  EXPECT_EQ(status_error_of([&] { catalogue().get_product_image_path("missing"); }), "404 商品图片不存在");
}

TEST_F(CatalogueTest, RepairOfARestoredStoreRewritesRecordsAndSnapshots) {
  const std::string product = new_product();
  struct Case {
    const char* label;
    std::string stored;     // what the restored record holds
    std::string file_name;  // file present in the product folder ("" for none)
    bool found;
  };
  const std::string p = product;
  // The first four files can be found and the last two cannot. The third record names renamed.png,
  // yet img-3.webp is found by the image id despite its other extension. The sixth folder entry
  // begins with the id but is a temporary file, which must not be taken for the picture.
  std::vector<Case> cases = {
      {"absolute Windows path of another user", "C:\\Users\\alice\\AppData\\Local\\Korvel\\data\\app\\products\\" + p +
                                                    "\\img-1.png",
       "img-1.png", true},
      {"moved POSIX folder", "/mnt/old-disk/korvel/data/app/products/" + p + "/img-2.jpg", "img-2.jpg", true},
      {"other name, file named by the id", "C:\\photos\\renamed.png", "img-3.webp", true},
      {"already right", "", "img-4.png", true},
      {"file gone", "E:\\gone\\img-5.png", "", false},
      {"temporary sibling only", "E:\\x\\img-6.jpg", "img-6.jpg.tmp-1a2b3c4d", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    const std::string id = "img-" + std::to_string(i + 1);
    if (!c.file_name.empty()) write_file(uploads() / p / c.file_name, "bytes");
    // The already correct path depends on the temporary root, so it is filled in at run time. It
    // is stored back into the case because the snapshot and the expectations below read it from
    // there.
    if (c.stored.empty()) c.stored = (uploads() / p / c.file_name).string();
    execute("INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, "
            "sort_order, role, created_at) VALUES (?, ?, 'x', ?, 'image/png', '', ?, 'secondary', '2026-01-01T00:00:00')",
            {id, p, c.stored, static_cast<int>(i)});
  }
  ordered_json snapshot = {{"name", "伞"}, {"features", ""}, {"main_image_id", "img-1"}, {"images", ordered_json::array()}};
  for (std::size_t i = 0; i < cases.size(); ++i)
    snapshot["images"].push_back({{"id", "img-" + std::to_string(i + 1)}, {"stored_path", cases[i].stored}});
  // An entry that is no object has no id to look up, so the repair must pass over it and keep it
  // in place.
  snapshot["images"].push_back("not an object");
  insert_task_group("group-json", p, snapshot.dump());
  // This text does not parse as JSON. The repair must leave it alone and still handle the other
  // group.
  insert_task_group("group-broken", p, "{not json");

  // The count covers images whose file was found, not rows that changed: img-4 was already right
  // and is still one of the four.
  EXPECT_EQ(catalogue().repair_portable_product_paths(), 4);

  const ordered_json rewritten = ordered_json::parse(value("SELECT product_snapshot FROM task_groups WHERE id = 'group-json'"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string id = "img-" + std::to_string(i + 1);
    // An image whose file was not found keeps the path it had, both in its row and in the
    // snapshot.
    const std::string expected = c.found ? (uploads() / p / c.file_name).string() : c.stored;
    EXPECT_EQ(value("SELECT stored_path FROM product_images WHERE id = ?", {id}), expected);
    EXPECT_EQ(rewritten["images"][i]["stored_path"], expected);
  }
  EXPECT_EQ(rewritten["images"].back(), "not an object");
  EXPECT_EQ(rewritten["name"], "伞");
  EXPECT_EQ(value("SELECT product_snapshot FROM task_groups WHERE id = 'group-broken'"), "{not json");
  // The unchanged time shows that the group was not rewritten, not even with the same text.
  EXPECT_EQ(value("SELECT updated_at FROM task_groups WHERE id = 'group-broken'"), "2026-09-20T09:00:00");

  // A second run finds the same files and changes nothing more.
  const auto before = query("SELECT product_snapshot, updated_at FROM task_groups ORDER BY id");
  // The clock moves first, so that a needless rewrite would show up as a new updated_at. The
  // answer is four again although no group changes.
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(catalogue().repair_portable_product_paths(), 4);
  const auto after = query("SELECT product_snapshot, updated_at FROM task_groups ORDER BY id");
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].values(), after[i].values());
}

TEST_F(CatalogueTest, RepairWithoutAnyFileAnswersZeroAndLeavesSnapshots) {
  const std::string product = new_product();
  execute("INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, "
          "created_at) VALUES ('img', ?, 'x', 'C:\\a\\img.png', 'image/png', '', '2026-01-01T00:00:00')",
          {product});
  // In the raw string the double backslashes are JSON escapes, so the snapshot holds the same path
  // as the row above, C:\a\img.png.
  insert_task_group("g", product, R"({"images":[{"id":"img","stored_path":"C:\\a\\img.png"}]})");
  EXPECT_EQ(catalogue().repair_portable_product_paths(), 0);
  // A path that cannot be resolved is kept rather than cleared.
  EXPECT_EQ(value("SELECT stored_path FROM product_images"), "C:\\a\\img.png");
}

TEST_F(CatalogueTest, ProductIdsThatClimbOutOfTheProductsFolderLocateNothing) {
  // These two files are bait. From the products folder, ".." leads to secret.png, while ".", an
  // empty id and "../products" all lead back to the folder itself, where img.png matches the image
  // id. Without a check on the product id, each lookup would therefore find something.
  write_file(root.app() / "secret.png", "x");
  write_file(uploads() / "img.png", "x");
  for (const char* product_id : {"..", ".", "", "../products"}) {
    EXPECT_EQ(catalogue().portable_product_image_path({"img", product_id, "secret.png"}), std::nullopt) << product_id;
  }
  write_file(uploads() / "p1" / "img.png", "x");
  // Here the recorded path does the climbing. Followed from p1 it would reach secret.png, and the
  // id "other" matches no file, so the answer is empty.
  EXPECT_EQ(catalogue().portable_product_image_path({"other", "p1", "..\\..\\secret.png"}), std::nullopt);
  // Followed literally, this path would reach the img.png directly in the products folder, which
  // exists. The answer must be the file of that name inside p1.
  EXPECT_EQ(catalogue().portable_product_image_path({"img", "p1", "..\\img.png"}), uploads() / "p1" / "img.png");
}

// ---- compression upgrade -----------------------------------------------------------------------------

TEST_F(CatalogueTest, CompressionUpgradeReencodesOversizedImagesOnce) {
  const std::string product = new_product();
  const fs::path folder = uploads() / product;
  // Two pictures exceed 1280 on their longer side, one is within the limit, and one file has a
  // picture's name but cannot be read as one.
  write_file(folder / "big.png", picture(3000, 2000));
  write_file(folder / "bigjpg.jpg", picture(2000, 3000, ".jpg"));
  write_file(folder / "small.png", picture(800, 600));
  write_file(folder / "text.png", "not a picture");
  const char* ids[] = {"big", "bigjpg", "small", "text"};
  const char* names[] = {"big.png", "bigjpg.jpg", "small.png", "text.png"};
  for (int i = 0; i < 4; ++i) {
    // The recorded paths do not exist here, so the files must be found through the product folder.
    // The hash 'old' is a marker that shows later which rows were rewritten.
    execute("INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, "
            "sort_order, created_at) VALUES (?, ?, ?, ?, 'image/png', 'old', ?, '2026-01-01T00:00:00')",
            {ids[i], product, names[i], "C:\\old\\" + std::string(names[i]), i});
  }
  ordered_json snapshot = {{"images", ordered_json::array()}};
  for (int i = 0; i < 4; ++i) snapshot["images"].push_back({{"id", ids[i]}, {"stored_path", "C:\\old\\" + std::string(names[i])}});
  insert_task_group("g", product, snapshot.dump());

  // Only the two oversized pictures count. The unreadable file is passed over without failing the
  // run, and the revision is still recorded.
  EXPECT_EQ(catalogue().ensure_product_image_compression(), 2);
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'product_image_compression_revision'"), "1");

  const ordered_json stored = ordered_json::parse(value("SELECT product_snapshot FROM task_groups"));
  struct Expect {
    const char* id;
    fs::path path;
    PictureSize size;
  };
  // The limit applies to the longer side whichever way the picture lies: 3000x2000 becomes
  // 1280x853, and 2000x3000 becomes 853x1280.
  for (const Expect& e : {Expect{"big", folder / "big.jpg", {1280, 853}}, Expect{"bigjpg", folder / "bigjpg.jpg", {853, 1280}}}) {
    SCOPED_TRACE(e.id);
    const Row row = query("SELECT * FROM product_images WHERE id = ?", {std::string(e.id)}).at(0);
    EXPECT_EQ(row.text("stored_path"), e.path.string());
    EXPECT_EQ(row.text("content_type"), "image/jpeg");
    // The hash must be taken again from the new file, because re-encoding changes the bytes.
    EXPECT_EQ(row.text("sha256"), sha256_file_hex(e.path));
    EXPECT_EQ(picture_size(e.path), e.size);
  }
  EXPECT_EQ(stored["images"][0]["stored_path"], (folder / "big.jpg").string());
  EXPECT_EQ(stored["images"][1]["stored_path"], (folder / "bigjpg.jpg").string());
  // This picture was not re-encoded, so its snapshot path stays as it was, even though its file is
  // present in the product folder.
  EXPECT_EQ(stored["images"][2]["stored_path"], "C:\\old\\small.png");
  EXPECT_EQ(value("SELECT sha256 FROM product_images WHERE id = 'small'"), "old");
  EXPECT_EQ(value("SELECT sha256 FROM product_images WHERE id = 'text'"), "old");
  EXPECT_FALSE(fs::exists(folder / "big.png"));
  // big.png became big.jpg, which left the old file over, and that went to the trash. The other
  // large picture was already a .jpg and was replaced under its own name, so it adds nothing here.
  const auto trashed = files_in(root.app() / "trash" / "images");
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed[0].extension(), ".png");
  // The four files are big.jpg, bigjpg.jpg, small.png and text.png.
  EXPECT_EQ(files_in(folder).size(), 4u);  // no temporary file left behind

  // The second run finds the marker: nothing is read or re-encoded.
  write_file(folder / "big.jpg", picture(3000, 2000, ".jpg"));
  // The file just written is oversized again, so a run that looked at it would answer 1 and shrink
  // it.
  EXPECT_EQ(catalogue().ensure_product_image_compression(), 0);
  EXPECT_EQ(picture_size(folder / "big.jpg"), (PictureSize{3000, 2000}));
}

// ---- readiness of automatic quality checks -------------------------------------------------------------

class ReadinessTest : public CatalogueTest {
 protected:
  // Says under which shop and country a product is listed. The row id joins all three, so the rows
  // for different countries of one shop stay distinct.
  void map(const std::string& product, const std::string& shop, const std::string& country,
           const std::string& status = "active") const {
    execute("INSERT INTO product_listing_mappings (id, product_id, shop_id, country_code, tiktok_product_id, status, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, '1', ?, '2026-01-01T00:00:00', '2026-01-01T00:00:00')",
            {product + shop + country, product, shop, country, status});
  }
  // The key is part of the row id, so one shop can have several accounts in the same country,
  // which the account count below needs.
  void account(const std::string& shop, const std::string& country, const std::string& key,
               const std::string& status = "enabled") const {
    execute("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, status, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, '2026-01-01T00:00:00', '2026-01-01T00:00:00')",
            {shop + country + key, shop, country, key, status});
  }
};

TEST_F(ReadinessTest, ProductWithoutMappingsAsksForThem) {
  const std::string product = new_product();
  const ordered_json report = catalogue().describe_product_auto_quality_readiness(product);
  // Comparing dumps fixes the order of the keys as well as their values. Without any mapping the
  // lists stay empty, and the single issue tells the operator what to set up first.
  EXPECT_EQ(report.dump(),
            ordered_json({{"product_id", product}, {"product_name", "折叠伞"}, {"enabled", false}, {"shop_id", ""},
                          {"shop_name", ""}, {"shop_options", ordered_json::array()}, {"ready", ordered_json::array()},
                          {"blocked", ordered_json::array()}, {"uncovered", ordered_json::array()},
                          {"issues", {"该商品还没有商品 ID 映射，请先在“商品 ID 管理”里为店铺与国家保存映射"}}})
                .dump());
  EXPECT_EQ(status_error_of([&] { catalogue().describe_product_auto_quality_readiness("missing"); }),
            "404 商品不存在");
}

TEST_F(ReadinessTest, TwoMappedShopsWithoutDefaultResolveNoShop) {
  insert_shop("s1", "B店");
  insert_shop("s2", "A店");
  const std::string product = new_product();
  map(product, "s1", "US");
  map(product, "s2", "US");
  map(product, "s2", "GB");
  // Three mappings belong to two shops and the product has no default, so the choice is left open:
  // the shop id stays empty, and the issue counts shops, not mappings.
  const ordered_json report = catalogue().describe_product_auto_quality_readiness(product);
  EXPECT_EQ(report["shop_id"], "");
  EXPECT_EQ(report["shop_name"], "");
  EXPECT_EQ(report["shop_options"].dump(),
            R"([{"shop_id":"s2","shop_name":"A店","country_count":2},{"shop_id":"s1","shop_name":"B店","country_count":1}])");
  EXPECT_EQ(report["issues"], ordered_json({"该商品在 2 个店铺有商品映射，请指定默认发布店铺"}));
}

TEST_F(ReadinessTest, SingleMappedShopIsResolvedAndCountriesAreSorted) {
  insert_shop("s1", "主店");
  insert_shop("s2", "副店");
  insert_shop("s3", "三店");
  const std::string product = new_product();
  // US is ready with two accounts, since the disabled k3 does not count. GB is blocked by its
  // mapping status; it has no account either, but only the mapping is reported. MX has a usable
  // mapping, yet its one account is disabled.
  map(product, "s1", "US");
  map(product, "s1", "GB", "needs_review");
  map(product, "s1", "MX");
  account("s1", "US", "k1");
  account("s1", "US", "k2");
  account("s1", "US", "k3", "disabled");
  account("s1", "MX", "k4", "disabled");

  ordered_json report = catalogue().describe_product_auto_quality_readiness(product);
  EXPECT_EQ(report["shop_id"], "s1");
  EXPECT_EQ(report["shop_name"], "主店");
  // The country name is taken from the report itself, so this comparison fixes the code, the
  // account count and the key order, but not the name.
  EXPECT_EQ(report["ready"].dump(), R"([{"country_code":"US","country":")" +
                                        report["ready"][0]["country"].get<std::string>() + R"(","account_count":2}])");
  ASSERT_EQ(report["blocked"].size(), 2u);
  // The shop was mapped to US, GB and MX in that order, and the blocked countries come out sorted
  // by code.
  EXPECT_EQ(report["blocked"][0]["country_code"], "GB");
  EXPECT_EQ(report["blocked"][0]["reason"], "商品 ID 映射需要核对（未处于可自动使用状态）");
  EXPECT_EQ(report["blocked"][1]["country_code"], "MX");
  EXPECT_EQ(report["blocked"][1]["reason"], "该店铺在此国家没有可用发布账号");
  const std::string gb = report["blocked"][0]["country"];
  const std::string mx = report["blocked"][1]["country"];
  EXPECT_NE(gb, "GB");  // a market's Chinese name
  // Each blocked country gives one issue, made of its name, its code and the reason, in the same
  // order as the blocked list.
  EXPECT_EQ(report["issues"], ordered_json({gb + "（GB）：商品 ID 映射需要核对（未处于可自动使用状态）",
                                            mx + "（MX）：该店铺在此国家没有可用发布账号"}));

  // With the default on a shop that lacks this product, the other shops' countries are uncovered.
  map(product, "s2", "ZZ");
  map(product, "s3", "ZZ");
  map(product, "s2", "US");
  // Three shops now have mappings and the product has no default, so the shop is passed for this
  // report; the blanks around it are trimmed.
  report = catalogue().describe_product_auto_quality_readiness(product, " s1 ");
  // ZZ has no known market name, so the code stands in for it. 三店 is listed before 副店 although 副店
  // was mapped first.
  EXPECT_EQ(report["uncovered"].dump(), R"([{"country_code":"ZZ","country":"ZZ","shop_names":["三店","副店"]}])");
  EXPECT_EQ(report["issues"].back(), "ZZ（ZZ）不在默认店铺的映射内（三店、副店 有映射）");
}

TEST_F(ReadinessTest, ConfiguredShopWithoutThisProductsMapping) {
  insert_shop("s1", "主店");
  insert_shop("s2", "副店");
  // The default shop is set when the product is created, while the product's only mapping belongs
  // to the other shop.
  const std::string product = new_product("伞", "s1");
  map(product, "s2", "US");
  ordered_json report = catalogue().describe_product_auto_quality_readiness(product);
  // The configured shop wins over the single mapped one, so the report does not switch to s2 on
  // its own.
  EXPECT_EQ(report["shop_id"], "s1");
  EXPECT_EQ(report["shop_name"], "主店");
  // The first issue is the missing mapping of the default shop, and the second is US, which only
  // 副店 covers.
  ASSERT_EQ(report["issues"].size(), 2u);
  EXPECT_EQ(report["issues"][0],
            "默认发布店铺「主店」还没有该商品的 TikTok 商品 ID 映射，请先到该店铺的“商品 ID 管理”里保存映射");
  EXPECT_EQ(report["uncovered"][0]["shop_names"], ordered_json({"副店"}));

  // A previewed shop that does not exist has no name.
  report = catalogue().describe_product_auto_quality_readiness(product, "ghost");
  EXPECT_EQ(report["shop_id"], "ghost");
  EXPECT_EQ(report["issues"][0],
            "默认发布店铺「未知店铺」还没有该商品的 TikTok 商品 ID 映射，请先到该店铺的“商品 ID 管理”里保存映射");
}

}  // namespace
}  // namespace korv
