/*
 * Compares and prints the values that rows are made of. Equality and DebugString both switch on
 * the kind and recurse through lists and maps, while FormatTimeValue renders a time in its own
 * offset.
 */
#include "dbclient/adapter/row_value.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/format.h"
#include "base/timefmt.h"

namespace vl::dbclient::adapter {

bool Value::operator==(const Value& o) const {
  // Kinds must match first, so a signed 1 and an unsigned 1 are different values.
  if (kind() != o.kind()) return false;
  switch (kind()) {
    // Lists and maps sit behind shared pointers, and comparing the variant directly would compare
    // addresses; two equal lists built separately would then differ.
    case Kind::kList:
      return as_list() == o.as_list();
    case Kind::kMap:
      return as_map() == o.as_map();
    default:
      return v_ == o.v_;
  }
}

std::string DebugString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.as_bool() ? "bool true" : "bool false";
    case Value::Kind::kInt:
      return fmt::format("int {}", v.as_int());
    case Value::Kind::kUint:
      return fmt::format("uint {}", v.as_uint());
    case Value::Kind::kDouble:
      return "double " + FormatFloatShortest(v.as_double());
    case Value::Kind::kText:
      return "text " + Quote(v.as_text());
    case Value::Kind::kBytes:
      return "bytes " + Quote(v.as_bytes().data);
    case Value::Kind::kTime:
      // The plus flag prints the sign of the offset in both directions, as in "time 0ns+3600s".
      return fmt::format("time {}ns{:+}s", v.as_time().at.time_since_epoch().count(),
                         v.as_time().offset_seconds);
    case Value::Kind::kDuration:
      return "duration " + FormatDuration(v.as_duration());
    case Value::Kind::kRawJSON:
      return "json " + v.as_raw_json().text;
    case Value::Kind::kJSONNumber:
      return "number " + v.as_json_number().text;
    case Value::Kind::kTyped:
      return v.as_typed().type + " " + Quote(v.as_typed().text);
    case Value::Kind::kList: {
      std::string s = "[";
      for (const Value& e : v.as_list()) {
        // A size of 1 means just the opening bracket is there, so the first element gets no comma.
        if (s.size() > 1) s += ", ";
        s += DebugString(e);
      }
      return s + "]";
    }
    case Value::Kind::kMap: {
      std::string s = "{";
      for (const auto& [k, e] : v.as_map()) {
        if (s.size() > 1) s += ", ";
        s += Quote(k) + ": " + DebugString(e);
      }
      return s + "}";
    }
  }
  return "?";
}

std::string FormatTimeValue(const TimeValue& t) {
  // Shifts the instant by the offset so that the UTC formatter prints local clock time; the "Z" it
  // ends with is then replaced by the real offset. For 10:00 UTC and 19800 seconds it prints
  // 15:30, and 330 minutes become "+05:30".
  std::string s = FormatRFC3339NanoUTC(t.at + std::chrono::seconds(t.offset_seconds));
  if (t.offset_seconds == 0 || s.empty() || s.back() != 'Z') return s;
  s.pop_back();
  // The sign is written separately, so division works on the absolute value: -12600 gives 210
  // minutes and "-03:30".
  int off = std::abs(t.offset_seconds) / 60;
  return s + Sprintf("%s%02d:%02d", t.offset_seconds < 0 ? "-" : "+", off / 60, off % 60);
}

}  // namespace vl::dbclient::adapter
