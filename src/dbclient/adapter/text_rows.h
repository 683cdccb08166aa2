// Result rows handed over as the driver holds them: each cell's text as the engine wrote it,
// with the column's engine type, so that a caller that only writes them out (the query route's
// JSON answer) needs no row map and no value a cell. An optional ability, found with
// dynamic_cast like those of adapter.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "dbclient/adapter/row_limit.h"

namespace vl::dbclient::adapter {

// Takes one answer's rows, in order.
class TextRowSink {
 public:
  virtual ~TextRowSink() = default;
  // Before the first row: the columns' names (made unique as a QueryResult's are) and their
  // engine types (for PostgreSQL, type OIDs).
  virtual void Columns(const std::vector<std::string>& names,
                       const std::vector<uint32_t>& types) = 0;
  // One row: a cell a column, valid during the call; nulls[i] marks a NULL.
  virtual void Row(const std::string_view* cells, const bool* nulls) = 0;
};

// What the answer was besides its rows.
struct TextAnswer {
  size_t Rows = 0;  // rows given to the sink: at most the row limit
  bool Truncated = false;
  Duration Timing{};
};

class TextRowsExecutor {
 public:
  virtual ~TextRowsExecutor() = default;
  // The engine whose texts and types the sink is given ("postgres").
  virtual std::string_view TextRowsEngine() const = 0;
  // Runs a reading statement as Execute (or, with `readOnly`, ExecuteReadOnly) would, giving at
  // most the row limit's rows to the sink. None when this statement is not one the engine can
  // answer this way: nothing was given to the sink, and the caller runs it the usual way.
  virtual std::optional<Result<TextAnswer>> ExecuteTextRows(const QueryContext& ctx,
                                                            std::string_view query, bool readOnly,
                                                            TextRowSink& sink) = 0;
};

}  // namespace vl::dbclient::adapter
