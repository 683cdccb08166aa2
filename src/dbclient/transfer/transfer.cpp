/*
 * Checks the transfer options and carries out the steps that copies and imports share. Options go
 * through Normalise first, since later steps compare the policy text directly and would treat an
 * unset one like "append". From there selectObjects yields the names, newExistingSet collects what
 * the target holds, prepareTarget readies the target for one object, and addForeignKeys belongs at
 * the end, when the tables exist. An error that stops a step is returned in a Result, while a
 * lesser one becomes a warning in the TransferResult. Progress is kept apart, in a tracker that
 * guards its counters with a lock.
 */
#include "dbclient/transfer/transfer.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/sql_quote.h"
#include "dbclient/adapter/transfer_ddl.h"
#include "dbclient/adapter/transfer_ddl_exec.h"

namespace vl::dbclient::transfer {
namespace {

// A letter or underscore, then letters, digits, underscores, dollar and number signs.
bool validSchemaName(std::string_view s) {
  // This must come first, because s[0] is read below.
  if (s.empty()) return false;
  // Plain ASCII ranges, so the locale plays no part and accented letters are refused.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(s[0]) && s[0] != '_') return false;
  for (char c : s.substr(1)) {
    // "_tmp$1" passes, while "1abc" and "a.b" do not. Refusing dots matters to TargetName, which
    // joins schema and name with one.
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '$' && c != '#') return false;
  }
  return true;
}

// Trimmed, blanks and repeats dropped, first occurrence kept.
std::vector<std::string> cleanList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : in) {
    std::string t(TrimSpace(e));
    // The comparison is made after trimming and respects letter case: {" a", "a", "A", ""} becomes
    // {"a", "A"}.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Blanks and exact repeats dropped, first occurrence kept; the names themselves stay exactly as
// sent, since they are the source's own (" .hidden. " is a table of its own), and one holding a
// NUL, which no engine can name, is refused.
Result<std::vector<std::string>> cleanObjectList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : in) {
    // Trimming serves only the blank test. The set holds the untrimmed text, so "a" and " a" both
    // stay.
    if (TrimSpace(e).empty() || !seen.insert(e).second) continue;
    // One refused name fails the whole list and is not dropped quietly.
    if (auto ok = adapter::checkIdentText(e); !ok) return Fail(ok.error());
    out.push_back(e);
  }
  return out;
}

// An empty kind passes as if it were a table. Foreign tables are not accepted here, because
// selectObjects collects them separately.
bool transferable(std::string_view kind) {
  return kind.empty() || kind == adapter::kind::kTable || kind == adapter::kind::kOther ||
         kind == adapter::kind::kCollection || kind == adapter::kind::kMeasurement;
}

}  // namespace

bool FormatValid(std::string_view f) { return f == "sql" || f == "jsonl" || f == "csv"; }
std::string FormatExtension(std::string_view f) { return f == "jsonl" ? ".jsonl" : ".sql"; }
bool PolicyValid(std::string_view p) {
  return p == "skip" || p == "drop" || p == "truncate" || p == "append";
}

const Error& ErrNothingSelected() {
  // Built once on first use, so callers receive a reference to the same error each time.
  static const Error e =
      Error::Sentinel("select structure, data, or both - there is nothing to transfer otherwise");
  return e;
}
const Error& ErrOnlyForeignTables() {
  static const Error e = Error::Sentinel(
      "nothing to transfer but foreign tables, whose rows are on another server: select one by "
      "name to transfer it as a plain table of its current rows");
  return e;
}

Result<void> Source::StreamCells(const Context& ctx, std::string_view name, int batchSize,
                                 const adapter::CellBatchFunc& fn) {
  // One buffer serves all batches and is laid out anew for each, so fn must copy whatever it wants
  // to keep after it returns.
  adapter::CellBatch out;
  return StreamRows(ctx, name, batchSize, [&](const RowBatch& b) -> Result<void> {
    adapter::LayOutCells(b, out);
    return fn(out);
  });
}

Result<Options> Options::Normalise() const {
  // Works on a copy, so the caller's options stay as they were, even on failure.
  Options o = *this;
  if (!o.Structure && !o.Data) return Fail(ErrNothingSelected());
  // Defaults are filled before the checks, because FormatValid and PolicyValid both refuse an
  // empty string.
  if (o.Format.empty()) o.Format = "sql";
  if (!FormatValid(o.Format)) {
    return Fail(Sprintf("unknown format %q (want %q, %q or %q)", o.Format, "sql", "jsonl", "csv"));
  }
  if (o.OnExisting.empty()) o.OnExisting = "skip";
  if (!PolicyValid(o.OnExisting)) {
    return Fail(Sprintf("unknown policy for existing objects: %q", o.OnExisting));
  }
  // Zero and negative sizes both become 500.
  if (o.BatchSize <= 0) o.BatchSize = 500;
  o.TargetSchema = std::string(TrimSpace(o.TargetSchema));
  if (!o.TargetSchema.empty() && !validSchemaName(o.TargetSchema)) {
    return Fail(Sprintf("invalid target schema %q", o.TargetSchema));
  }
  // Repeats must go before the count further down: {"a", "a "} is one schema and may be combined
  // with a target schema.
  o.SourceSchemas = cleanList(o.SourceSchemas);
  for (const auto& s : o.SourceSchemas) {
    if (!validSchemaName(s)) return Fail(Sprintf("invalid source schema %q", s));
  }
  // TargetName drops the source schema, so "a.t" and "b.t" would both end up as the same target
  // table.
  if (!o.TargetSchema.empty() && o.SourceSchemas.size() > 1) {
    return Fail(Sprintf(
        "a single target schema cannot hold %d source schemas without merging objects of the same "
        "name; copy one source schema at a time, or clear the target schema to keep their own "
        "names",
        o.SourceSchemas.size()));
  }
  if (!o.Objects.empty()) {
    auto objects = cleanObjectList(o.Objects);
    if (!objects) return Fail(objects.error());
    o.Objects = std::move(*objects);
    // An empty list means every object, so a list such as {" "} that cleans down to nothing has to
    // fail. Otherwise it would widen the transfer to the whole source.
    if (o.Objects.empty()) return Fail("every named object was blank");
  }
  return o;
}

std::string Options::TargetName(std::string_view name) const {
  if (TargetSchema.empty()) return std::string(name);
  // With target schema "dst", both "public.orders" and "orders" become "dst.orders". A name that
  // splitQualified leaves whole is appended whole, so "a.b.c" becomes "dst.a.b.c".
  return TargetSchema + "." + splitQualified(name).second;
}

void TransferResult::warn(std::string message) {
  // With the limit at 500, warnings 1 to 499 are stored as they are. The 500th is replaced by a
  // summary line, and each later one only raises the number in that line, so the list never grows
  // past 500. The last branch overwrites the final line, which relies on warnings being added
  // through this method alone.
  size_t n = Warnings.size();
  if (n + 1 < kMaxWarnings) {
    Warnings.push_back(std::move(message));
  } else if (n + 1 == kMaxWarnings) {
    suppressed = 1;
    Warnings.emplace_back("1 further warning suppressed");
  } else {
    ++suppressed;
    Warnings.back() = Sprintf("%d further warnings suppressed", suppressed);
  }
}

bool TransferResult::Failed() const {
  // One object with an error is enough. Skipped objects and warnings do not count as failure.
  return std::any_of(Objects.begin(), Objects.end(),
                     [](const ObjectResult& o) { return !o.Error.empty(); });
}

json::Value JsonEncode(const TransferResult& r) {
  // Elapsed and suppressed are not written out.
  json::Object o;
  if (r.Objects.empty()) {
    o["objects"] = json::Value();
  } else {
    json::Array a;
    for (const auto& x : r.Objects) a.push_back(json::ToValue(x));
    o["objects"] = std::move(a);
  }
  o["rows"] = r.Rows;
  if (!r.Warnings.empty()) {
    json::Array w;
    for (const auto& x : r.Warnings) w.push_back(json::String(x));
    o["warnings"] = std::move(w);
  }
  o["bytes"] = r.Bytes;
  return o;
}

progressTracker::progressTracker(Reporter* reporter, int total) : reporter_(reporter) {
  p_.ObjectsTotal = total;
}

void progressTracker::publish(const std::function<void(Progress&)>& change) {
  Progress copy;
  {
    // The change and the copy happen under one lock, so a report never mixes two states. The lock
    // is released before Report runs, which lets a reporter call snapshot without deadlocking on
    // this non-recursive mutex. In return, reports from two threads may arrive out of order.
    std::lock_guard lock(mu_);
    change(p_);
    copy = p_;
  }
  if (reporter_ != nullptr) reporter_->Report(copy);
}

void progressTracker::setPhase(std::string phase, std::string object) {
  // Moving the strings out inside the callback works because publish calls it exactly once.
  publish([&](Progress& p) {
    p.Phase = std::move(phase);
    p.Object = std::move(object);
  });
}
void progressTracker::addRows(int64_t n) {
  publish([&](Progress& p) { p.Rows += n; });
}
void progressTracker::setBytes(int64_t n) {
  // Sets the total so far, unlike addRows, which adds to it.
  publish([&](Progress& p) { p.Bytes = n; });
}
void progressTracker::finishObject() {
  publish([](Progress& p) { ++p.ObjectsDone; });
}
void progressTracker::setTotal(int n) {
  std::lock_guard lock(mu_);
  p_.ObjectsTotal = n;
}
Progress progressTracker::snapshot() const {
  std::lock_guard lock(mu_);
  return p_;
}

std::string normaliseEngine(std::string_view name) {
  // Both names then compare equal as engines. Other names pass unchanged, and the match respects
  // letter case.
  if (name == "mariadb") return "mysql";
  if (name == "sqlite3") return "sqlite";
  return std::string(name);
}

std::pair<std::string, std::string> splitQualified(std::string_view name) {
  // Inside quotes or brackets a dot may be part of the name, so such names are not split.
  if (name.find_first_of("\"`[]") == std::string_view::npos) {
    size_t dot = name.find('.');
    // "public.orders" gives ("public", "orders"). ".x", "x." and "a.b.c" fail one of these tests
    // and come back whole with an empty schema.
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size() &&
        name.find('.', dot + 1) == std::string_view::npos) {
      return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
    }
  }
  return {"", std::string(name)};
}

Result<void> checkWritable(const Target& t) {
  if (t.ReadOnly()) return Fail("the target connection is read-only; enable writes on it first");
  return Ok();
}

Result<std::vector<adapter::Object>> sourceObjects(const Context& ctx, Source& src,
                                                   const std::vector<std::string>& schemas) {
  if (schemas.empty()) return src.Objects(ctx);
  // The extension is needed only once schemas are named, so a source without it still works with
  // an empty list.
  auto* ss = dynamic_cast<SchemaSource*>(&src);
  if (ss == nullptr) return Fail("this connection has no schemas to choose between");
  std::vector<adapter::Object> all;
  for (const auto& s : schemas) {
    auto objs = ss->ObjectsIn(ctx, s);
    // One schema that cannot be listed fails the whole call, so a partial list is never taken for
    // a full one. The original error stays attached as the cause.
    if (!objs)
      return Fail(Error::WithCause(Sprintf("schema %s: %v", s, objs.error()), objs.error()));
    all.insert(all.end(), objs->begin(), objs->end());
  }
  return all;
}

Result<Selection> selectObjects(const Context& ctx, Source& src,
                                const std::vector<std::string>& names,
                                const std::vector<std::string>& schemas) {
  // Names given by the user are taken as they are, in their order, with no look at the source.
  // This is how a foreign table can be chosen on purpose.
  if (!names.empty()) return Selection{names, {}};
  auto objs = sourceObjects(ctx, src, schemas);
  if (!objs) {
    return Fail(Error::WithCause("cannot list objects: " + objs.error().message(), objs.error()));
  }
  // All names are gathered before the main loop, since a partition may be listed ahead of its
  // parent.
  std::set<std::string> listed;
  for (const auto& o : *objs) listed.insert(o.Name);
  Selection sel;
  for (const auto& o : *objs) {
    // The rows of a partition are read through its parent, so taking both would transfer them
    // twice. A partition whose parent is not listed stays in.
    if (!o.PartitionOf.empty() && listed.contains(o.PartitionOf)) continue;
    if (transferable(o.Kind)) {
      sel.Tables.push_back(o.Name);
    } else if (o.Kind == adapter::kind::kForeignTable) {
      sel.Foreign.push_back(o.Name);
    }
  }
  // Foreign tables are reported beside at least one ordinary table. When they are all there is,
  // the call fails with the fixed error below.
  if (!sel.Tables.empty()) {
    std::sort(sel.Tables.begin(), sel.Tables.end());
    std::sort(sel.Foreign.begin(), sel.Foreign.end());
    return sel;
  }
  if (!sel.Foreign.empty()) return Fail(ErrOnlyForeignTables());
  return Fail("this database has no tables or collections to transfer");
}

std::string foreignTablesLeftOut(const std::vector<std::string>& names) {
  // The min keeps the end iterator inside a shorter list. Twelve names give the first ten and then
  // " and 2 more".
  std::vector<std::string> first(names.begin(), names.begin() + std::min<size_t>(10, names.size()));
  std::string out =
      "left out, as foreign tables whose rows are on another server: " + Join(first, ", ");
  if (names.size() > 10) out += Sprintf(" and %d more", names.size() - 10);
  return out + ". Select one by name to transfer it as a plain table of its current rows.";
}

std::vector<std::string> requiredTargetSchemas(const std::vector<std::string>& names,
                                               const Options& o) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // The schema is taken from the target name. Without a target schema, {"a.t", "b.t", "a.u"}
    // gives {"a", "b"}. With "dst" set, the same list gives just {"dst"}.
    auto schema = splitQualified(o.TargetName(n)).first;
    if (!schema.empty() && std::find(out.begin(), out.end(), schema) == out.end()) {
      out.push_back(schema);
    }
  }
  return out;
}

bool existingSet::has(std::string_view name) const {
  // "public.orders" is also found when the set holds only "orders".
  return hasExact(name) || hasExact(splitQualified(name).second);
}

bool existingSet::holds(std::string_view name, const Options& o) const {
  // With a target schema chosen the full name must match, because a bare "orders" in the set may
  // come from another schema.
  return o.TargetSchema.empty() ? has(name) : hasExact(name);
}

std::string targetCurrentSchema(const Context& ctx, Target& t) {
  auto* sa = dynamic_cast<schemaAwareTarget*>(&t);
  if (sa == nullptr) return "";
  auto s = sa->CurrentSchema(ctx);
  // A failed query gives the same empty string as a target without the extension. newExistingSet
  // then leaves bare names unqualified.
  return s ? std::string(TrimSpace(*s)) : "";
}

Result<existingSet> newExistingSet(const Context& ctx, Target& t) {
  auto objs = t.Objects(ctx);
  if (!objs) {
    return Fail(Error::WithCause("cannot list the objects of the target: " + objs.error().message(),
                                 objs.error()));
  }
  std::string current = targetCurrentSchema(ctx, t);
  existingSet set;
  for (const auto& o : *objs) {
    set.add(o.Name);
    // Each object is stored under both forms where possible, so that has and hasExact can find it.
    // "public.orders" also adds "orders", and a bare "orders" with current schema "public" also
    // adds "public.orders".
    auto [schema, bare] = splitQualified(o.Name);
    if (!schema.empty()) {
      set.add(bare);
    } else if (!current.empty()) {
      set.add(current + "." + o.Name);
    }
  }
  return set;
}

ObjectSpec specForCreate(const ObjectSpec& spec, const Options& o) {
  ObjectSpec out = spec;
  // Clears only the copy. The caller's spec keeps its keys and can still be passed to
  // addForeignKeys later.
  if (!o.ForeignKeys) out.ForeignKeys.clear();
  return out;
}

Result<Prepared> prepareTarget(const Context& ctx, Target& t, const existingSet& existing,
                               TransferResult& result, const ObjectSpec& spec, const Options& o) {
  // This name is used for the lookup as well as for dropping and truncating, so the spec must
  // already carry the name the object has on the target.
  const std::string& name = spec.Name;
  Prepared p;
  bool exists = existing.holds(name, o);
  if (exists) {
    if (o.OnExisting == "skip") return Prepared{true, "already exists on the target", false};
    if (o.OnExisting == "drop") {
      // Checked before the drop, so a table that could not be rebuilt is left in place.
      if (!o.Structure) {
        return Fail(Sprintf(
            "%s: not dropped -- there is no definition to recreate it from (tick Structure, or "
            "choose append or empty instead)",
            name));
      }
      if (auto d = t.DropObject(ctx, name, true); !d) {
        return Fail(Error::WithCause(
            Sprintf("%s: cannot drop before recreating: %v", name, d.error()), d.error()));
      }
      // Lets the creation step below run as if the object had never been there.
      exists = false;
    } else if (o.OnExisting == "truncate") {
      if (auto tr = t.TruncateObject(ctx, name); !tr) {
        // Only a target that lacks truncation falls back to appending. Any other error stops this
        // object, as new rows would otherwise land on top of the old ones.
        if (!tr.error().Is(adapter::ErrNotSupported())) {
          return Fail(Error::WithCause(
              Sprintf("%s: cannot empty the existing object: %v", name, tr.error()), tr.error()));
        }
        result.warn(
            Sprintf("%s: this target cannot truncate, so rows are being appended instead", name));
      }
    }
  }
  // Under "append" and "truncate" an existing object keeps its own definition, because exists is
  // still true here.
  if (o.Structure && !exists) {
    auto c = t.CreateObject(ctx, spec, true);
    if (c) {
      p.created = true;
    } else if (auto msgs = adapter::CreateWarningMessages(c.error())) {
      // The error carries nothing but warnings in this case, so the object counts as created.
      for (const auto& m : *msgs) result.warn(Sprintf("%s: %s", name, m));
      p.created = true;
    } else if (c.error().Is(adapter::ErrNotSupported())) {
      // The transfer goes on with created still false, and a missing table will only show when
      // rows are written.
      result.warn(
          Sprintf("%s: this target cannot create objects; expecting it to exist already", name));
    } else {
      return Fail(c.error());
    }
  }
  if (!o.Data) {
    // Here skip means that no rows are to be written. The created flag keeps its value, so a
    // caller can tell a new table from an untouched one.
    p.skip = true;
    p.reason = "structure only";
  }
  return p;
}

void addForeignKeys(const Context& ctx, Target& t, const std::vector<ObjectSpec>& specs,
                    TransferResult& result) {
  std::string engine = t.Engine();
  int limit = adapter::MaxNameLength(engine);
  // Captures the target by reference, which holds because the function is used only within this
  // call.
  adapter::ExecFunc run = [&t](const adapter::QueryContext& c, std::string_view sql) {
    return t.ExecuteStatement(c, sql);
  };
  for (const auto& spec : specs) {
    for (const auto& st : adapter::RenderForeignKeyStatements(engine, spec)) {
      // Three outcomes: an error means the key was not added, a non-empty text is passed on as a
      // warning, and an empty text needs no mention. A failure does not end the loop, so the
      // remaining keys are still tried.
      auto note = adapter::ExecDDLStatement(ctx, run, spec.Name, limit, st);
      if (!note) {
        std::string what = st.Name.empty() ? "a foreign key" : "foreign key " + st.Name;
        result.warn(Sprintf("%s: could not add %s: %v", spec.Name, what, note.error()));
      } else if (!note->empty()) {
        result.warn(Sprintf("%s: %s", spec.Name, *note));
      }
    }
  }
}

}  // namespace vl::dbclient::transfer
