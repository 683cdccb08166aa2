#include "dbclient/adapter/coltypes.h"

#include <array>
#include <initializer_list>
#include <map>

#include "base/format.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

namespace {

constexpr int64_t kMaxTypeArg = int64_t{1} << 30;

bool containsAny(std::string_view text, std::initializer_list<std::string_view> fragments) {
  for (std::string_view f : fragments) {
    if (text.find(f) != std::string_view::npos) return true;
  }
  return false;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

// Removes ClickHouse's Nullable(...) and LowCardinality(...) wrappers, nested in any order.
std::string unwrapColumnType(std::string text) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (std::string_view prefix : {"nullable(", "lowcardinality("}) {
      if (text.size() > prefix.size() && text.starts_with(prefix) && text.ends_with(')')) {
        text = std::string(TrimSpace(
            std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - 1)));
        changed = true;
      }
    }
  }
  return text;
}

using TypeRow = std::map<std::string, std::string, std::less<>>;

// The native type name of each canonical type, per target engine; read-only after start.
const std::map<std::string, TypeRow, std::less<>>& nativeTypesByEngine() {
  static const auto* table = [] {
    const std::array<const char*, 13> keys = {"bool",      "int",     "bigint", "float", "decimal",
                                              "text",      "varchar", "blob",   "date",  "time",
                                              "timestamp", "uuid",    "json"};
    auto row = [&](std::array<const char*, 13> names) {
      TypeRow r;
      for (size_t i = 0; i < keys.size(); i++) r[keys[i]] = names[i];
      return r;
    };
    auto* t = new std::map<std::string, TypeRow, std::less<>>();
    (*t)["postgres"] = row({"boolean", "integer", "bigint", "double precision", "numeric", "text",
                            "varchar", "bytea", "date", "time", "timestamptz", "uuid", "jsonb"});
    (*t)["mysql"] = row({"tinyint(1)", "int", "bigint", "double", "decimal", "longtext", "varchar",
                         "longblob", "date", "time", "datetime", "char(36)", "json"});
    (*t)["sqlite"] = row({"INTEGER", "INTEGER", "INTEGER", "REAL", "NUMERIC", "TEXT", "TEXT",
                          "BLOB", "TEXT", "TEXT", "TEXT", "TEXT", "TEXT"});
    (*t)["sqlserver"] =
        row({"bit", "int", "bigint", "float", "decimal", "nvarchar(max)", "nvarchar",
             "varbinary(max)", "date", "time", "datetime2", "uniqueidentifier", "nvarchar(max)"});
    (*t)["oracle"] =
        row({"NUMBER(1)", "NUMBER(10)", "NUMBER(19)", "BINARY_DOUBLE", "NUMBER", "CLOB", "VARCHAR2",
             "BLOB", "DATE", "TIMESTAMP", "TIMESTAMP", "VARCHAR2(36)", "CLOB"});
    (*t)["clickhouse"] =
        row({"Bool", "Int32", "Int64", "Float64", "Decimal(38, 9)", "String", "String", "String",
             "Date", "String", "DateTime64(3)", "UUID", "String"});
    return t;
  }();
  return *table;
}

std::string foldMariaDB(std::string_view engine) {
  return engine == "mariadb" ? std::string("mysql") : std::string(engine);
}

}  // namespace

int64_t atoiSafe(std::string_view text) {
  text = TrimSpace(text);
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > kMaxTypeArg) return kMaxTypeArg;
  }
  return v;
}

std::pair<int64_t, int64_t> parseTypeArgs(std::string_view typeText) {
  size_t open = typeText.find('(');
  if (open == std::string_view::npos) return {0, 0};
  size_t close = typeText.find(')', open + 1);
  if (close == std::string_view::npos) return {0, 0};
  std::string_view args = typeText.substr(open + 1, close - open - 1);
  size_t comma = args.find(',');
  if (comma == std::string_view::npos) return {atoiSafe(args), 0};
  return {atoiSafe(args.substr(0, comma)), atoiSafe(args.substr(comma + 1))};
}

NativeTypeInfo ParseNativeType(std::string_view engine, std::string_view nativeType) {
  std::string text = ToLower(TrimSpace(nativeType));
  if (text.empty()) return {};
  text = unwrapColumnType(std::move(text));
  auto [size, scale] = parseTypeArgs(text);
  std::string_view base = text;
  if (size_t p = base.find('('); p != std::string_view::npos) base = TrimSpace(base.substr(0, p));
  std::string_view first = base.substr(0, base.find(' '));

  auto of = [](CanonicalType t, int64_t sz = 0, int64_t sc = 0) {
    return NativeTypeInfo{std::move(t), sz, sc};
  };
  auto textual = [&] { return size >= 1 ? of("varchar", size) : of("text"); };

  if (engine == "oracle" && base == "date") return of("timestamp");
  if (engine == "oracle" && base == "number") {
    if (scale > 0) return of("decimal", size, scale);
    if (size >= 1 && size <= 9) return of("int");
    if (size >= 10) return of("bigint");
    return of("decimal", size, scale);
  }
  if (engine == "sqlserver" && base == "bit") return of("bool");
  // SQL Server's timestamp is a binary row version, not a point in time.
  if (engine == "sqlserver" && base == "timestamp") return of("blob");
  // Unsigned ClickHouse integers that do not fit the signed type of their width.
  if (engine == "clickhouse" && base == "uint32") return of("bigint");
  if (engine == "clickhouse" && base == "uint64") return of("decimal", 20, 0);
  if (base == "long raw") return of("blob");
  if (base == "long") return engine == "oracle" ? of("text") : of("bigint");
  if (isOneOf(first, {"longtext", "mediumtext", "tinytext"})) return of("text");
  if (isOneOf(first, {"longblob", "mediumblob", "tinyblob"})) return of("blob");
  if (first == "interval") return of("", size, scale);
  if (first.ends_with("range") ||
      isOneOf(first, {"point", "multipoint", "line", "lseg", "box", "path", "polygon",
                      "multipolygon", "circle", "linestring", "multilinestring", "geometry",
                      "geography", "geometrycollection"})) {
    return of("", size, scale);
  }
  if (containsAny(base, {"bool"})) return of("bool");
  if (containsAny(base, {"uuid", "uniqueidentifier"})) return of("uuid");
  if (containsAny(base, {"json", "jsonb"})) return of("json");
  // bigserial and serial8 are 64-bit sequences: reading them as "int" would lose values.
  if (containsAny(base, {"bigint", "int8", "int64", "bigserial", "serial8"})) return of("bigint");
  if (containsAny(base, {"smallint", "tinyint", "mediumint", "int2", "int4", "int16", "int32",
                         "integer", "serial", "int"})) {
    return of("int");
  }
  if (containsAny(base, {"decimal", "numeric", "money", "number"})) {
    return of("decimal", size, scale);
  }
  if (containsAny(base, {"double", "float", "real", "binary_double", "binary_float"})) {
    return of("float");
  }
  if (containsAny(base, {"timestamp", "datetime", "datetimeoffset"})) return of("timestamp");
  if (containsAny(base, {"date"})) return of("date");
  if (containsAny(base, {"time"})) return of("time");
  if (containsAny(base, {"blob", "bytea", "binary", "varbinary", "raw", "image"})) {
    return of("blob");
  }
  if (containsAny(base, {"varchar", "varchar2", "nvarchar", "nvarchar2", "character varying"})) {
    return textual();
  }
  if (containsAny(base, {"char", "nchar", "bpchar"})) return textual();
  if (containsAny(base, {"text", "string", "clob", "ntext", "fixedstring", "enum", "set"})) {
    return of("text");
  }
  return of("", size, scale);
}

Result<std::string> RenderColumnType(std::string_view target, const ColumnSpec& column) {
  const std::string to = foldMariaDB(target);
  const std::string from = foldMariaDB(column.SourceEngine);
  if (!from.empty() && from == to && !TrimSpace(column.NativeType).empty()) {
    return column.NativeType;
  }
  const auto& engines = nativeTypesByEngine();
  auto row = engines.find(to);
  if (row == engines.end()) return Fail(Errorf("no type mapping for target engine %q", to));
  if (column.Type.empty()) {
    return Fail(Errorf(
        "column %q has type %q, which does not map onto any %s type; copy it as text explicitly "
        "or exclude the column",
        column.Name, column.NativeType, to));
  }
  auto name = row->second.find(column.Type);
  if (name == row->second.end()) {
    return Fail(Errorf("column %q: %s has no equivalent of %s", column.Name, to, column.Type));
  }
  const std::string& t = name->second;
  const bool hasArgs = t.find('(') != std::string::npos;
  if (column.Type == "decimal") {
    if (column.Size > 0 && !hasArgs) {
      if (column.Scale > 0) return Sprintf("%s(%d, %d)", t, column.Size, column.Scale);
      return Sprintf("%s(%d)", t, column.Size);
    }
    if (column.Size == 0) {
      if (to == "mysql") return std::string("decimal(65, 30)");
      if (to == "sqlserver") return std::string("decimal(38, 10)");
    }
    return t;
  }
  if (column.Type == "varchar" && column.Size > 0 && !hasArgs) {
    return Sprintf("%s(%d)", t, column.Size);
  }
  return t;
}

}  // namespace vl::dbclient::adapter
