#pragma once
namespace korv {
class LocalDatabase;
// Creates the schema on a new file and brings an older file to the current layout; idempotent.
void initialize_database(const LocalDatabase& db);
}  // namespace korv
