/*
 * Turns query results into JSON, each row becoming an object built value by value, with text and
 * blob bytes passed through UTF-8 sanitizing because nlohmann's default dump throws on invalid
 * UTF-8.
 */
#include "store/db/row_json.h"

#include "store/base/text.h"

namespace korv {

nlohmann::ordered_json sql_value_to_json(const SqlValue& value) {
  const auto& v = value.storage();
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return text::sanitize_utf8(*s);
  if (const auto* b = std::get_if<SqlBlob>(&v)) return text::sanitize_utf8(b->bytes);
  return nullptr;
}

nlohmann::ordered_json row_to_json(const Row& row) {
  // Starting from an explicit object makes a row without columns {} rather than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // If a column name repeats, the later value replaces the earlier one.
  for (std::size_t i = 0; i < row.size(); ++i) out[row.columns()[i]] = sql_value_to_json(row[i]);
  return out;
}

std::vector<nlohmann::ordered_json> rows_to_json(const std::vector<Row>& rows) {
  std::vector<nlohmann::ordered_json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row_to_json(row));
  return out;
}

}  // namespace korv
