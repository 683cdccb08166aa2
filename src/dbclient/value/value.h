// The JSON-safe form of the values adapters return: what a browser's JSON reader takes without
// losing precision or failing (64-bit integers beyond 2^53 as decimal text, NaN and the
// infinities as text, bytes as text, deep nesting cut off). Pure functions; no state.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "dbclient/adapter/row_value.h"

namespace vl::dbclient::value {

// Nesting deeper than this becomes "<max depth exceeded>".
inline constexpr int kMaxDepth = 48;

// The value's JSON-safe form at nesting depth `depth` (lists and maps convert their elements at
// depth + 1).
json::Value jsonSafe(const adapter::Value& v, int depth);

// jsonSafe at depth 0.
json::Value Safe(const adapter::Value& v);

// Every value of every row through jsonSafe at depth 1; one JSON object per row.
json::Array SafeRows(const std::vector<adapter::Row>& rows);

// The text json::Write gives for SafeRows of the rows, written straight from the values.
void AppendSafeRows(std::string& out, const std::vector<adapter::Row>& rows);

}  // namespace vl::dbclient::value
