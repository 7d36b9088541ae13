/*
 * Stores products, answers them as JSON with their images, and works out which countries a shop
 * could serve for automatic quality checks. Create and update check the default shop and write the
 * row in one connect call, then answer through get_product, which reads the stored state again.
 * Deletion removes the row first and moves the image folder to the trash afterwards. The readiness
 * report only reads: it settles on one shop, sorts the countries into ready, blocked and
 * uncovered, and derives the operator's messages from those lists.
 */
#include "store/catalogue/repository_catalogue.h"

#include <map>
#include <set>

#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/reference/markets.h"
#include "store/db/row_json.h"
#include "store/requests/catalogue_requests.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

CatalogueFamily SchedulerRepository::catalogue() const { return CatalogueFamily(shared_context()); }

namespace {

// The id comes last as a tie-breaker, so images with equal sort_order and created_at still keep a
// stable order. list_products spells out the same order behind product_id; change both together,
// or the list and the single product will disagree.
constexpr const char* IMAGE_ORDER = "ORDER BY sort_order, created_at, id";

ordered_json image_list(RetryingConnection& conn, std::string_view product_id) {
  ordered_json images = ordered_json::array();
  for (const Row& row :
       conn.execute(std::string("SELECT * FROM product_images WHERE product_id = ? ") + IMAGE_ORDER,
                    {std::string(product_id)}))
    images.push_back(row_to_json(row));
  return images;
}

// A code that the market table does not know is shown as it is, so a mapping for such a country
// still appears in the report.
std::string country_name(const std::string& code) {
  const markets::Market* market = markets::find_market(code);
  return market ? market->country_name : code;
}

// Puts the separator before every name but the first: {"A", "B"} with "、" gives "A、B", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? std::string(separator) : "") + names[i];
  return out;
}

}  // namespace

// Answers nullopt for an unknown id rather than throwing, which leaves the choice of error to the
// caller. It works on the caller's connection, so product and images are read in the same unit of
// work.
std::optional<ordered_json> CatalogueFamily::read_product(RetryingConnection& conn, std::string_view product_id) const {
  const std::optional<Row> row = conn.execute("SELECT * FROM products WHERE id = ?", {std::string(product_id)}).fetchone();
  if (!row) return std::nullopt;
  ordered_json product = row_to_json(*row);
  product["images"] = image_list(conn, product_id);
  return product;
}

// A blank id is valid and means no default shop, so it returns before the lookup. Callers must
// store the returned value, not their argument, because only the returned one is trimmed.
std::string CatalogueFamily::validated_publication_shop_id(RetryingConnection& conn, std::string_view shop_id) const {
  const std::string id = text::trim(shop_id);
  if (id.empty()) return id;
  if (conn.execute("SELECT 1 FROM stores WHERE id = ?", {id}).empty())
    throw ValidationError(std::string(MESSAGE_DEFAULT_SHOP_MISSING));
  return id;
}

ordered_json CatalogueFamily::create_product(const schemas::ProductCreate& request) const {
  const std::string id = ctx().new_id();
  db().connect([&](RetryingConnection& conn) {
    // Checked before the insert, so an unknown shop throws while nothing has been written.
    const std::string shop = validated_publication_shop_id(conn, request.default_publication_shop_id);
    const std::string now = ctx().now_iso();
    conn.execute(
        "INSERT INTO products (id, name, features, tiktok_product_id, auto_quality_enabled, "
        "default_publication_shop_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, text::trim(request.name), text::trim(request.features), text::trim(request.tiktok_product_id),
         request.auto_quality_enabled, shop, now, now});
  });
  return get_product(id);
}

ordered_json CatalogueFamily::update_product(std::string_view product_id, const schemas::ProductUpdate& request) const {
  db().connect([&](RetryingConnection& conn) {
    // Three cases are kept apart: an absent shop leaves the column alone, a blank one clears it,
    // and any other must exist. That is why the tests below look at the optional and not at the
    // text.
    std::optional<std::string> shop;
    if (request.default_publication_shop_id)
      shop = validated_publication_shop_id(conn, *request.default_publication_shop_id);
    // Each optional column adds its placeholder and its parameter together, and the id goes last
    // for the WHERE clause. With both options present there are seven of each: four fixed, the
    // switch, the shop, the id. Breaking this pairing would bind values to the wrong columns.
    std::string sql = "UPDATE products SET name = ?, features = ?, tiktok_product_id = ?, updated_at = ?";
    SqlParams params{text::trim(request.name), text::trim(request.features), text::trim(request.tiktok_product_id),
                     ctx().now_iso()};
    if (request.auto_quality_enabled) {
      sql += ", auto_quality_enabled = ?";
      params.emplace_back(*request.auto_quality_enabled);
    }
    if (shop) {
      sql += ", default_publication_shop_id = ?";
      params.emplace_back(*shop);
    }
    sql += " WHERE id = ?";
    params.emplace_back(std::string(product_id));
    if (conn.execute(sql, params).rowcount() == 0) throw NotFoundError(std::string(MESSAGE_PRODUCT_NOT_FOUND));
  });
  return get_product(product_id);
}

ordered_json CatalogueFamily::get_product(std::string_view product_id) const {
  std::optional<ordered_json> product =
      db().connect([&](RetryingConnection& conn) { return read_product(conn, product_id); });
  if (!product) throw NotFoundError(std::string(MESSAGE_PRODUCT_NOT_FOUND));
  return std::move(*product);
}

// Reads all images in one query and groups them by product id, so the number of queries stays at
// two however many products there are.
ordered_json CatalogueFamily::list_products() const {
  return db().connect([&](RetryingConnection& conn) {
    std::map<std::string, ordered_json> images;
    for (const Row& row : conn.execute(std::string("SELECT * FROM product_images ") +
                                       "ORDER BY product_id, sort_order, created_at, id")) {
      ordered_json& list = images[row.text("product_id")];
      // operator[] creates a null JSON value for a product seen for the first time; it becomes an
      // array here before the first image is added.
      if (list.is_null()) list = ordered_json::array();
      list.push_back(row_to_json(row));
    }
    ordered_json products = ordered_json::array();
    for (const Row& row : conn.execute("SELECT * FROM products ORDER BY updated_at DESC, created_at DESC, id")) {
      ordered_json product = row_to_json(row);
      auto found = images.find(row.text("id"));
      product["images"] = found == images.end() ? ordered_json::array() : std::move(found->second);
      // Counted after `images` is set, so a product without images gets an empty array and the
      // count 0.
      product["image_count"] = product["images"].size();
      products.push_back(std::move(product));
    }
    return products;
  });
}

// The existence check and both usage checks run in the same unit of work as the delete, and the
// first one that fails decides the message. The folder is moved only after that call has returned,
// so a refused delete leaves the files in place.
void CatalogueFamily::delete_product(std::string_view product_id) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    if (conn.execute("SELECT 1 FROM products WHERE id = ?", {std::string(product_id)}).empty())
      throw NotFoundError(std::string(MESSAGE_PRODUCT_NOT_FOUND));
    if (!conn.execute("SELECT 1 FROM task_groups WHERE product_id = ? LIMIT 1", {std::string(product_id)}).empty())
      throw ValidationError(std::string(MESSAGE_PRODUCT_HAS_TASKS));
    // The database's own foreign key would refuse the delete below with a bare SQLite error.
    if (!conn.execute("SELECT 1 FROM video_assets WHERE product_id = ? LIMIT 1", {std::string(product_id)}).empty())
      throw ValidationError(std::string(MESSAGE_PRODUCT_HAS_VIDEOS));
    conn.execute("DELETE FROM products WHERE id = ?", {std::string(product_id)});
  });
  const fs::path folder = product_folder(product_id);
  // Only a folder strictly inside the products folder is ever moved: a damaged id must not take
  // the whole products folder (or anything outside it) to the trash.
  if (!folder.empty()) ctx().move_to_trash(folder, "products");
}

// Answers an empty path for an id that does not lead strictly below the uploads root; callers must
// test for that before touching files.
fs::path CatalogueFamily::product_folder(std::string_view product_id) const {
  // Joining an empty id to the root would name the root itself.
  if (text::is_blank(product_id)) return {};
  const fs::path folder = ctx().uploads_root() / std::string(product_id);
  // The first test turns away ids that lead outside, such as "../x" or an absolute path, which
  // would replace the root when joined. The swapped second test turns away the root itself, as
  // with ".".
  if (!path_is_within(ctx().uploads_root(), folder) || path_is_within(folder, ctx().uploads_root())) return {};
  return folder;
}

// ---- readiness report ---------------------------------------------------------------------------

ordered_json CatalogueFamily::describe_product_auto_quality_readiness(std::string_view product_id,
                                                                      std::string_view shop_id) const {
  return db().connect([&](RetryingConnection& conn) {
    const std::optional<Row> product =
        conn.execute("SELECT id, name, auto_quality_enabled, default_publication_shop_id FROM products WHERE id = ?",
                     {std::string(product_id)})
            .fetchone();
    if (!product) throw NotFoundError(std::string(MESSAGE_PRODUCT_NOT_FOUND));
    const std::string id = product->text("id");

    struct ShopOption {
      std::string id, name;
      std::int64_t countries;
    };
    // The shops that have a mapping for this product, each with its number of different countries.
    // The join drops mappings whose shop has no row in stores.
    std::vector<ShopOption> options;
    for (const Row& row : conn.execute(
             "SELECT m.shop_id, s.name, COUNT(DISTINCT m.country_code) AS country_count "
             "FROM product_listing_mappings m JOIN stores s ON s.id = m.shop_id WHERE m.product_id = ? "
             "GROUP BY m.shop_id, s.name ORDER BY s.name, m.shop_id",
             {id}))
      options.push_back({row.text("shop_id"), row.text("name"), row.integer("country_count")});

    // The shop is chosen in this order: the caller's preview, the saved default, then the only
    // mapped shop. `configured` stays empty in the last case while `resolved` is filled, and the
    // messages below depend on that difference.
    std::string configured = text::trim(shop_id);
    if (configured.empty()) configured = text::trim(product->text("default_publication_shop_id"));
    std::string resolved = configured;
    if (resolved.empty() && options.size() == 1) resolved = options.front().id;
    std::string configured_name;
    if (!configured.empty()) {
      if (auto row = conn.execute("SELECT name FROM stores WHERE id = ?", {configured}).fetchone())
        configured_name = row->text("name");
    }

    ordered_json ready = ordered_json::array();
    ordered_json blocked = ordered_json::array();
    ordered_json uncovered = ordered_json::array();
    std::vector<std::string> issues;
    // Stays 0 when no shop was settled on or when the chosen shop has no mapping for the product;
    // without a settled shop all three country lists stay empty too.
    std::size_t resolved_listings = 0;
    if (!resolved.empty()) {
      std::set<std::string> mapped_here;
      for (const Row& listing : conn.execute(
               "SELECT country_code, status FROM product_listing_mappings WHERE product_id = ? AND shop_id = ? "
               "ORDER BY country_code",
               {id, resolved})) {
        ++resolved_listings;
        const std::string code = listing.text("country_code");
        // Recorded before the listing is judged, so a blocked country counts as covered and is not
        // reported a second time as uncovered.
        mapped_here.insert(code);
        // COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so at(0)
        // holds and the result is 0.
        const std::int64_t accounts =
            conn.execute(
                    "SELECT COUNT(*) FROM tiktok_publish_account_mappings WHERE shop_id = ? AND country_code = ? "
                    "AND status = 'enabled'",
                    {resolved, code})
                .rows()
                .at(0)[0]
                .as_int();
        ordered_json entry = ordered_json::object();
        entry["country_code"] = code;
        entry["country"] = country_name(code);
        // The mapping status is tested first, so a listing that is inactive and also has no
        // account gives only the mapping reason. Each listing ends up in exactly one of the two
        // lists.
        if (listing.text("status") != "active") {
          entry["reason"] = "商品 ID 映射需要核对（未处于可自动使用状态）";
          blocked.push_back(std::move(entry));
        } else if (accounts == 0) {
          entry["reason"] = "该店铺在此国家没有可用发布账号";
          blocked.push_back(std::move(entry));
        } else {
          entry["account_count"] = accounts;
          ready.push_back(std::move(entry));
        }
      }
      std::map<std::string, std::vector<std::string>> elsewhere;  // country code -> other shops
      for (const Row& row : conn.execute(
               "SELECT m.country_code, s.name FROM product_listing_mappings m JOIN stores s ON s.id = m.shop_id "
               "WHERE m.product_id = ? AND m.shop_id <> ? ORDER BY m.country_code, s.name",
               {id, resolved})) {
        std::vector<std::string>& names = elsewhere[row.text("country_code")];
        // Comparing with the last name is enough because the rows are sorted by country and then
        // by shop name. For one country, the rows A, A, B give A, B. Without that sort, repeated
        // names would slip through.
        if (names.empty() || names.back() != row.text("name")) names.push_back(row.text("name"));
      }
      for (const auto& [code, names] : elsewhere) {
        if (mapped_here.count(code)) continue;
        ordered_json entry = ordered_json::object();
        entry["country_code"] = code;
        entry["country"] = country_name(code);
        entry["shop_names"] = names;
        uncovered.push_back(std::move(entry));
      }
    }

    // At most one of these shop messages is given. A single mapped shop without a saved default
    // gives none, since it was chosen above; a chosen shop without mappings gets the third message
    // even when no other shop has any.
    if (options.empty() && configured.empty()) {
      issues.emplace_back("该商品还没有商品 ID 映射，请先在“商品 ID 管理”里为店铺与国家保存映射");
    } else if (configured.empty() && options.size() > 1) {
      issues.push_back("该商品在 " + std::to_string(options.size()) + " 个店铺有商品映射，请指定默认发布店铺");
    } else if (!configured.empty() && resolved_listings == 0) {
      issues.push_back("默认发布店铺「" + (configured_name.empty() ? std::string("未知店铺") : configured_name) +
                       "」还没有该商品的 TikTok 商品 ID 映射，请先到该店铺的“商品 ID 管理”里保存映射");
    }
    // Blocked countries come before uncovered ones, and each entry becomes one line of text. The
    // entries were moved into the arrays earlier, so the fields are read back from the JSON.
    for (const ordered_json& entry : blocked)
      issues.push_back(entry["country"].get<std::string>() + "（" + entry["country_code"].get<std::string>() +
                       "）：" + entry["reason"].get<std::string>());
    for (const ordered_json& entry : uncovered)
      issues.push_back(entry["country"].get<std::string>() + "（" + entry["country_code"].get<std::string>() +
                       "）不在默认店铺的映射内（" +
                       joined(entry["shop_names"].get<std::vector<std::string>>(), "、") + " 有映射）");

    // The name is already known for a shop that was passed in or saved. The search through the
    // options serves the shop chosen for being the only one; without a match the name stays empty.
    std::string shop_name = configured_name;
    if (shop_name.empty()) {
      for (const ShopOption& option : options)
        if (option.id == resolved) shop_name = option.name;
    }
    ordered_json shop_options = ordered_json::array();
    for (const ShopOption& option : options) {
      ordered_json entry = ordered_json::object();
      entry["shop_id"] = option.id;
      entry["shop_name"] = option.name;
      entry["country_count"] = option.countries;
      shop_options.push_back(std::move(entry));
    }

    ordered_json report = ordered_json::object();
    report["product_id"] = id;
    report["product_name"] = product->text("name");
    // The switch is only reported: a product with it turned off gets the same country lists, so
    // its readiness can be seen before it is turned on.
    report["enabled"] = product->integer("auto_quality_enabled") != 0;
    report["shop_id"] = resolved;
    report["shop_name"] = shop_name;
    report["shop_options"] = std::move(shop_options);
    report["ready"] = std::move(ready);
    report["blocked"] = std::move(blocked);
    report["uncovered"] = std::move(uncovered);
    report["issues"] = issues;
    return report;
  });
}

}  // namespace korv
