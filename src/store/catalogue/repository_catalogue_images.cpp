// Product images: uploads, ordering, the main image, deletion, and the start-up upkeep of stored
// image files (path repair after a restore or a move, the one-time compression).
#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "store/base/crypto.h"
#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/base/ids.h"
#include "store/catalogue/reference_image.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/settings/repository_settings.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const std::set<std::string> ALLOWED_IMAGE_EXTENSIONS = {".png", ".jpeg", ".webp", ".jpg"};

ProductImageLocation location_of(const Row& row) {
  return {row.text("id"), row.text("product_id"), row.text("stored_path")};
}

// The same path with its extension replaced by ".jpg".
fs::path jpeg_target(const fs::path& source) {
  fs::path target = source;
  target.replace_extension(std::string(REFERENCE_IMAGE_SUFFIX));
  return target;
}

// Writes the bytes to a new file (the temporary sibling of a replacement); throws on a file error.
void write_new_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw fs::filesystem_error("cannot write the file", path, std::make_error_code(std::errc::io_error));
}

// The snapshot text with the stored path of every listed image's entries replaced; nullopt when the
// text is not a JSON object or nothing changed.
std::optional<std::string> rewrite_snapshot_image_paths(std::string_view snapshot_text,
                                                        const std::map<std::string, std::string>& located) {
  ordered_json snapshot = ordered_json::parse(snapshot_text, nullptr, false);
  if (snapshot.is_discarded() || !snapshot.is_object()) return std::nullopt;
  auto images = snapshot.find("images");
  if (images == snapshot.end() || !images->is_array()) return std::nullopt;
  bool changed = false;
  for (ordered_json& entry : *images) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    const auto path = located.find(id->get<std::string>());
    if (path == located.end()) continue;
    const auto stored = entry.find("stored_path");
    if (stored != entry.end() && stored->is_string() && stored->get<std::string>() == path->second) continue;
    entry["stored_path"] = path->second;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return snapshot.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// ---- uploads and edits ------------------------------------------------------------------------------

ordered_json CatalogueFamily::add_product_image(std::string_view product_id, std::string_view file_name,
                                                std::string_view content_type, std::string_view bytes,
                                                std::string_view role_text) const {
  const ordered_json product = get_product(product_id);
  const std::string role = text::to_lower_ascii(text::trim(role_text));
  if (role != "main" && role != "secondary") throw ValidationError(std::string(MESSAGE_IMAGE_ROLE_INVALID));
  // Only the extension of the uploaded name is used; the stored name is the image id.
  std::string extension = text::to_lower_ascii(fs::path(last_path_component(file_name)).extension().string());
  if (!ALLOWED_IMAGE_EXTENSIONS.count(extension)) throw ValidationError(std::string(MESSAGE_IMAGE_TYPE_INVALID));

  // A file that is no picture would make a broken card here and later go out as a reference image.
  if (!image_decodes(bytes)) throw ValidationError(std::string(REFERENCE_IMAGE_INVALID_MESSAGE));

  const std::string image_id = ctx().new_id();
  const std::string stored_product_id = product.at("id").get<std::string>();
  const fs::path folder = product_folder(stored_product_id);
  if (folder.empty()) throw NotFoundError(std::string(MESSAGE_PRODUCT_NOT_FOUND));
  fs::create_directories(folder);

  std::string content(bytes);
  std::string stored_type = text::is_blank(content_type) ? "application/octet-stream" : std::string(content_type);
  if (needs_reference_image_shrink(content)) {
    try {
      content = encode_reference_image(content).content;
    } catch (const InvalidReferenceImageError& error) {
      throw ValidationError(error.what());
    }
    extension = std::string(REFERENCE_IMAGE_SUFFIX);
    stored_type = std::string(REFERENCE_IMAGE_CONTENT_TYPE);
  }
  const fs::path stored_path = folder / (image_id + extension);
  atomic_write_file(stored_path, content);
  const std::string digest = sha256_hex(content);

  db().connect_immediate([&](RetryingConnection& conn) {
    const std::int64_t next_order =
        conn.execute("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM product_images WHERE product_id = ?",
                     {stored_product_id})
            .rows()
            .at(0)[0]
            .as_int();
    if (role == "main")
      conn.execute("UPDATE product_images SET role = 'secondary' WHERE product_id = ?", {stored_product_id});
    const std::string now = ctx().now_iso();
    conn.execute(
        "INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, sort_order, "
        "role, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {image_id, stored_product_id, std::string(file_name), stored_path.string(), stored_type, digest, next_order,
         role, now});
    conn.execute(
        "UPDATE products SET main_image_id = ?, updated_at = ? "
        "WHERE id = ? AND (? = 'main' OR main_image_id IS NULL OR main_image_id = '')",
        {image_id, now, stored_product_id, role});
  });

  ordered_json answer = ordered_json::object();
  answer["id"] = image_id;
  answer["product_id"] = stored_product_id;
  answer["stored_path"] = stored_path.string();
  answer["sha256"] = digest;
  answer["role"] = role;
  return answer;
}

int CatalogueFamily::remove_unregistered_product_images(fs::file_time_type before) const {
  std::error_code ec;
  if (!fs::is_directory(ctx().uploads_root(), ec)) return 0;
  std::set<fs::path> registered;
  db().connect([&](RetryingConnection& conn) {
    for (const Row& row : conn.execute("SELECT id, product_id, stored_path FROM product_images").fetchall()) {
      if (const auto located = portable_product_image_path(location_of(row))) registered.insert(fs::weakly_canonical(*located));
      if (!row.text("stored_path").empty()) registered.insert(fs::weakly_canonical(fs::absolute(row.text("stored_path")), ec));
    }
  });
  int removed = 0;
  for (const auto& product : fs::directory_iterator(ctx().uploads_root())) {
    if (!product.is_directory() || product.is_symlink()) continue;
    for (const auto& entry : fs::directory_iterator(product.path())) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      // Temporary siblings are the clean-up of the writer's own leftovers.
      if (is_temporary_sibling_name(entry.path().filename().string())) continue;
      if (registered.count(fs::weakly_canonical(entry.path())) != 0 || entry.last_write_time() >= before) continue;
      fs::remove(entry.path());
      ++removed;
    }
  }
  return removed;
}

fs::path CatalogueFamily::get_product_image_path(std::string_view image_id) const {
  const std::optional<Row> row = db().connect([&](RetryingConnection& conn) {
    return conn.execute("SELECT id, product_id, stored_path FROM product_images WHERE id = ?",
                        {std::string(image_id)})
        .fetchone();
  });
  if (!row) throw NotFoundError(std::string(MESSAGE_PRODUCT_IMAGE_NOT_FOUND));
  const std::optional<fs::path> located = portable_product_image_path(location_of(*row));
  if (!located) throw NotFoundError(std::string(MESSAGE_PRODUCT_IMAGE_FILE_NOT_FOUND));
  if (located->string() != row->text("stored_path")) {
    db().connect([&](RetryingConnection& conn) {
      conn.execute("UPDATE product_images SET stored_path = ? WHERE id = ?", {located->string(), row->text("id")});
    });
  }
  return *located;
}

ordered_json CatalogueFamily::reorder_product_images(std::string_view product_id,
                                                     const std::vector<std::string>& image_ids) const {
  std::vector<std::string> order;
  for (const std::string& id : image_ids)
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);

  db().connect_immediate([&](RetryingConnection& conn) {
    if (conn.execute("SELECT 1 FROM products WHERE id = ?", {std::string(product_id)}).empty())
      throw NotFoundError(std::string(MESSAGE_PRODUCT_NOT_FOUND));
    std::set<std::string> current;
    for (const Row& row : conn.execute("SELECT id FROM product_images WHERE product_id = ?", {std::string(product_id)}))
      current.insert(row.text("id"));
    if (current != std::set<std::string>(order.begin(), order.end()))
      throw ValidationError(std::string(MESSAGE_IMAGE_ORDER_MISMATCH));
    conn.execute("UPDATE product_images SET role = 'secondary' WHERE product_id = ?", {std::string(product_id)});
    for (std::size_t position = 0; position < order.size(); ++position)
      conn.execute("UPDATE product_images SET sort_order = ?, role = ? WHERE id = ?",
                   {static_cast<std::int64_t>(position), position == 0 ? "main" : "secondary", order[position]});
    conn.execute("UPDATE products SET main_image_id = ? WHERE id = ?",
                 {order.empty() ? SqlValue() : SqlValue(order.front()), std::string(product_id)});
  });
  return get_product(product_id);
}

void CatalogueFamily::delete_product_image(std::string_view image_id) const {
  const Row image = db().connect([&](RetryingConnection& conn) {
    std::optional<Row> row = conn.execute("SELECT id, product_id, stored_path FROM product_images WHERE id = ?",
                                          {std::string(image_id)})
                                 .fetchone();
    if (!row) throw NotFoundError(std::string(MESSAGE_PRODUCT_IMAGE_NOT_FOUND));
    conn.execute("DELETE FROM product_images WHERE id = ?", {std::string(image_id)});
    conn.execute(
        "UPDATE products SET main_image_id = (SELECT id FROM product_images WHERE product_id = products.id "
        "ORDER BY sort_order, created_at, id LIMIT 1) WHERE id = ?",
        {row->text("product_id")});
    return std::move(*row);
  });
  // The file is looked up inside its product folder, so a stored path that names a file
  // elsewhere (a restored store of another machine) never moves that file.
  if (const auto file = portable_product_image_path(location_of(image))) ctx().move_to_trash(*file, "images");
}

// ---- locating files ---------------------------------------------------------------------------------

std::optional<fs::path> CatalogueFamily::portable_product_image_path(const ProductImageLocation& image) const {
  if (text::is_blank(image.id)) return std::nullopt;
  const fs::path folder = product_folder(image.product_id);
  if (folder.empty()) return std::nullopt;

  std::vector<fs::path> candidates;
  const std::string name = last_path_component(image.stored_path);
  if (!name.empty() && name != "." && name != "..") candidates.push_back(folder / name);
  std::error_code ec;
  std::vector<fs::path> by_id;
  const std::string prefix = image.id + ".";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // "<image id>.<extension>" with one extension: a temporary sibling of an interrupted
    // replacement ("<id>.jpg.tmp-...") is not the image.
    if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0 &&
        entry.find('.', prefix.size()) == std::string::npos)
      by_id.push_back(it->path());
  }
  std::sort(by_id.begin(), by_id.end());
  candidates.insert(candidates.end(), by_id.begin(), by_id.end());

  for (const fs::path& candidate : candidates) {
    if (!path_is_within(folder, candidate) || path_is_within(candidate, folder)) continue;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

void CatalogueFamily::rewrite_snapshot_paths(RetryingConnection& conn,
                                             const std::vector<std::pair<std::string, std::string>>& located) const {
  if (located.empty()) return;
  const std::map<std::string, std::string> paths(located.begin(), located.end());
  const std::string now = ctx().now_iso();
  // For one image only the snapshots that mention its id need reading.
  const Cursor groups =
      located.size() == 1
          ? conn.execute("SELECT id, product_snapshot FROM task_groups WHERE instr(product_snapshot, ?) > 0",
                         {located.front().first})
          : conn.execute("SELECT id, product_snapshot FROM task_groups");
  for (const Row& group : groups) {
    std::optional<std::string> rewritten = rewrite_snapshot_image_paths(group.text("product_snapshot"), paths);
    if (!rewritten) continue;
    conn.execute("UPDATE task_groups SET product_snapshot = ?, updated_at = ? WHERE id = ?",
                 {*rewritten, now, group.text("id")});
  }
}

int CatalogueFamily::repair_portable_product_paths() const {
  return db().connect([&](RetryingConnection& conn) {
    std::vector<std::pair<std::string, std::string>> located;  // image id -> located path
    for (const Row& row : conn.execute("SELECT id, product_id, stored_path FROM product_images")) {
      const std::optional<fs::path> file = portable_product_image_path(location_of(row));
      if (!file) continue;
      located.emplace_back(row.text("id"), file->string());
      if (file->string() != row.text("stored_path"))
        conn.execute("UPDATE product_images SET stored_path = ? WHERE id = ?", {file->string(), row.text("id")});
    }
    rewrite_snapshot_paths(conn, located);
    return static_cast<int>(located.size());
  });
}

// ---- compression upgrade ------------------------------------------------------------------------------

int CatalogueFamily::ensure_product_image_compression() const {
  const std::optional<std::string> marker =
      db().connect([&](RetryingConnection& conn) { return read_setting(conn, PRODUCT_IMAGE_COMPRESSION_KEY); });
  if (marker == std::string(PRODUCT_IMAGE_COMPRESSION_REVISION)) return 0;
  const int compressed = compress_oversized_product_images();
  db().connect([&](RetryingConnection& conn) {
    upsert_setting(conn, PRODUCT_IMAGE_COMPRESSION_KEY, PRODUCT_IMAGE_COMPRESSION_REVISION, ctx().now_iso());
  });
  return compressed;
}

int CatalogueFamily::compress_oversized_product_images() const {
  const std::vector<Row> images = db().connect([&](RetryingConnection& conn) {
    return conn.execute("SELECT id, product_id, stored_path FROM product_images ORDER BY product_id, sort_order, id")
        .fetchall();
  });
  int compressed = 0;
  for (const Row& image : images) {
    const std::optional<fs::path> source = portable_product_image_path(location_of(image));
    if (!source) continue;
    std::string bytes;
    try {
      bytes = read_file_bytes(*source);
    } catch (const std::exception&) {
      continue;
    }
    if (!needs_reference_image_shrink(bytes)) continue;
    std::string encoded;
    try {
      encoded = encode_reference_image(bytes).content;
    } catch (const std::exception&) {
      continue;
    }
    const fs::path target = jpeg_target(*source);
    if (!replace_reference_image(*source, target, encoded)) continue;
    db().connect([&](RetryingConnection& conn) {
      conn.execute("UPDATE product_images SET stored_path = ?, content_type = ?, sha256 = ? WHERE id = ?",
                   {target.string(), REFERENCE_IMAGE_CONTENT_TYPE, sha256_hex(encoded), image.text("id")});
      rewrite_snapshot_paths(conn, {{image.text("id"), target.string()}});
    });
    ++compressed;
  }
  return compressed;
}

bool CatalogueFamily::replace_reference_image(const fs::path& source, const fs::path& target,
                                              std::string_view bytes) const {
  const fs::path temporary = target.parent_path() / (target.filename().string() + ".tmp-" + random_hex(4));
  try {
    write_new_file(temporary, bytes);
    fs::rename(temporary, target);
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  if (source != target) {
    // The new file is in place and is what the record will name; a source that cannot be moved
    // away only stays behind as an unreferenced file.
    try {
      ctx().move_to_trash(source, "images");
    } catch (const std::exception&) {
    }
  }
  return true;
}

}  // namespace korv
