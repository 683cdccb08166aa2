#include "dbclient/transfer/copy.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/coltypes.h"
#include "dbclient/adapter/transfer_ddl.h"
#include "dbclient/transfer/schemaobjects.h"

namespace vl::dbclient::transfer {
namespace {

// Holds both ends' transfer locks for one table, taken in the order of their keys, so that two
// copies in opposite directions between the same ends take them in the same order.
class pairLock {
 public:
  pairLock(Source& src, Target& dst) {
    auto* a = dynamic_cast<Lockable*>(&src);
    auto* b = dynamic_cast<Lockable*>(&dst);
    if (a != nullptr && b != nullptr && &a->TransferLock() != &b->TransferLock()) {
      if (b->LockKey() < a->LockKey()) std::swap(a, b);
      first_ = std::unique_lock(a->TransferLock());
      second_ = std::unique_lock(b->TransferLock());
    }
  }

 private:
  std::unique_lock<std::mutex> first_, second_;
};

// Whether the two ends are connections of their own, so that one may write while the other
// reads.
bool separateEnds(Source& src, Target& dst) {
  auto* a = dynamic_cast<Lockable*>(&src);
  auto* b = dynamic_cast<Lockable*>(&dst);
  return a != nullptr && b != nullptr && &a->TransferLock() != &b->TransferLock();
}

// Writes one table's batches on a thread of its own, behind the reading: the source reads the
// next batch while the target takes the one before, as a pipe between two tools would. One batch
// waits while another is written, so that the writer goes from one to the next without waiting
// for the reader to be woken; at most three batches are held: the one written, the one waiting
// and the source's own. The target sees them in order, one at a time, none after a failed
// one, and the first failure stops the reading. `Batch` is a RowBatch or a CellBatch; `write`
// writes one and answers its rows.
template <class Batch>
class aheadWriter {
 public:
  using Write = std::function<Result<int64_t>(const Batch&)>;
  aheadWriter(Write write, ObjectResult& res, progressTracker& tracker)
      : write_(std::move(write)), res_(res), tracker_(tracker) {
    thread_ = std::jthread([this] { run(); });
  }
  ~aheadWriter() { (void)finish(); }
  aheadWriter(const aheadWriter&) = delete;
  aheadWriter& operator=(const aheadWriter&) = delete;

  // Waits for the waiting batch to be taken up, copies this one (the source reuses its own) and
  // leaves it waiting; the failure of an earlier batch comes back instead. The copy goes into
  // the buffer the writer is not holding (the writer takes a batch only once it is done with
  // the one before), and after the first batches reuses its storage.
  Result<void> put(const Batch& batch) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == nullptr || err_; });
    if (err_) return Fail(*err_);
    lock.unlock();
    Batch& copy = buffers_[next_];
    copy = batch;
    next_ ^= 1;
    lock.lock();
    pending_ = &copy;
    cv_.notify_all();
    return Ok();
  }
  // Waits for the last batch; the first failure of a write, if any.
  std::optional<Error> finish() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_ == nullptr && !busy_; });
      done_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_ != nullptr || done_; });
      if (pending_ == nullptr) return;
      const Batch* batch = pending_;
      pending_ = nullptr;
      // Nothing is written after a batch that failed.
      if (err_) {
        cv_.notify_all();
        continue;
      }
      busy_ = true;
      lock.unlock();
      auto n = write_(*batch);
      lock.lock();
      busy_ = false;
      if (!n) {
        err_ = n.error();
      } else {
        res_.Rows += *n;
        tracker_.addRows(*n);
      }
      cv_.notify_all();
    }
  }

  Write write_;
  ObjectResult& res_;
  progressTracker& tracker_;
  Batch buffers_[2];
  int next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  const Batch* pending_ = nullptr;
  bool busy_ = false;
  bool done_ = false;
  std::optional<Error> err_;
  std::jthread thread_;
};

// Streams the table's batches into the target, each written as `write` writes it, the next read
// while the last is written where the two ends allow.
template <class Batch, class Stream>
Result<void> streamInto(const Context& ctx, bool ahead, ObjectResult& res, progressTracker& tracker,
                        const Stream& stream, const typename aheadWriter<Batch>::Write& write) {
  std::optional<aheadWriter<Batch>> writer;
  if (ahead) writer.emplace(write, res, tracker);
  Result<void> streamed = stream([&](const Batch& batch) -> Result<void> {
    if (auto e = ctx.Err()) return Fail(*e);
    if (batch.Len() == 0) return Ok();
    if (writer) return writer->put(batch);
    auto n = write(batch);
    if (!n) return Fail(n.error());
    res.Rows += *n;
    tracker.addRows(*n);
    return Ok();
  });
  // A batch that failed to be written comes before anything read after it.
  if (writer) {
    if (auto failed = writer->finish()) streamed = Fail(*failed);
  }
  return streamed;
}

struct copied {
  std::optional<ObjectSpec> spec;
  bool created = false;
  ObjectResult res;
};

// One table. On failure the object's Error is set and the failure returned beside it.
std::optional<Error> copyObject(const Context& ctx, Source& src, Target& dst,
                                const std::string& name, const existingSet& existing,
                                const Options& o, TransferResult& result, progressTracker& tracker,
                                copied& out) {
  pairLock lock(src, dst);
  out.res.Name = name;
  std::string target = o.TargetName(name);
  if (target != name) out.res.Target = target;
  ObjectSpec spec;
  if (auto s = src.Spec(ctx, name); s) {
    spec = std::move(*s);
    if (o.Structure) {
      for (const auto& w : spec.Warnings) result.warn(Sprintf("%s: %s", name, w));
    }
  } else if (o.Structure) {
    out.res.Error = s.error().message();
    return Error::WithCause("cannot read its definition: " + s.error().message(), s.error());
  } else {
    result.warn(Sprintf("%s: no definition available, copying rows only: %v", name, s.error()));
    spec.Name = name;
    spec.Kind = std::string(adapter::kind::kTable);
  }
  spec.Name = target;
  auto prep = prepareTarget(ctx, dst, existing, result, specForCreate(spec, o), o);
  if (!prep) {
    out.res.Error = prep.error().message();
    return prep.error();
  }
  out.created = prep->created;
  if (prep->skip) {
    out.res.Skipped = true;
    out.res.Reason = prep->reason;
    out.spec = std::move(spec);
    return std::nullopt;
  }
  const bool ahead = separateEnds(src, dst);
  // A target that takes cells is given the batches by column position, without a map per row.
  auto* cells = dynamic_cast<CellTarget*>(&dst);
  Result<void> streamed = Ok();
  if (cells != nullptr && cells->TakesCells()) {
    streamed = streamInto<adapter::CellBatch>(
        ctx, ahead, out.res, tracker,
        [&](const adapter::CellBatchFunc& fn) {
          return src.StreamCells(ctx, name, o.BatchSize, fn);
        },
        [&](const adapter::CellBatch& b) { return cells->InsertCells(ctx, target, b); });
  } else {
    streamed = streamInto<RowBatch>(
        ctx, ahead, out.res, tracker,
        [&](const adapter::BatchFunc& fn) { return src.StreamRows(ctx, name, o.BatchSize, fn); },
        [&](const RowBatch& b) { return dst.InsertRows(ctx, target, b); });
  }
  if (!streamed) {
    out.res.Error = streamed.error().message();
    return streamed.error();
  }
  if (out.res.Rows > 0) syncSequences(ctx, dst, target, result);
  out.spec = std::move(spec);
  return std::nullopt;
}

void ensureTargetSchemas(const Context& ctx, Target& t, const std::vector<std::string>& tables,
                         TransferResult& result, const Options& o, std::optional<Error>& err) {
  if (!o.CreateTargetSchemas) return;
  auto schemas = requiredTargetSchemas(tables, o);
  if (schemas.empty()) return;
  auto* maker = dynamic_cast<SchemaMakingTarget*>(&t);
  if (maker == nullptr) {
    result.warn(
        Sprintf("%s cannot create schemas from here, so %s must already exist on the target",
                t.Engine(), Join(schemas, ", ")));
    return;
  }
  for (const auto& s : schemas) {
    if (auto c = maker->CreateSchema(ctx, s, true); !c) {
      err = Error::WithCause(Sprintf("cannot create schema %s on the target: %v", s, c.error()),
                             c.error());
      return;
    }
  }
}

}  // namespace

std::pair<std::string, bool> plannedAction(bool exists, const Options& o) {
  if (!exists) {
    if (!o.Structure) return {"load (the target does not have this object)", false};
    return {o.Data ? "create and load" : "create empty", false};
  }
  if (o.OnExisting == "drop") {
    if (o.Structure) return {"drop and recreate", true};
    return {"refused: drop needs Structure to recreate", false};
  }
  if (o.OnExisting == "truncate") return {"empty, then load", true};
  if (o.OnExisting == "append") {
    return {o.Data ? "append" : "skip (already exists, structure only)", false};
  }
  return {"skip", false};
}

CopyOutcome Copy(const Context& ctx, Source& src, Target& dst, Reporter* reporter,
                 const Options& options) {
  CopyOutcome out;
  auto norm = options.Normalise();
  if (!norm) {
    out.error = norm.error();
    return out;
  }
  const Options& o = *norm;
  if (auto w = checkWritable(dst); !w) {
    out.error = w.error();
    return out;
  }
  auto start = std::chrono::steady_clock::now();
  TransferResult& result = out.result;
  auto finish = [&](std::optional<Error> e) {
    result.Elapsed = std::chrono::steady_clock::now() - start;
    out.error = std::move(e);
    return std::move(out);
  };
  auto sel = selectObjects(ctx, src, o.Objects, o.SourceSchemas);
  if (!sel) return finish(sel.error());
  if (!sel->Foreign.empty()) result.warn(foreignTablesLeftOut(sel->Foreign));
  auto objects = selectSchemaObjects(ctx, src, dst.Engine(), sel->Tables, o);
  for (auto& n : objects.warnings) result.warn(std::move(n));
  const std::vector<std::string>& tables = objects.tables;
  std::optional<Error> err;
  ensureTargetSchemas(ctx, dst, tables, result, o, err);
  if (err) return finish(err);
  // A target that cannot be listed would look empty, and skip, drop and truncate would then all
  // append into tables that exist: stop before writing anything.
  auto existing = newExistingSet(ctx, dst);
  if (!existing) return finish(existing.error());
  schemaObjectRun run(ctx, dst, objects.jobs, o);
  const std::vector<schemaObjectJob> before = objects.before(), after = objects.after();
  progressTracker tracker(reporter, static_cast<int>(tables.size() + objects.jobs.size()));
  tracker.setPhase("starting", "");
  if (normaliseEngine(src.Engine()) != normaliseEngine(dst.Engine()) && o.Structure) {
    result.warn(Sprintf(
        "copying from %s to %s: column types are being mapped, and defaults and check constraints "
        "are not carried across",
        src.Engine(), dst.Engine()));
  }
  run.dropReplacedViews(ctx, objects.jobs, result);
  if (auto e = run.create(ctx, before, result, tracker, false)) return finish(e);
  // What is left undone when the copy stops between or inside tables.
  auto stop = [&](Error e) {
    run.abandon(result);
    recordUnrun(after, "not attempted: the copy stopped before it got this far", result);
    return finish(std::move(e));
  };
  std::vector<ObjectSpec> withKeys;
  for (const auto& name : tables) {
    if (auto e = ctx.Err()) return stop(*e);
    tracker.setPhase("copying", name);
    copied c;
    auto failed = copyObject(ctx, src, dst, name, *existing, o, result, tracker, c);
    result.Rows += c.res.Rows;
    result.Objects.push_back(c.res);
    tracker.finishObject();
    if (failed) {
      if (!o.ContinueOnError) {
        return stop(Error::WithCause(Sprintf("%s: %v", name, *failed), *failed));
      }
      continue;
    }
    if (o.ForeignKeys && c.spec && c.created) withKeys.push_back(std::move(*c.spec));
  }
  if (o.ForeignKeys && !withKeys.empty()) {
    tracker.setPhase("constraints", "");
    addForeignKeys(ctx, dst, withKeys, result);
  }
  if (auto e = run.create(ctx, after, result, tracker, true)) return finish(e);
  tracker.setPhase("done", "");
  return finish(std::nullopt);
}

std::vector<std::string> missingTargetSchemas(const Context& ctx, Target& t,
                                              const std::vector<std::string>& tables,
                                              const Options& o) {
  auto needed = requiredTargetSchemas(tables, o);
  auto* lister = dynamic_cast<SchemaListingTarget*>(&t);
  if (needed.empty() || lister == nullptr) return {};
  auto have = lister->Schemas(ctx);
  if (!have) return {};
  std::vector<std::string> out;
  for (const auto& s : needed) {
    if (std::find(have->begin(), have->end(), s) == have->end()) out.push_back(s);
  }
  return out;
}

std::vector<std::string> missingColumns(const Context& ctx, Target& t, std::string_view target,
                                        const ObjectSpec& spec) {
  auto have = t.Spec(ctx, target);
  if (!have || have->Columns.empty()) return {};
  std::set<std::string> names;
  for (const auto& c : have->Columns) names.insert(ToLower(c.Name));
  std::vector<std::string> out;
  for (const auto& c : spec.Columns) {
    if (!names.contains(ToLower(c.Name))) out.push_back(c.Name);
  }
  return out;
}

std::string listSome(const std::vector<std::string>& names, size_t n) {
  if (names.size() <= n) return Join(names, ", ");
  std::vector<std::string> first(names.begin(), names.begin() + static_cast<ptrdiff_t>(n));
  return Sprintf("%s and %d more", Join(first, ", "), names.size() - n);
}

std::string quoteAll(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back(Sprintf("%q", n));
  return Join(q, ", ");
}

Result<CopyPlan> Plan(const Context& ctx, Source& src, Target& dst, const Options& options) {
  auto norm = options.Normalise();
  if (!norm) return Fail(norm.error());
  const Options& o = *norm;
  auto sel = selectObjects(ctx, src, o.Objects, o.SourceSchemas);
  if (!sel) return Fail(sel.error());
  auto objects = selectSchemaObjects(ctx, src, dst.Engine(), sel->Tables, o);
  const std::vector<std::string>& tables = objects.tables;
  auto existing = newExistingSet(ctx, dst);
  if (!existing) return Fail(existing.error());
  CopyPlan plan;
  plan.SourceEngine = src.Engine();
  plan.TargetEngine = dst.Engine();
  bool same = normaliseEngine(plan.SourceEngine) == normaliseEngine(plan.TargetEngine);
  plan.SameEngine = same;
  if (dst.ReadOnly()) {
    plan.Warnings.emplace_back(
        "the target connection is read-only; the copy will be refused until writes are enabled on "
        "it");
  }
  if (!same && o.Structure) {
    plan.Warnings.push_back(Sprintf(
        "%s to %s: column types will be mapped, and defaults and check constraints will not be "
        "carried across",
        plan.SourceEngine, plan.TargetEngine));
  }
  for (auto& n : objects.warnings) plan.Warnings.push_back(std::move(n));
  if (!sel->Foreign.empty()) plan.Warnings.push_back(foreignTablesLeftOut(sel->Foreign));
  auto planned = planSchemaObjects(ctx, dst, objects, o);
  plan.SchemaObjects = std::move(planned.objects);
  plan.SchemaObjectCounts = std::move(planned.counts);
  if (!objects.leftOut.empty()) {
    plan.Warnings.push_back(
        Sprintf("only the selected objects are copied, with the triggers, sequences and types "
                "they need: %s in the same schema are not included. Select them too, or copy "
                "everything.",
                describeCounts(objects.leftOut)));
  }
  plan.CanCreateSchemas = dynamic_cast<SchemaMakingTarget*>(&dst) != nullptr;
  plan.MissingSchemas = missingTargetSchemas(ctx, dst, tables, o);
  std::vector<std::string> kept;
  int fkCount = 0, fkTables = 0;
  for (const auto& name : tables) {
    PlannedObject p;
    p.Name = name;
    std::string target = o.TargetName(name);
    if (target != name) p.Target = target;
    p.Exists = existing->holds(target, o);
    std::tie(p.Action, p.Destructive) = plannedAction(p.Exists, o);
    if (p.Exists && o.Structure && o.OnExisting != "drop") kept.push_back(target);
    if (p.Action == "skip") {
      plan.Objects.push_back(std::move(p));
      continue;
    }
    auto spec = src.Spec(ctx, name);
    if (spec && o.Structure) {
      for (const auto& w : spec->Warnings) plan.Warnings.push_back(name + ": " + w);
      if (!o.ForeignKeys && !spec->ForeignKeys.empty() && (!p.Exists || o.OnExisting == "drop")) {
        fkCount += static_cast<int>(spec->ForeignKeys.size());
        ++fkTables;
      }
    }
    if (spec && o.Structure && !same && !p.Exists) {
      for (const auto& col : spec->Columns) {
        if (auto t = adapter::RenderColumnType(plan.TargetEngine, col); !t) {
          p.TypeIssues.push_back(t.error().message());
        }
      }
    }
    if (spec && o.Data && p.Exists && (o.OnExisting == "append" || o.OnExisting == "truncate")) {
      auto missing = missingColumns(ctx, dst, target, *spec);
      if (!missing.empty()) {
        p.TypeIssues.push_back(
            Sprintf("the target's %s has no column %s; those rows will be rejected. Use \"drop and "
                    "recreate\" to take the source's definition instead.",
                    target, quoteAll(missing)));
      }
    }
    plan.Objects.push_back(std::move(p));
  }
  if (!kept.empty()) {
    plan.Warnings.push_back(Sprintf(
        "%d table(s) already exist on the target and keep their own definition, so the source's "
        "primary key, indexes, constraints and foreign keys are NOT recreated on them: %s. Choose "
        "\"drop and recreate\" to take the source's definition.",
        kept.size(), listSome(kept, 10)));
  }
  if (fkCount > 0) {
    plan.Warnings.push_back(Sprintf(
        "foreign keys are switched off: %d foreign key(s) on %d table(s) will not be created",
        fkCount, fkTables));
  }
  return plan;
}

}  // namespace vl::dbclient::transfer
