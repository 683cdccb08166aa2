/*
 * Attaches a request's row limit to its context and reads it back clamped: 200 stays 200, while 0
 * and 9000 both give 5000.
 */
#include "dbclient/adapter/row_limit.h"

#include <algorithm>

namespace vl::dbclient::adapter {

QueryContext WithRowLimit(const vl::Context& ctx, int limit) { return QueryContext(ctx, limit); }

int RowLimit(const QueryContext& ctx) {
  std::optional<int> limit = ctx.limit();
  if (!limit || *limit < 1) return kRowCap;
  return std::min(*limit, kRowCap);
}

}  // namespace vl::dbclient::adapter
