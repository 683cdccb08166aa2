#include "dbclient/adapter/adapter_json.h"

#include "base/strings.h"

namespace vl::dbclient::adapter {

namespace {

json::Array Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

json::Value JsonEncode(const IdentitySpec& v) {
  json::Object o;
  if (v.Always) o["always"] = true;
  if (v.Start != 0) o["start"] = v.Start;
  if (v.Increment != 0) o["increment"] = v.Increment;
  return o;
}

json::Value JsonEncode(const Column& v) {
  json::Object o;
  o["name"] = v.Name;
  o["type"] = v.Type;
  o["nullable"] = v.Nullable;
  o["primaryKey"] = v.PrimaryKey;
  if (!v.Default.empty()) o["default"] = v.Default;
  if (!v.Comment.empty()) o["comment"] = v.Comment;
  if (v.Frequency != 0) o["frequency"] = v.Frequency;
  if (v.Identity) o["identity"] = JsonEncode(*v.Identity);
  return o;
}

json::Value JsonEncode(const Index& v) {
  json::Object o;
  o["name"] = v.Name;
  o["columns"] = Strings(v.Columns);
  o["unique"] = v.Unique;
  o["primary"] = v.Primary;
  if (!v.Definition.empty()) o["definition"] = v.Definition;
  if (!v.Expressions.empty()) o["expressions"] = Strings(v.Expressions);
  if (!v.Where.empty()) o["where"] = v.Where;
  if (!v.Include.empty()) o["include"] = Strings(v.Include);
  if (!v.Method.empty()) o["method"] = v.Method;
  return o;
}

json::Value JsonEncode(const ForeignKey& v) {
  json::Object o;
  o["name"] = v.Name;
  o["columns"] = Strings(v.Columns);
  o["refSchema"] = v.RefSchema;
  o["refTable"] = v.RefTable;
  o["refColumns"] = Strings(v.RefColumns);
  o["onDelete"] = v.OnDelete;
  o["onUpdate"] = v.OnUpdate;
  return o;
}

json::Value JsonEncode(const Object& v) {
  json::Object o;
  o["name"] = v.Name;
  o["kind"] = v.Kind;
  o["rows"] = v.Rows;
  if (!v.PartitionOf.empty()) o["partitionOf"] = v.PartitionOf;
  return o;
}

json::Value JsonEncode(const SchemaObject& v) {
  json::Object o;
  o["kind"] = v.Kind;
  if (!v.Schema.empty()) o["schema"] = v.Schema;
  o["name"] = v.Name;
  if (!v.Table.empty()) o["table"] = v.Table;
  o["ddl"] = v.DDL;
  o["engine"] = v.Engine;
  if (!v.DependsOn.empty()) o["dependsOn"] = Strings(v.DependsOn);
  return o;
}

json::Value JsonEncode(const CatalogField& v) {
  json::Object o;
  o["name"] = v.Name;
  o["label"] = v.Label;
  o["type"] = v.Type;
  if (!v.Placeholder.empty()) o["placeholder"] = v.Placeholder;
  if (v.Required) o["required"] = true;
  return o;
}

json::Value JsonEncode(const CatalogEntry& v) {
  json::Object o;
  o["name"] = v.Name;
  o["label"] = v.Label;
  o["schemes"] = Strings(v.Schemes);
  o["example"] = v.Example;
  if (!v.Hint.empty()) o["hint"] = v.Hint;
  json::Array fields;
  for (const CatalogField& f : v.Fields) fields.push_back(JsonEncode(f));
  o["fields"] = std::move(fields);
  return o;
}

Value ValueFromJSON(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Value();
    case boost::json::kind::bool_:
      return Value(v.get_bool());
    case boost::json::kind::int64:
      return Value(v.get_int64());
    case boost::json::kind::uint64:
      return Value(v.get_uint64());
    case boost::json::kind::double_:
      return Value(v.get_double());
    case boost::json::kind::string:
      return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      ValueList list;
      for (const json::Value& e : v.get_array()) list.push_back(ValueFromJSON(e));
      return Value(std::move(list));
    }
    case boost::json::kind::object: {
      ValueMap map;
      for (const auto& kv : v.get_object()) map[std::string(kv.key())] = ValueFromJSON(kv.value());
      return Value(std::move(map));
    }
  }
  return Value();
}

namespace {

std::string_view KindName(const json::Value& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_bool()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error TypeError(const json::Value& v, std::string_view field, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(KindName(v)) + " into field " +
               std::string(field) + " of type " + std::string(want));
}

// The member for `key`: an exact match first, else one equal without regard to case.
const json::Value* Member(const json::Object& o, std::string_view key) {
  if (const json::Value* exact = o.if_contains(key)) return exact;
  for (const auto& kv : o) {
    if (EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

Result<void> DecodeText(const json::Object& o, std::string_view field, std::string& out) {
  const json::Value* m = Member(o, field);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_string()) return Fail(TypeError(*m, field, "string"));
  out = std::string(m->get_string());
  return Ok();
}

Result<void> DecodeMap(const json::Object& o, std::string_view field, ValueMap& out) {
  const json::Value* m = Member(o, field);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_object()) return Fail(TypeError(*m, field, "object"));
  out = ValueFromJSON(*m).as_map();
  return Ok();
}

}  // namespace

Result<void> JsonDecode(const json::Value& v, RowEdit& out) {
  if (!v.is_object()) return Fail(TypeError(v, "edit", "object"));
  const json::Object& o = v.get_object();
  if (auto r = DecodeText(o, "op", out.Op); !r) return r;
  if (auto r = DecodeText(o, "table", out.Table); !r) return r;
  if (auto r = DecodeMap(o, "key", out.Key); !r) return r;
  return DecodeMap(o, "values", out.Values);
}

}  // namespace vl::dbclient::adapter
