// The JSON-safe form of the values adapters return: what a browser's JSON reader takes without
// losing precision or failing (64-bit integers beyond 2^53 as decimal text, NaN and the
// infinities as text, bytes as text, deep nesting cut off). Pure functions; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "dbclient/adapter/row_value.h"
#include "dbclient/adapter/text_rows.h"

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

// PostgreSQL rows given as the cell texts the server sent, written as the text AppendSafeRows
// gives for the same rows read into values (PostgresValue of each cell, keys in name order).
class PostgresRowsJSON : public adapter::TextRowSink {
 public:
  void Columns(const std::vector<std::string>& names, const std::vector<uint32_t>& types) override;
  void Row(const std::string_view* cells, const bool* nulls) override;
  const std::vector<std::string>& ColumnNames() const { return names_; }
  // When set, writes what goes before the array, once the columns are known: the array then
  // follows it in the same text, so that a whole answer is written without a copy of its rows.
  std::function<void(std::string& out, const std::vector<std::string>& names)> Lead;
  // Whether Lead has written the text's beginning.
  bool Led() const { return led_; }
  // The rows the answer may run to (its cap): after its first rows the text is given room for
  // that many like them at once, so that it is not copied again at every doubling.
  void ExpectRows(size_t n) { expect_ = n; }
  // The rows as a JSON array.
  std::string Text() const { return text_ + "]"; }
  // The same, without a copy: no row may follow.
  const std::string& Finish() {
    if (!finished_) text_ += ']';
    finished_ = true;
    return text_;
  }
  // The finished text moved out.
  std::string Take() {
    Finish();
    return std::move(text_);
  }

 private:
  std::vector<std::string> names_;
  std::vector<uint32_t> types_;
  std::vector<size_t> order_;      // column positions in name order
  std::vector<std::string> keys_;  // in name order: a brace or a comma, the escaped name, a colon
  std::string text_ = "[";
  bool rows_ = false;
  bool finished_ = false;
  bool led_ = false;
  size_t expect_ = 0;
  size_t count_ = 0;
};

}  // namespace vl::dbclient::value
