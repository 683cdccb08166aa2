/*
 * Helpers around the Adapter interface: row values to JSON and back, look-ups of abilities an
 * adapter may or may not have, and the splitting and quoting of names. A row value is handled here
 * as a variant, visited by type. Each ability is an interface of its own; the look-up casts the
 * adapter to it and either forwards the call or answers that the ability is not there. The quoting
 * functions share one routine and differ in their delimiters.
 */
#include "dbclient/adapter/adapter_seam.h"

#include <cmath>

#include "base/format.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

const Error& ErrNotSupported() {
  // Created on first use, which the language makes thread-safe for a local static, and never
  // deleted, so the reference stays valid even while other statics are being destroyed at exit.
  static const Error* e = new Error(Error::Sentinel("not supported by this driver"));
  return *e;
}

// ---- Row values ---------------------------------------------------------------------------------

namespace {

// A failed parse and a literal null look the same to the caller.
json::Value ParsedOrNull(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return json::Value(nullptr);
  return std::move(*v);
}

std::string HexBytes(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + data.size() * 2);
  // Unsigned, so that the high half of a byte such as 0xDE gives index 13 and not a negative one.
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

// std::visit needs a call that fits each alternative of the variant, so an alternative added
// without a matching overload stops the build instead of being dropped at run time.
json::Value JsonEncodeValue(const Value& v) {
  struct Visitor {
    json::Value operator()(std::monostate) const { return json::Value(nullptr); }
    json::Value operator()(bool b) const { return json::Value(b); }
    json::Value operator()(int64_t i) const { return json::Value(i); }
    json::Value operator()(uint64_t u) const { return json::Value(u); }
    // JSON has no NaN or infinities; they travel as the text the grid shows for them.
    json::Value operator()(double d) const {
      if (std::isnan(d)) return json::Value("NaN");
      if (std::isinf(d)) return json::Value(d > 0 ? "+Inf" : "-Inf");
      return json::Value(d);
    }
    json::Value operator()(const std::string& s) const { return json::Value(std::string_view(s)); }
    json::Value operator()(const Bytes& b) const {
      if (ValidUTF8(b.data)) return json::Value(std::string_view(b.data));
      return json::Value(std::string_view(HexBytes(b.data)));
    }
    json::Value operator()(const RawJSON& r) const { return ParsedOrNull(r.text); }
    json::Value operator()(const JSONNumber& n) const {
      json::Value parsed = ParsedOrNull(n.text);
      // Text such as "true" parses but is no number; it stays a string, as does text that does not
      // parse at all.
      if (!parsed.is_number()) return json::Value(std::string_view(n.text));
      return parsed;
    }
  };
  return std::visit(Visitor{}, v);
}

Value JsonDecodeValue(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return std::monostate{};
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      return v.get_uint64();
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string:
      return std::string(v.get_string());
    // Arrays and objects land here and are written back to JSON text as a whole, so [1,{"a":2}]
    // becomes one RawJSON value, not a nested list.
    default:
      return RawJSON{json::Write(v, json::WriteOptions{"", false})};
  }
}

// ---- Ability look-ups ---------------------------------------------------------------------------

Result<std::vector<Column>> ColumnsOf(const Context& ctx, Adapter& a, std::string_view table) {
  // The pointer form of the cast gives null when the adapter lacks the interface; the reference
  // form would throw instead. The look-ups below work the same way.
  auto* l = dynamic_cast<ColumnLister*>(&a);
  if (l == nullptr) return Fail(ErrNotSupported());
  return l->Columns(ctx, table);
}

Result<std::vector<Index>> IndexesOf(const Context& ctx, Adapter& a, std::string_view table) {
  auto* l = dynamic_cast<IndexLister*>(&a);
  if (l == nullptr) return Fail(ErrNotSupported());
  return l->Indexes(ctx, table);
}

Result<std::vector<ForeignKey>> ForeignKeysOf(const Context& ctx, Adapter& a,
                                              std::string_view table) {
  auto* l = dynamic_cast<ForeignKeyLister*>(&a);
  if (l == nullptr) return Fail(ErrNotSupported());
  return l->ForeignKeys(ctx, table);
}

Result<std::string> DDLOf(const Context& ctx, Adapter& a, std::string_view table) {
  auto* p = dynamic_cast<DDLProvider*>(&a);
  if (p == nullptr) return Fail(ErrNotSupported());
  return p->DDL(ctx, table);
}

Result<std::string> CurrentSchemaOf(const Context& ctx, Adapter& a) {
  auto* p = dynamic_cast<CurrentSchemaProvider*>(&a);
  if (p == nullptr) return Fail(ErrNotSupported());
  return p->CurrentSchema(ctx);
}

std::string CurrentDatabaseOf(Adapter& a) {
  auto* s = dynamic_cast<DatabaseSwitcher*>(&a);
  // Answers with an empty string instead of an error, so callers cannot tell an adapter without
  // this ability from one that reports an empty name.
  if (s == nullptr) return "";
  return s->CurrentDatabase();
}

// ---- Names
// ---------------------------------------------------------------------------------------

QualifiedName splitQualifiedName(std::string_view name) {
  // A name holding any quote character or bracket is not split, because a dot could then lie
  // inside a quoted part.
  if (name.find_first_of("\"`[]") == std::string_view::npos) {
    size_t dot = name.find('.');
    // Splits only at a single dot with text on both sides: "s.t" gives schema s and name t, while
    // ".t", "t." and "a.b.c" fall through and are returned whole with an empty schema.
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size() &&
        name.find('.', dot + 1) == std::string_view::npos) {
      return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
    }
  }
  return {"", std::string(name)};
}

Error noSuchObject(std::string_view name) { return Errorf("no such table or view: %q", name); }

namespace {

// Wraps the name and doubles each closing delimiter inside it, so the quoted name cannot end
// early: with brackets, a]b becomes [a]]b]. An opening bracket needs no doubling and is copied as
// it is.
std::string QuoteWith(std::string_view ident, char open, char close) {
  std::string out;
  out.reserve(ident.size() + 2);
  out.push_back(open);
  for (char c : ident) {
    // NUL and line breaks are dropped, not escaped, so the result stays on one line.
    if (c == '\0' || c == '\r' || c == '\n') continue;
    if (c == close) out.push_back(c);
    out.push_back(c);
  }
  out.push_back(close);
  return out;
}

}  // namespace

std::string quoteIdentANSI(std::string_view ident) { return QuoteWith(ident, '"', '"'); }
std::string quoteIdentMySQL(std::string_view ident) { return QuoteWith(ident, '`', '`'); }
std::string quoteIdentMSSQL(std::string_view ident) { return QuoteWith(ident, '[', ']'); }

}  // namespace vl::dbclient::adapter
