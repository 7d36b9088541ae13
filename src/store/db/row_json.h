#pragma once
// Store records are JSON objects keyed by column name, in column order.
#include <nlohmann/json.hpp>

#include "store/db/database.h"

namespace korv {

nlohmann::ordered_json sql_value_to_json(const SqlValue& value);
nlohmann::ordered_json row_to_json(const Row& row);
std::vector<nlohmann::ordered_json> rows_to_json(const std::vector<Row>& rows);

}  // namespace korv
