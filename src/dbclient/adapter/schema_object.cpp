/*
 * Names, orders and replays schema objects when they are copied between databases.
 * SortSchemaObjects puts a list into creation order, using the rank from SchemaObjectOrder and
 * then the dependencies within one kind. SchemaObjectsOf and CreateSchemaObjectOf reach an adapter
 * through optional interfaces found by dynamic_cast, and IsAlreadyExists classifies the errors
 * that engines report.
 */
#include "dbclient/adapter/schema_object.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "dbclient/adapter/sql_quote.h"

namespace vl::dbclient::adapter {

std::string SchemaObject::Key() const {
  // Lower-cased, so names that differ just in case share a key: trigger Audit on Orders gives
  // "trigger|audit|orders". The schema is left out, which lets objects from two schemas be
  // matched.
  std::string k = Kind + "|" + ToLower(Name);
  if (Kind == kind::kTrigger && !Table.empty()) k += "|" + ToLower(Table);
  return k;
}

std::string SchemaObject::QualifiedName() const {
  return Schema.empty() ? Name : Schema + "." + Name;
}

std::string SchemaObject::Label() const {
  std::string l = Kind + " " + QualifiedName();
  if (Kind == kind::kTrigger && !Table.empty()) l += " on " + Table;
  return l;
}

std::pair<int, bool> SchemaObjectOrder(std::string_view k) {
  static const std::map<std::string_view, int> ranks = {
      {kind::kType, 0},     {kind::kSequence, 1},
      {kind::kView, 2},     {kind::kMaterializedView, 3},
      {kind::kFunction, 4}, {kind::kProcedure, 5},
      {kind::kTrigger, 6},
  };
  auto it = ranks.find(k);
  // The -1 also serves as a sort rank, so unknown kinds end up ahead of types.
  if (it == ranks.end()) return {-1, false};
  return {it->second, true};
}

bool IsSchemaObjectKind(std::string_view k) { return SchemaObjectOrder(k).second; }

bool CreatedBeforeTables(std::string_view k) { return k == kind::kType || k == kind::kSequence; }

void SortSchemaObjects(std::vector<SchemaObject>& objs) {
  std::stable_sort(objs.begin(), objs.end(), [](const SchemaObject& a, const SchemaObject& b) {
    return SchemaObjectOrder(a.Kind).first < SchemaObjectOrder(b.Kind).first;
  });
  // Each pass moves one object behind a dependency that stood after it; a dependency cycle
  // cannot be ordered, so the passes are bounded by the number of objects.
  for (size_t pass = 0; pass < objs.size(); ++pass) {
    // Rebuilt on every pass because a move shifts the indexes. Each object is entered under its
    // qualified and its bare name, as a dependency may be written either way.
    std::map<std::string, size_t> pos;
    for (size_t i = 0; i < objs.size(); ++i) {
      pos[ToLower(objs[i].QualifiedName())] = i;
      pos[ToLower(objs[i].Name)] = i;
    }
    bool moved = false;
    for (size_t i = 0; i < objs.size() && !moved; ++i) {
      for (const std::string& dep : objs[i].DependsOn) {
        auto it = pos.find(ToLower(dep));
        // A dependency outside the list cannot be ordered against and is skipped.
        if (it == pos.end()) continue;
        size_t j = it->second;
        // Skips a dependency that already stands earlier, an object that names itself, and other
        // kinds, whose order the rank has settled.
        if (j <= i || objs[j].Kind != objs[i].Kind) continue;
        // Moves object i to just behind j and shifts those between one place forward: if A depends
        // on C, then A, B, C becomes B, C, A.
        std::rotate(objs.begin() + i, objs.begin() + i + 1, objs.begin() + j + 1);
        moved = true;
        break;
      }
    }
    // A pass without a move means no object stands before a same-kind dependency found in the map.
    if (!moved) return;
  }
}

const Error& ErrAlreadyExists() {
  static const Error err = Error::Sentinel("already exists");
  return err;
}

bool IsAlreadyExists(const Error* err) {
  if (err == nullptr) return false;
  if (err->Is(ErrAlreadyExists())) return true;
  std::string text = ToLower(err->message());
  // The patterns must be in lower case, because they are searched for in the lower-cased message.
  for (std::string_view s :
       {"already exists", "already an object named", "duplicate table", "duplicate key name",
        "duplicate foreign key constraint name", "ora-00955", "ora-02264"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

Result<std::vector<SchemaObject>> SchemaObjectsOf(const QueryContext& ctx, Adapter& a,
                                                  std::string_view schema) {
  // An adapter supports this by also deriving from SchemaObjectReader; others get ErrNotSupported.
  if (auto* r = dynamic_cast<SchemaObjectReader*>(&a)) return r->SchemaObjects(ctx, schema);
  return Fail(ErrNotSupported());
}

Result<void> CreateSchemaObjectOf(const QueryContext& ctx, Adapter& a, const SchemaObject& obj,
                                  std::string_view source_schema, std::string_view target_schema,
                                  bool replace) {
  auto* w = dynamic_cast<SchemaObjectWriter*>(&a);
  if (w == nullptr) return Fail(ErrNotSupported());
  // Both names are normalised before comparing, so two spellings of one engine count as equal. The
  // DDL is in the source engine's own dialect, so a different engine is refused before anything is
  // run.
  if (normaliseEngine(obj.Engine) != normaliseEngine(a.Name())) {
    return Fail("its definition was read from " + obj.Engine + " and cannot be replayed on " +
                a.Name());
  }
  return w->CreateSchemaObject(ctx, obj, source_schema, target_schema, replace);
}

}  // namespace vl::dbclient::adapter
