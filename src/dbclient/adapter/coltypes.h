// Column types across engines: native type text to one of the canonical types with a size and
// a scale, and a canonical column back to the type text of a target engine.
//
// A same-engine target gets the source's native text untouched; only across engines does the
// canonical form decide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dbclient/adapter/transfer.h"

namespace vl::dbclient::adapter {

struct NativeTypeInfo {
  CanonicalType type;  // empty when the native type has no canonical equivalent
  int64_t size = 0;
  int64_t scale = 0;
  bool operator==(const NativeTypeInfo&) const = default;
};

// The canonical form of a native type text as `engine` reports it. Never fails: what no rule
// places gets the empty type, and rendering for another engine decides.
NativeTypeInfo ParseNativeType(std::string_view engine, std::string_view nativeType);

// The column's type text for the target engine ("mariadb" counts as "mysql").
Result<std::string> RenderColumnType(std::string_view target, const ColumnSpec& column);

// Size and scale from the first "(...)" of a type text; 0 for what is not a plain number.
std::pair<int64_t, int64_t> parseTypeArgs(std::string_view typeText);
// A non-negative decimal number held to 2^30; 0 for anything that is not all digits.
int64_t atoiSafe(std::string_view text);

}  // namespace vl::dbclient::adapter
