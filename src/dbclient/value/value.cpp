#include "dbclient/value/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "base/duration.h"
#include "base/json/append.h"
#include "base/json/raw_number.h"
#include "base/strings.h"
#include "dbclient/adapter/postgres.h"

namespace vl::dbclient::value {
namespace {

using adapter::Value;
using Kind = adapter::Value::Kind;

constexpr int64_t kMaxExact = (int64_t{1} << 53) - 1;

// Bytes that are not UTF-8 as "\x" and two lower-case hexadecimal digits a byte.
json::Value bytesText(const std::string& data) {
  if (ValidUTF8(data)) return json::String(data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return json::String(out);
}

json::Value doubleValue(double d) {
  if (std::isnan(d)) return json::String("NaN");
  if (std::isinf(d)) return json::String(d > 0 ? "+Inf" : "-Inf");
  return d;
}

// Significant digits of a number literal: those of its mantissa from the first non-zero one.
size_t significantDigits(std::string_view text) {
  size_t n = 0;
  bool started = false;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (c != '0') started = true;
    if (started) n++;
  }
  return n;
}

// A JSON number text as a number when it is one well-formed number, else the text. A number no
// 64-bit integer holds and a double would round (an exact decimal of many digits) goes out as
// written.
json::Value numberText(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_number()) {
    // Well formed but beyond a double's range: written as it is all the same.
    if (auto raw = json::RawNumber(text)) return *raw;
    return json::String(text);
  }
  if (parsed->is_double() && significantDigits(text) > 15) {
    if (auto raw = json::RawNumber(text)) return *raw;
  }
  return *parsed;
}

}  // namespace

json::Value jsonSafe(const Value& v, int depth) {
  if (v.is_null()) return nullptr;
  if (depth > kMaxDepth) return json::String("<max depth exceeded>");
  switch (v.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return v.as_bool();
    case Kind::kInt: {
      int64_t i = v.as_int();
      if (i > kMaxExact || i < -kMaxExact) return json::String(std::to_string(i));
      return i;
    }
    case Kind::kUint: {
      uint64_t u = v.as_uint();
      if (u > static_cast<uint64_t>(kMaxExact)) return json::String(std::to_string(u));
      return u;
    }
    case Kind::kDouble:
      return doubleValue(v.as_double());
    case Kind::kText:
      return json::String(v.as_text());
    case Kind::kBytes:
      return bytesText(v.as_bytes().data);
    case Kind::kTime:
      return json::String(adapter::FormatTimeValue(v.as_time()));
    case Kind::kDuration:
      return json::String(FormatDuration(v.as_duration()));
    case Kind::kRawJSON: {
      auto parsed = json::Parse(v.as_raw_json().text);
      if (!parsed) return bytesText(v.as_raw_json().text);
      return *parsed;
    }
    case Kind::kJSONNumber:
      return numberText(v.as_json_number().text);
    case Kind::kTyped:
      return json::String(v.as_typed().text);
    case Kind::kList: {
      json::Array out;
      for (const auto& e : v.as_list()) out.push_back(jsonSafe(e, depth + 1));
      return out;
    }
    case Kind::kMap: {
      json::Object out;
      for (const auto& [k, e] : v.as_map()) out[k] = jsonSafe(e, depth + 1);
      return out;
    }
  }
  return nullptr;
}

json::Value Safe(const Value& v) { return jsonSafe(v, 0); }

json::Array SafeRows(const std::vector<adapter::Row>& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    json::Object o;
    for (const auto& [k, v] : row) o[k] = jsonSafe(v, 1);
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

void appendInt(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

// jsonSafe of a row value, written: the common kinds directly, the rest through the tree.
void appendSafe(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::kInt: {
      int64_t i = v.as_int();
      const bool exact = i <= kMaxExact && i >= -kMaxExact;
      if (!exact) out += '"';
      appendInt(out, i);
      if (!exact) out += '"';
      return;
    }
    case Kind::kUint: {
      uint64_t u = v.as_uint();
      const bool exact = u <= static_cast<uint64_t>(kMaxExact);
      if (!exact) out += '"';
      appendUint(out, u);
      if (!exact) out += '"';
      return;
    }
    case Kind::kDouble: {
      double d = v.as_double();
      if (std::isnan(d)) {
        out += "\"NaN\"";
      } else if (std::isinf(d)) {
        out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
      } else {
        json::AppendDouble(out, d);
      }
      return;
    }
    case Kind::kText:
      json::AppendString(out, v.as_text());
      return;
    case Kind::kTyped:
      json::AppendString(out, v.as_typed().text);
      return;
    case Kind::kTime:
      json::AppendString(out, adapter::FormatTimeValue(v.as_time()));
      return;
    default:
      out += json::Write(jsonSafe(v, 1));
      return;
  }
}

}  // namespace

void AppendSafeRows(std::string& out, const std::vector<adapter::Row>& rows) {
  // Rows share their column names: each name is escaped once, kept with its place in the row.
  std::vector<std::pair<std::string, std::string>> keys;
  out += '[';
  bool firstRow = true;
  for (const auto& row : rows) {
    if (!firstRow) out += ',';
    firstRow = false;
    if (row.empty()) {
      out += "{}";
      continue;
    }
    out += '{';
    size_t at = 0;
    for (const auto& [k, v] : row) {
      if (at > 0) out += ',';
      if (at >= keys.size()) keys.resize(at + 1);
      if (keys[at].second.empty() || keys[at].first != k) {
        keys[at].first = k;
        keys[at].second.clear();
        json::AppendString(keys[at].second, k);
        keys[at].second += ':';
      }
      out += keys[at].second;
      ++at;
      appendSafe(out, v);
    }
    out += '}';
  }
  out += ']';
}

namespace {

// Type OIDs whose text becomes a value of its own kind (as PostgresValue reads them).
enum PgOid : uint32_t {
  kPgBool = 16,
  kPgInt8 = 20,
  kPgInt2 = 21,
  kPgInt4 = 23,
  kPgOid = 26,
  kPgFloat4 = 700,
  kPgFloat8 = 701,
  kPgBytea = 17,
  kPgJson = 114,
  kPgNumeric = 1700,
  kPgTimestamptz = 1184,
  kPgJsonb = 3802,
};

// Whether a text needs no escaping inside a JSON string for being only letters, digits and the
// signs and points of a number (as numeric's text always is).
bool plainNumberText(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
          c == '-' || c == '+')) {
      return false;
    }
  }
  return true;
}

// Whether an integer's text is already the number JSON gets for it: at most 15 digits (below
// 2^53, so it stays a number), without a sign other than '-' or a leading zero.
bool plainSafeInteger(std::string_view text) {
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 15 || (digits[0] == '0' && text.size() > 1)) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// jsonSafe of PostgresValue of the cell, written: most types straight from the text, the few
// that PostgresValue reads into a structure (timestamptz, json, bytea) through the value.
void appendPostgresCell(std::string& out, uint32_t type, std::string_view text) {
  switch (type) {
    case kPgBool:
      out += text == "t" ? "true" : "false";
      return;
    case kPgInt2:
    case kPgInt4:
    case kPgInt8:
    case kPgOid:
      if (plainSafeInteger(text)) {
        out += text;
        return;
      }
      if (auto n = ParseNumber<int64_t>(text)) return appendSafe(out, Value(*n));
      if (auto u = ParseNumber<uint64_t>(text)) return appendSafe(out, Value(*u));
      return json::AppendString(out, text);
    case kPgFloat4:
    case kPgFloat8:
      if (text == "NaN") {
        out += "\"NaN\"";
        return;
      }
      if (text == "Infinity" || text == "-Infinity") {
        out += text[0] == '-' ? "\"-Inf\"" : "\"+Inf\"";
        return;
      }
      if (auto d = ParseNumber<double>(text)) return appendSafe(out, Value(*d));
      return json::AppendString(out, text);
    case kPgTimestamptz:
    case kPgJson:
    case kPgJsonb:
    case kPgBytea:
      return appendSafe(out, adapter::PostgresValue(type, std::string(text)));
    case kPgNumeric:
      if (plainNumberText(text)) {
        out.append(1, '"').append(text).append(1, '"');
        return;
      }
      return json::AppendString(out, text);
    default:
      // Texts, and the types read as typed texts (numeric, uuid, dates, times, intervals).
      return json::AppendString(out, text);
  }
}

// The rows whose text tells how much room the expected ones need, and the most room taken
// ahead.
constexpr size_t kSampleRows = 100;
constexpr size_t kMostReserved = 16 << 20;

}  // namespace

void PostgresRowsJSON::Columns(const std::vector<std::string>& names,
                               const std::vector<uint32_t>& types) {
  names_ = names;
  types_ = types;
  types_.resize(names_.size(), 0);
  order_.resize(names_.size());
  for (size_t c = 0; c < order_.size(); ++c) order_[c] = c;
  std::sort(order_.begin(), order_.end(),
            [&](size_t x, size_t y) { return names_[x] < names_[y]; });
  keys_.assign(names_.size(), std::string());
  for (size_t k = 0; k < order_.size(); ++k) {
    keys_[k] = k == 0 ? "{" : ",";
    json::AppendString(keys_[k], names_[order_[k]]);
    keys_[k] += ':';
  }
  if (Lead && !rows_ && !led_) {
    std::string head;
    Lead(head, names_);
    head += '[';
    text_ = std::move(head);
    led_ = true;
  }
}

void PostgresRowsJSON::Row(const std::string_view* cells, const bool* nulls) {
  if (rows_) text_ += ',';
  rows_ = true;
  if (++count_ == kSampleRows && expect_ > count_) {
    const size_t perRow = text_.size() / count_ + 1;
    text_.reserve(std::min(kMostReserved, text_.size() + perRow * (expect_ - count_) * 11 / 10));
  }
  if (order_.empty()) text_ += '{';
  for (size_t k = 0; k < order_.size(); ++k) {
    const size_t c = order_[k];
    text_ += keys_[k];
    if (nulls[c]) {
      text_ += "null";
    } else {
      appendPostgresCell(text_, types_[c], cells[c]);
    }
  }
  text_ += '}';
}

}  // namespace vl::dbclient::value
