// Set-up steps of the video-asset table: columns of the import and thumbnail features, and the
// rebuilds that let imported assets have no job and one job have several numbered outputs.
#include "store/db/database.h"
#include "store/db/migrations.h"

namespace korv::migrations {

namespace {

// The copy turns the nulls an older table allowed into the defaults the new one requires, so a
// file whose old rows hold them is upgraded instead of failing at every start.
void rebuild_video_assets(RetryingConnection& conn) {
  conn.execute("DROP INDEX IF EXISTS idx_video_assets_product_status");
  conn.execute("DROP INDEX IF EXISTS idx_video_assets_published_date_store");
  conn.execute("DROP INDEX IF EXISTS idx_video_assets_published_store");
  rebuild_table(conn, "video_assets",
                "id, product_id, generation_job_id, output_index, stored_path, country, language, status, "
                "published_store_id, created_at, published_at, source_type, original_filename, file_hash, imported_at",
                "SELECT id, product_id, generation_job_id, COALESCE(output_index, 1), stored_path, country, language, "
                "status, published_store_id, created_at, published_at, COALESCE(source_type, 'generated'), "
                "COALESCE(original_filename, ''), COALESCE(file_hash, ''), imported_at FROM video_assets");
}

}  // namespace

void upgrade_video_assets(RetryingConnection& conn, RebuiltTables& rebuilt) {
  {
    TableColumns assets(conn, "video_assets");
    assets.add_if_missing("output_index", "INTEGER NOT NULL DEFAULT 1");
    assets.add_if_missing("published_store_id", "TEXT REFERENCES stores(id)");
  }
  add_column_tolerating_duplicate(conn, "video_assets", "source_type",
                                  "TEXT NOT NULL DEFAULT 'generated' CHECK (source_type IN ('generated', 'imported'))");
  add_column_tolerating_duplicate(conn, "video_assets", "original_filename", "TEXT NOT NULL DEFAULT ''");
  add_column_tolerating_duplicate(conn, "video_assets", "file_hash", "TEXT NOT NULL DEFAULT ''");
  add_column_tolerating_duplicate(conn, "video_assets", "imported_at", "TEXT");

  // A status list without 'discarded', or a job id that allowed one video per job.
  if (!creation_text_contains(conn, "video_assets", "'discarded'") ||
      creation_text_contains(conn, "video_assets", "generation_job_id TEXT UNIQUE")) {
    rebuild_video_assets(conn);
    rebuilt.insert("video_assets");
  }
  // A job id that imported assets (no job) could not leave empty.
  if (column_is_not_null(conn, "video_assets", "generation_job_id")) {
    rebuild_video_assets(conn);
    rebuilt.insert("video_assets");
  }

  add_column_tolerating_duplicate(conn, "video_assets", "thumbnail_status",
                                  "TEXT NOT NULL DEFAULT 'pending' CHECK (thumbnail_status IN ('pending', 'ready', 'failed'))");
  add_column_tolerating_duplicate(conn, "video_assets", "thumbnail_path", "TEXT NOT NULL DEFAULT ''");
  add_column_tolerating_duplicate(conn, "video_assets", "thumbnail_error", "TEXT NOT NULL DEFAULT ''");
  add_column_tolerating_duplicate(conn, "video_assets", "auto_queue_state", "TEXT NOT NULL DEFAULT ''");
  add_column_tolerating_duplicate(conn, "video_assets", "auto_queue_message", "TEXT NOT NULL DEFAULT ''");
}

}  // namespace korv::migrations
