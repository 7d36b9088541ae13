#pragma once
// The layout of the store file and its idempotent set-up.
#include <cstdint>
#include <string_view>

namespace korv {

class LocalDatabase;
class RetryingConnection;

// Creates every table and the indexes that need no later column, each only when missing; it
// never drops or changes anything, so it runs at every start.
extern const std::string_view SCHEMA;

// Creates the schema on a new file and brings a file of any earlier version to the current
// layout, repairing a few kinds of historical rows once; every step looks before it changes,
// so any number of runs by any number of processes leave the same file.
void initialize_database(const LocalDatabase& db);

// Folds publish-account rows that name the same account of a shop and country (by trimmed key,
// else trimmed name) into the most recently updated one; works inside the caller's unit of work
// and answers the number of rows deleted.
std::int64_t merge_duplicate_tiktok_publish_account_mappings(RetryingConnection& conn);

}  // namespace korv
