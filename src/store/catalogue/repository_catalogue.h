#pragma once
// The product catalogue (repo.catalogue()): products, their reference images stored under
// data/app/products/<product id>/, ordering and the main image, deletion into the trash, the
// repair of stored image paths after a restore or a move, the one-time compression of images that
// earlier versions stored oversized, and the read-only readiness report of automatic quality checks.
//
// Files and rows are written in a fixed order: an upload's file before its record, a deleted
// product's folder and a deleted image's file moved to the trash after the rows are gone. A
// rolled-back unit of work does not undo file operations.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct ProductCreate;
struct ProductUpdate;
}  // namespace schemas
class RetryingConnection;

inline constexpr std::string_view MESSAGE_PRODUCT_NOT_FOUND = "商品不存在";
inline constexpr std::string_view MESSAGE_PRODUCT_IMAGE_NOT_FOUND = "商品图片不存在";
inline constexpr std::string_view MESSAGE_PRODUCT_IMAGE_FILE_NOT_FOUND = "商品图片文件不存在";
inline constexpr std::string_view MESSAGE_DEFAULT_SHOP_MISSING = "默认发布店铺不存在，请重新选择";
inline constexpr std::string_view MESSAGE_PRODUCT_HAS_TASKS = "该商品已有视频任务，请先删除相关草稿任务后再删除商品";
inline constexpr std::string_view MESSAGE_PRODUCT_HAS_VIDEOS = "该商品已有视频或发布任务，不能删除；请先废弃或处理这些视频";
inline constexpr std::string_view MESSAGE_IMAGE_ROLE_INVALID = "图片角色必须是 main 或 secondary";
inline constexpr std::string_view MESSAGE_IMAGE_TYPE_INVALID = "只支持 JPG、PNG 和 WebP 图片";
inline constexpr std::string_view MESSAGE_IMAGE_ORDER_MISMATCH = "图片排序列表与商品图片不一致";

inline constexpr std::string_view PRODUCT_IMAGE_COMPRESSION_KEY = "product_image_compression_revision";
inline constexpr std::string_view PRODUCT_IMAGE_COMPRESSION_REVISION = "1";

// The fields of an image record that locate its file.
struct ProductImageLocation {
  std::string id;
  std::string product_id;
  std::string stored_path;
};

class CatalogueFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // ---- products ------------------------------------------------------------------------------
  // Product answer: every column plus `images` (every column, by sort_order then created_at).
  nlohmann::ordered_json create_product(const schemas::ProductCreate& request) const;
  // An absent switch or default shop leaves the stored one. The shop is checked before the row is
  // looked up. NotFoundError "商品不存在".
  nlohmann::ordered_json update_product(std::string_view product_id, const schemas::ProductUpdate& request) const;
  // `_validated_publication_shop_id`, in the caller's unit of work: the trimmed id, empty for no
  // shop; ValidationError "默认发布店铺不存在，请重新选择" for an id that names no shop.
  std::string validated_publication_shop_id(RetryingConnection& conn, std::string_view shop_id) const;
  // Read-only report of which countries automatic quality checks could use; a non-empty shop id
  // previews that shop in place of the saved default. NotFoundError "商品不存在".
  nlohmann::ordered_json describe_product_auto_quality_readiness(std::string_view product_id,
                                                                 std::string_view shop_id = "") const;
  // NotFoundError "商品不存在"; ValidationError while a task group refers to the product. The
  // image folder goes to the trash category "products" after the commit.
  void delete_product(std::string_view product_id) const;
  // Most recently updated first, each with `image_count`.
  nlohmann::ordered_json list_products() const;
  nlohmann::ordered_json get_product(std::string_view product_id) const;

  // ---- images --------------------------------------------------------------------------------
  // Stores the upload (bytes in memory) as <image id><extension>; an image longer than 1280
  // pixels on its longest edge is re-encoded to JPEG first. Bytes that are no image are stored as
  // uploaded. Answers `id`, `product_id`, `stored_path`, `sha256`, `role`.
  nlohmann::ordered_json add_product_image(std::string_view product_id, std::string_view file_name,
                                           std::string_view content_type, std::string_view bytes,
                                           std::string_view role = "secondary") const;
  // The located file of an image (the stored path is updated when the file was found elsewhere).
  // NotFoundError "商品图片不存在" / "商品图片文件不存在".
  std::filesystem::path get_product_image_path(std::string_view image_id) const;
  // Repeated ids count once; the set must equal the product's images. Position 0 becomes "main"
  // and the main image id, every other image "secondary".
  nlohmann::ordered_json reorder_product_images(std::string_view product_id,
                                                const std::vector<std::string>& image_ids) const;
  // The product's main image id becomes its first remaining image, whichever image was deleted;
  // roles are left as they are. The file goes to the trash category "images" after the commit.
  void delete_product_image(std::string_view image_id) const;

  // ---- start-up upkeep -----------------------------------------------------------------------
  // Locates every image's file below its product folder and rewrites records and task-group
  // snapshots that name it otherwise; answers the number of images found.
  int repair_portable_product_paths() const;
  // Runs the compression once per store (marker "product_image_compression_revision" = "1");
  // answers the number of images re-encoded by this call.
  int ensure_product_image_compression() const;
  // Re-encodes every stored image longer than 1280 pixels to JPEG beside it; a failure of one
  // image skips only that image.
  int compress_oversized_product_images() const;
  // `_replace_reference_image`: writes the bytes to a temporary sibling of the target and renames
  // it over the target; moves a source other than the target to the trash. False on a file error.
  bool replace_reference_image(const std::filesystem::path& source, const std::filesystem::path& target,
                               std::string_view bytes) const;
  // `_portable_product_image_path`: the image's existing file inside its product folder, found by
  // the stored file name (Windows separators included) or by the image id with any extension.
  std::optional<std::filesystem::path> portable_product_image_path(const ProductImageLocation& image) const;
  // Removes files of product folders that no image row names and that were last changed before
  // `before` (what a crash between a file's write and its row leaves); answers how many.
  int remove_unregistered_product_images(std::filesystem::file_time_type before) const;

 private:
  std::optional<nlohmann::ordered_json> read_product(RetryingConnection& conn, std::string_view product_id) const;
  std::filesystem::path product_folder(std::string_view product_id) const;
  // Rewrites the stored path of the given images' entries in every task-group snapshot.
  void rewrite_snapshot_paths(RetryingConnection& conn,
                              const std::vector<std::pair<std::string, std::string>>& located) const;
};

}  // namespace korv
