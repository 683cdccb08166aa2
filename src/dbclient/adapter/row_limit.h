// The context an adapter call runs under: the caller's cancellation and deadline plus the row
// limit of the request.
//
// vl::Context carries no values, so the limit rides on a derived handle. Any vl::Context
// converts to a QueryContext without a limit, so callers that have none need not build one.
// Contexts derived with vl::Context's own functions carry no limit: add the limit last.
#pragma once

#include <optional>

#include "base/context.h"

namespace vl::dbclient::adapter {

// The most rows one answer carries, whatever the caller asks for. Fixed for the process.
inline constexpr int kRowCap = 5000;

class QueryContext : public vl::Context {
 public:
  QueryContext(const vl::Context& ctx) : vl::Context(ctx) {}  // NOLINT: implicit on purpose
  QueryContext(const vl::Context& ctx, std::optional<int> limit)
      : vl::Context(ctx), limit_(limit) {}

  // The limit as the caller gave it (RowLimit below applies the cap).
  std::optional<int> limit() const { return limit_; }

 private:
  std::optional<int> limit_;
};

// `ctx` carrying `limit` as the request's row limit.
QueryContext WithRowLimit(const vl::Context& ctx, int limit);

// The caller's limit held to kRowCap; kRowCap when there is none or it is below 1.
int RowLimit(const QueryContext& ctx);

}  // namespace vl::dbclient::adapter
