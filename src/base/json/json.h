// JSON documents and the mapping of C++ structs onto them.
//
// The document model is Boost.JSON's value (objects keep their member order). Structs map
// through a field list:
//
//   struct Env {
//     std::string ID;
//     int Port = 0;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(vl::json::Field("id", &Env::ID),
//                              vl::json::Field("port", &Env::Port, vl::json::kOmitEmpty));
//     }
//   };
//
// Output keeps the field order and writes text the way the product's peers expect: compact or
// two-space indented, "<", ">" and "&" as \u003c \u003e \u0026, integers as integers, floats in
// their shortest exact form, map keys sorted. Decoding matches member names without regard to
// case, keeps defaults for absent members, treats null as absent, and ignores unknown members
// unless strict decoding is asked for.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace vl::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// ---- Text -----------------------------------------------------------------------------------

struct WriteOptions {
  // Indent per level; empty writes compact JSON.
  std::string indent;
  // Write <, > and & as \u003c, \u003e, \u0026.
  bool escape_html = true;
};

// Writes a value as JSON text (no final line break).
std::string Write(const Value& v, const WriteOptions& opts = {});
inline std::string WriteIndent(const Value& v) { return Write(v, WriteOptions{"  ", true}); }

struct ParseResult {
  Value value;
  // Bytes of the input the first value took; whatever follows was not looked at.
  size_t consumed = 0;
};
// Parses the first JSON value of `text`. Errors read "EOF" for empty input, "unexpected EOF"
// for a cut-off value and "invalid character ..." for malformed text.
Result<ParseResult> ParseFirst(std::string_view text);
// Parses exactly one value; text after it (other than white space) is an error.
Result<Value> Parse(std::string_view text);
// Reads from `read` (which fills a buffer and returns the count, 0 at the end) until the first
// value is complete; nothing after it is read. Errors as ParseFirst, or the reader's own.
Result<Value> ParseStream(const std::function<Result<size_t>(char*, size_t)>& read);

// JSON text kept as it is (a member whose content is passed through untouched).
struct Raw {
  std::string text;  // empty means absent (written as null)
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// ---- Field lists ------------------------------------------------------------------------------

enum FieldFlags : unsigned {
  kOmitEmpty = 1,  // leave out false, 0, "", empty lists and maps, absent optionals
  kOmitZero = 2,   // leave out a zero time (and what kOmitEmpty leaves out)
  kAsString = 4,   // a number or bool written inside a JSON string
  kNullEmpty = 8,  // write an empty list or map as null (an unset list, as opposed to "[]")
};

template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*ptr;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*ptr, unsigned flags = 0) {
  return {key, ptr, flags};
}

template <class T>
concept Described = requires {
  T::JsonFields();
};

// Types that convert themselves: free functions found by argument-dependent lookup,
//   Value JsonEncode(const T&);
//   Result<void> JsonDecode(const Value&, T&);
template <class T>
concept SelfEncoding = requires(const T& t) {
  { JsonEncode(t) } -> std::convertible_to<Value>;
};
template <class T>
concept SelfDecoding = requires(const Value& v, T& t) {
  { JsonDecode(v, t) } -> std::same_as<Result<void>>;
};

struct DecodeOptions {
  // Unknown members are an error ("json: unknown field \"x\"").
  bool strict = false;
};

// ---- Encoding ---------------------------------------------------------------------------------

template <class T>
Value ToValue(const T& v);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return (flags & kOmitZero) && IsZero(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

Value RawToValue(const Raw& r);
Value NumberAsString(const Value& v);

template <class T>
void EncodeFields(const T& obj, Object& out) {
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& member = obj.*(f.ptr);
           if ((f.flags & (kOmitEmpty | kOmitZero)) && IsEmpty(member, f.flags)) return;
           if ((f.flags & kNullEmpty) && IsEmpty(member, f.flags)) {
             out[f.key] = nullptr;
             return;
           }
           Value v = ToValue(member);
           if (f.flags & kAsString) v = NumberAsString(v);
           out[f.key] = std::move(v);
         }()),
         ...);
      },
      T::JsonFields());
}

}  // namespace detail

template <class T>
Value ToValue(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (SelfEncoding<D>) {
    return JsonEncode(v);
  } else if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, Object> || std::is_same_v<D, Array>) {
    return Value(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Value(std::string_view(v));
  } else if constexpr (std::is_same_v<D, Time>) {
    return Value(FormatRFC3339Nano(v));
  } else if constexpr (std::is_same_v<D, Raw>) {
    return detail::RawToValue(v);
  } else if constexpr (detail::IsOptional<D>::value || detail::IsSharedPtr<D>::value) {
    if (!v) return Value(nullptr);
    return ToValue(*v);
  } else if constexpr (detail::IsVector<D>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToValue(e));
    return Value(std::move(a));
  } else if constexpr (detail::IsMap<D>::value) {
    Object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o[k] = ToValue(e);
    return Value(std::move(o));
  } else if constexpr (Described<D>) {
    Object o;
    detail::EncodeFields(v, o);
    return Value(std::move(o));
  } else {
    static_assert(sizeof(D) == 0, "type has no JSON mapping");
  }
}

// Compact JSON text of a value (no final line break).
template <class T>
std::string Marshal(const T& v) {
  return Write(ToValue(v));
}
// Two-space indented JSON text (no final line break).
template <class T>
std::string MarshalIndent(const T& v) {
  return WriteIndent(ToValue(v));
}

// ---- Decoding ---------------------------------------------------------------------------------

namespace detail {

Error TypeError(const Value& v, std::string_view want, std::string_view field);
std::string_view KindName(const Value& v);
Result<int64_t> ToInt(const Value& v, std::string_view field, int64_t min, int64_t max);
Result<uint64_t> ToUint(const Value& v, std::string_view field, uint64_t max);
Result<double> ToDouble(const Value& v, std::string_view field);
Result<Value> StringToNumber(const Value& v, std::string_view field);
// Finds the member for `key`: an exact match first, else one equal without regard to case.
const Value* FindMember(const Object& o, std::string_view key);
bool KeyMatches(std::string_view member, std::string_view key);

template <class T>
Result<void> Decode(const Value& v, T& out, const DecodeOptions& opts, std::string_view field);

template <class T>
Result<void> DecodeFields(const Object& o, T& out, const DecodeOptions& opts) {
  std::optional<Error> first;
  auto fields = T::JsonFields();
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const Value* m = FindMember(o, f.key);
           if (m == nullptr) return;
           Value converted;
           if (f.flags & kAsString) {
             auto c = StringToNumber(*m, f.key);
             if (!c) {
               if (!first) first = c.error();
               return;
             }
             converted = std::move(*c);
             m = &converted;
           }
           auto r = Decode(*m, out.*(f.ptr), opts, f.key);
           if (!r && !first) first = r.error();
         }()),
         ...);
      },
      fields);
  if (opts.strict) {
    for (const auto& kv : o) {
      bool known = false;
      std::apply([&](const auto&... f) { ((known = known || KeyMatches(kv.key(), f.key)), ...); },
                 fields);
      if (!known && !first) {
        first = Error("json: unknown field \"" + std::string(kv.key()) + "\"");
      }
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

template <class T>
Result<void> Decode(const Value& v, T& out, const DecodeOptions& opts, std::string_view field) {
  using D = std::remove_cvref_t<T>;
  if constexpr (SelfDecoding<D>) {
    return JsonDecode(v, out);
  } else if constexpr (std::is_same_v<D, Value>) {
    out = v;
    return Ok();
  } else if constexpr (std::is_same_v<D, Raw>) {
    out.text = v.is_null() ? "" : Write(v);
    return Ok();
  } else if constexpr (detail::IsOptional<D>::value) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    typename D::value_type inner{};
    if (out) inner = *out;
    auto r = Decode(v, inner, opts, field);
    if (!r) return r;
    out = std::move(inner);
    return Ok();
  } else if constexpr (detail::IsSharedPtr<D>::value) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    auto inner = std::make_shared<typename D::element_type>();
    auto r = Decode(v, *inner, opts, field);
    if (!r) return r;
    out = std::move(inner);
    return Ok();
  } else {
    // null leaves every other kind of value as it was.
    if (v.is_null()) return Ok();
    if constexpr (std::is_same_v<D, Object>) {
      if (!v.is_object()) return Fail(TypeError(v, "object", field));
      out = v.get_object();
      return Ok();
    } else if constexpr (std::is_same_v<D, Array>) {
      if (!v.is_array()) return Fail(TypeError(v, "array", field));
      out = v.get_array();
      return Ok();
    } else if constexpr (std::is_same_v<D, bool>) {
      if (!v.is_bool()) return Fail(TypeError(v, "bool", field));
      out = v.get_bool();
      return Ok();
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      auto r = ToInt(v, field, std::numeric_limits<D>::min(), std::numeric_limits<D>::max());
      if (!r) return Fail(r.error());
      out = static_cast<D>(*r);
      return Ok();
    } else if constexpr (std::is_integral_v<D>) {
      auto r = ToUint(v, field, std::numeric_limits<D>::max());
      if (!r) return Fail(r.error());
      out = static_cast<D>(*r);
      return Ok();
    } else if constexpr (std::is_floating_point_v<D>) {
      auto r = ToDouble(v, field);
      if (!r) return Fail(r.error());
      out = static_cast<D>(*r);
      return Ok();
    } else if constexpr (std::is_same_v<D, std::string>) {
      if (!v.is_string()) return Fail(TypeError(v, "string", field));
      out.assign(v.get_string().data(), v.get_string().size());
      return Ok();
    } else if constexpr (std::is_same_v<D, Time>) {
      if (!v.is_string()) return Fail(TypeError(v, "time", field));
      auto t = ParseRFC3339(std::string_view(v.get_string()));
      if (!t) return Fail(t.error());
      out = *t;
      return Ok();
    } else if constexpr (detail::IsVector<D>::value) {
      if (!v.is_array()) return Fail(TypeError(v, "array", field));
      D result;
      result.reserve(v.get_array().size());
      std::optional<Error> first;
      for (const auto& e : v.get_array()) {
        typename D::value_type item{};
        auto r = Decode(e, item, opts, field);
        if (!r && !first) first = r.error();
        result.push_back(std::move(item));
      }
      out = std::move(result);
      if (first) return Fail(*first);
      return Ok();
    } else if constexpr (detail::IsMap<D>::value) {
      if (!v.is_object()) return Fail(TypeError(v, "object", field));
      std::optional<Error> first;
      // Like the usual decoder, members are merged into an existing map.
      for (const auto& kv : v.get_object()) {
        typename D::mapped_type item{};
        auto r = Decode(kv.value(), item, opts, field);
        if (!r && !first) first = r.error();
        out[std::string(kv.key())] = std::move(item);
      }
      if (first) return Fail(*first);
      return Ok();
    } else if constexpr (Described<D>) {
      if (!v.is_object()) return Fail(TypeError(v, "object", field));
      return DecodeFields(v.get_object(), out, opts);
    } else {
      static_assert(sizeof(D) == 0, "type has no JSON mapping");
    }
  }
}

}  // namespace detail

// Decodes a value into `out`, keeping what `out` holds for members the value lacks. On a type
// mismatch the remaining members are still decoded and the first error is returned.
template <class T>
Result<void> FromValue(const Value& v, T& out, const DecodeOptions& opts = {}) {
  return detail::Decode(v, out, opts, "");
}

// Parses one JSON document and decodes it into `out` (same rules as FromValue).
template <class T>
Result<void> Unmarshal(std::string_view text, T& out, const DecodeOptions& opts = {}) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  return FromValue(*v, out, opts);
}

template <class T>
Result<T> Unmarshal(std::string_view text, const DecodeOptions& opts = {}) {
  T out{};
  auto r = Unmarshal(text, out, opts);
  if (!r) return Fail(r.error());
  return out;
}

// ---- Small accessors for documents without a struct -----------------------------------------

// The member as text, or `def` when absent or not a string.
std::string GetString(const Value& v, std::string_view key, std::string_view def = "");
const Value* Get(const Value& v, std::string_view key);

}  // namespace vl::json
