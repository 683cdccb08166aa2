#include "dbclient/adapter/adapter_json.h"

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

}  // namespace vl::dbclient::adapter
