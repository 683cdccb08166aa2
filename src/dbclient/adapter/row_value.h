// One value of a result row, whatever engine it came from.
//
// Adapters hand rows to the database client as maps from column name to Value; the client's
// JSON-safe conversion reads the kinds below. Each kind keeps what the engine said exactly:
// 64-bit integers stay integers (signed and unsigned apart), bytes stay bytes, JSON text that an
// engine returns stays unparsed, and typed texts (decimals, UUIDs, addresses) keep their text.
// Lists and maps are immutable once built and shared between copies.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/duration.h"

namespace vl::dbclient::adapter {

// A byte string (BLOB, bytea, binary); not necessarily UTF-8.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A point in time with the zone offset the engine gave it (0 for UTC or no zone).
struct TimeValue {
  std::chrono::sys_time<std::chrono::nanoseconds> at;
  int offset_seconds = 0;
  bool operator==(const TimeValue&) const = default;
};

// JSON text (an object or an array) kept as it was read.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// A number's literal text as a JSON number, kept exact (no trip through double).
struct JSONNumber {
  std::string text;
  bool operator==(const JSONNumber&) const = default;
};

// A value that has a text form of its own: `type` names it ("decimal", "uuid", "inet", ...).
struct TypedText {
  std::string type;
  std::string text;
  bool operator==(const TypedText&) const = default;
};

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind {
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kText,
    kBytes,
    kTime,
    kDuration,
    kRawJSON,
    kJSONNumber,
    kTyped,
    kList,
    kMap,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <std::signed_integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T v)
      : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::is_same_v<T, bool>) Value(T v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(TimeValue v) : v_(v) {}
  Value(Duration v) : v_(v) {}
  Value(RawJSON v) : v_(std::move(v)) {}
  Value(JSONNumber v) : v_(std::move(v)) {}
  Value(TypedText v) : v_(std::move(v)) {}
  Value(ValueList v) : v_(std::make_shared<const ValueList>(std::move(v))) {}
  Value(ValueMap v) : v_(std::make_shared<const ValueMap>(std::move(v))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors for the kind the value has; calling one for another kind is a programming error
  // (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  const TimeValue& as_time() const { return std::get<TimeValue>(v_); }
  Duration as_duration() const { return std::get<Duration>(v_); }
  const RawJSON& as_raw_json() const { return std::get<RawJSON>(v_); }
  const JSONNumber& as_json_number() const { return std::get<JSONNumber>(v_); }
  const TypedText& as_typed() const { return std::get<TypedText>(v_); }
  const ValueList& as_list() const { return *std::get<std::shared_ptr<const ValueList>>(v_); }
  const ValueMap& as_map() const { return *std::get<std::shared_ptr<const ValueMap>>(v_); }

  // Same kind and same content (lists and maps compared element by element).
  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, TimeValue,
               Duration, RawJSON, JSONNumber, TypedText, std::shared_ptr<const ValueList>,
               std::shared_ptr<const ValueMap>>
      v_;
};

// One result row: column name to value.
using Row = ValueMap;

// A short description for test failures and logs: kind and content ("int 7", "text \"a\"").
std::string DebugString(const Value& v);

// RFC 3339 with up to nine fraction digits, in the value's own offset ("Z" for 0).
std::string FormatTimeValue(const TimeValue& t);

}  // namespace vl::dbclient::adapter
