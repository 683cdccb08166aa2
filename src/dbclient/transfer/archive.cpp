/*
 * Exports each database of a connection into one zip, streamed forward to the destination.
 * ExportArchive drives the run: it lists the databases, has archiveDatabase switch to each one and
 * dump its tables, then writes the manifest, which comes last because it names the finished
 * entries. Table bytes travel from Export through entryWriter and zipWriter into a buffer, then a
 * byte counter, then the destination. The source connection is shared state: UseDatabase moves it,
 * so its starting database is noted first and restored at the end. Entries are written strictly
 * one after another, since zipWriter has a single open entry.
 */
#include "dbclient/transfer/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::dbclient::transfer {

// Extends the object that TransferResult encodes to, so the archive's keys sit beside the
// transfer's own. That encoding must stay a JSON object. For a database, "skipped", "reason" and
// "failed" appear only when set.
json::Value JsonEncode(const ArchiveResult& r) {
  json::Value v = JsonEncode(r.Result);
  json::Object& o = v.as_object();
  json::Array dbs;
  for (const auto& d : r.Databases) {
    json::Object e;
    e["name"] = d.Name;
    e["objects"] = d.Objects;
    e["rows"] = d.Rows;
    if (d.Skipped) e["skipped"] = true;
    if (!d.Reason.empty()) e["reason"] = d.Reason;
    if (d.Failed) e["failed"] = true;
    dbs.push_back(std::move(e));
  }
  o["databases"] = std::move(dbs);
  o["entries"] = r.Entries;
  o["partial"] = r.Partial;
  return v;
}

namespace {

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  // Bytes are taken as unsigned, so one above 0x7F is not sign-extended before the xor. The
  // multiplication wraps modulo 2^32, as FNV-1a requires.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Windows reserves these names in any case, and adding an extension does not free them, so the
// check runs on the bare name before ".sql" or ".jsonl" is appended. "COM1" matches; "com0" and
// "com10" do not.
bool reservedDeviceName(std::string_view s) {
  std::string u = ToLower(s);
  if (u == "con" || u == "prn" || u == "aux" || u == "nul") return true;
  if (u.size() == 4 && (u.starts_with("com") || u.starts_with("lpt")) && u[3] >= '1' &&
      u[3] <= '9') {
    return true;
  }
  return false;
}

// The number of bytes of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut short by the end of the text counts as invalid, which also keeps the loop below
  // inside the view.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

// Replaces each character outside the allowed set with one underscore, so " Größe " becomes
// "Gr__e" and a slash can never open a new folder. Different names may give the same result;
// callers settle that with uniqueEntryName or the folder loop in ExportArchive.
std::string safeEntryName(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    char c = trimmed[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (ok) {
      out += c;
      ++i;
      continue;
    }
    out += '_';
    // A whole UTF-8 sequence costs one underscore. An invalid byte costs one too and moves on by a
    // single byte, so the loop always advances.
    size_t n = static_cast<unsigned char>(c) < 0x80 ? 1 : utf8Length(trimmed, i);
    i += n == 0 ? 1 : n;
  }
  std::string_view cut = Trim(out, ".");
  std::string hash = Sprintf("%x", fnv1a(trimmed));
  // A name made only of dots, such as "..", is empty by now and would otherwise act as a relative
  // path. The hash is taken from the trimmed original, so such names still tend to differ.
  if (cut.empty() || reservedDeviceName(cut)) return "object_" + hash;
  if (cut.size() <= 120) return std::string(cut);
  // The text is pure ASCII here, so the cut cannot split a character. The hash adds at most 8 hex
  // digits, giving 129 bytes at the longest, and tells apart long names that share their first 120
  // bytes.
  return std::string(cut.substr(0, 120)) + "_" + hash;
}

std::string uniqueEntryName(std::set<std::string>& used, std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  std::string stem(name), ext;
  // A dot counts as the start of an extension only after the last slash: "a.b/c" has none, and its
  // second copy is "a.b/c-2".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    stem = std::string(name.substr(0, dot));
    ext = std::string(name.substr(dot));
  }
  std::string candidate(name);
  // `used` holds lower-case names, so with "a.sql" taken, "A.sql" becomes "A-2.sql". Each numbered
  // candidate is checked as well, so it cannot collide with a table really called "a-2". The
  // chosen name is recorded here; callers need not insert it.
  for (int n = 2; used.contains(ToLower(candidate)); ++n) {
    candidate = stem + "-" + std::to_string(n) + ext;
  }
  used.insert(ToLower(candidate));
  return candidate;
}

namespace {

// libarchive's zip writer over our output chain.
class zipWriter {
 public:
  explicit zipWriter(ByteWriter& out) : out_(out), a_(archive_write_new()) {
    archive_write_set_format_zip(a_);
    // Zero turns off libarchive's output blocking, so the archive is not padded to a block size.
    archive_write_set_bytes_per_block(a_, 0);
    // Entry sizes are unknown when their headers are written, so zip64 is requested up front
    // instead of being chosen once an entry has grown large.
    archive_write_set_options(a_, "zip:compression=deflate,zip:zip64");
    // libarchive keeps `this` for its callback, so the object must stay at the same address until
    // the handle is freed.
    archive_write_open(a_, this, nullptr, &zipWriter::onWrite, nullptr);
  }
  // Closing here still writes through out_, which must therefore outlive this object. The error is
  // dropped, so a caller that needs it has to call close() first.
  ~zipWriter() {
    if (!closed_) (void)close();
    archive_write_free(a_);
  }
  // Opens the next entry and ends the one before. No size is set because the dump is produced
  // while it is being written. Anything but ARCHIVE_OK, a warning included, is reported as
  // failure.
  Result<void> add(const std::string& path) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    archive_entry_set_pathname(e.get(), path.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail(why());
    return Ok();
  }
  Result<size_t> write(std::string_view data) {
    if (data.empty()) return size_t{0};
    la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n < 0) return Fail(why());
    return data.size();
  }
  Result<void> close() {
    // Set before the attempt, so that the destructor does not repeat a close that failed.
    closed_ = true;
    if (archive_write_close(a_) != ARCHIVE_OK) return Fail(why());
    if (failed_) return Fail(*failed_);
    return Ok();
  }

 private:
  Error why() const {
    // The output's own error is preferred, since libarchive knows only that the callback returned
    // -1.
    if (failed_) return *failed_;
    const char* s = archive_error_string(a_);
    return Error(s != nullptr ? s : "zip writer failed");
  }
  // Called by libarchive with finished zip bytes. A C callback can return only a number, so the
  // real error is parked in failed_ for why() and close() to pick up.
  static la_ssize_t onWrite(struct archive*, void* self, const void* buf, size_t n) {
    auto* z = static_cast<zipWriter*>(self);
    auto r = z->out_.Write(std::string_view(static_cast<const char*>(buf), n));
    if (!r) {
      z->failed_ = r.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
  ByteWriter& out_;
  struct archive* a_;
  bool closed_ = false;
  std::optional<Error> failed_;
};

// Lets Export write into the zip as if into a plain output. Bytes land in whichever entry add()
// opened last, so add() must come first.
class entryWriter : public ByteWriter {
 public:
  explicit entryWriter(zipWriter& z) : z_(z) {}
  Result<size_t> Write(std::string_view data) override { return z_.write(data); }

 private:
  zipWriter& z_;
};

// Databases names all that the archive set out to cover, skipped ones included, while Entries
// holds only the paths whose export succeeded.
struct archiveManifest {
  std::string Engine, Created, Format;
  bool Structure = false, Data = false;
  std::vector<std::string> Databases, Entries;
  bool Incomplete = false;
  std::vector<std::string> Warnings;
};

// Must follow the last table entry, because it opens an entry of its own, and precede close().
// "incomplete" and "warnings" are left out when there is nothing to tell.
Result<void> writeManifest(zipWriter& z, const archiveManifest& m) {
  json::Object o;
  o["version"] = 1;
  o["generator"] = "Tessarine";
  o["engine"] = m.Engine;
  o["created"] = m.Created;
  o["format"] = m.Format;
  o["structure"] = m.Structure;
  o["data"] = m.Data;
  json::Array dbs, entries;
  for (const auto& d : m.Databases) dbs.push_back(json::String(d));
  for (const auto& e : m.Entries) entries.push_back(json::String(e));
  o["databases"] = std::move(dbs);
  o["entries"] = std::move(entries);
  if (m.Incomplete) o["incomplete"] = true;
  if (!m.Warnings.empty()) {
    json::Array w;
    for (const auto& s : m.Warnings) w.push_back(json::String(s));
    o["warnings"] = std::move(w);
  }
  if (auto r = z.add("manifest.json"); !r) {
    return Fail(Errorf("cannot add the manifest to the archive: %w", r.error()));
  }
  if (auto r = z.write(json::WriteIndent(json::Value(std::move(o))) + "\n"); !r) {
    return Fail(Errorf("cannot write the manifest: %w", r.error()));
  }
  return Ok();
}

Result<std::vector<std::string>> archiveDatabases(const Context& ctx, ArchiveSource& src) {
  std::string current = src.Database();
  // A source that cannot switch yields its one current name, which may be empty; an empty name
  // later means no folder and no prefix on labels.
  if (!src.CanUseDatabase()) return std::vector<std::string>{current};
  auto listed = src.Databases(ctx);
  if (!listed) {
    return Fail(Errorf("cannot list the databases on this connection: %w", listed.error()));
  }
  // The set sorts the names and drops repeats, so "b", "a", "b" is exported as "a", "b".
  std::set<std::string> names;
  // The listed names go back to the server exactly as it gave them.
  for (const auto& n : *listed) {
    if (!TrimSpace(n).empty()) names.insert(n);
  }
  if (names.empty()) {
    if (!current.empty()) return std::vector<std::string>{current};
    return Fail("this connection reports no databases to export");
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Uses a context of its own with a 15-second limit, because the caller's may already be cancelled.
// A failure becomes a warning and does not alter the archive's outcome.
void restoreDatabase(const Context& ctx, ArchiveSource& src, const std::string& name,
                     TransferResult& result) {
  if (name.empty() || !src.CanUseDatabase() || src.Database() == name) return;
  // A cancelled archive still puts the connection back.
  auto [c, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
  (void)ctx;
  if (auto r = src.UseDatabase(c, name); !r) {
    result.warn(Sprintf("the connection could not be returned to %s: %v", name, r.error()));
  }
  cancel();
}

// What one database produced. `error` holds what ended it early, and the result and paths gathered
// before that remain valid beside it. A database with nothing to export is skipped without an
// error.
struct databaseOutcome {
  ArchiveDatabaseResult result;
  std::vector<std::string> paths;
  std::optional<Error> error;
};

databaseOutcome archiveDatabase(const Context& ctx, ArchiveSource& src, zipWriter& z,
                                const std::string& db, const std::string& folder, ArchiveResult& ar,
                                progressTracker& tracker, const Options& o) {
  databaseOutcome out;
  out.result.Name = db;
  // Leaves the connection on `db` when done; the next call compares against that, and
  // ExportArchive restores the first one at the end.
  if (!db.empty() && db != src.Database()) {
    if (auto u = src.UseDatabase(ctx, db); !u) {
      out.result.Skipped = out.result.Failed = true;
      out.result.Reason = Sprintf("cannot open it: %v", u.error());
      ar.Result.warn(Sprintf("%s: skipped, cannot open it: %v", db, u.error()));
      out.error = u.error();
      return out;
    }
  }
  auto sel = selectObjects(ctx, src, {}, {});
  if (!sel) {
    out.result.Skipped = true;
    out.result.Reason = sel.error().Is(ErrOnlyForeignTables())
                            ? "nothing to export but foreign tables, whose rows are on another "
                              "server"
                            : "nothing to export";
    return out;
  }
  if (!sel->Foreign.empty()) {
    std::vector<std::string> names;
    for (const auto& n : sel->Foreign) names.push_back(db.empty() ? n : db + "." + n);
    ar.Result.warn(Sprintf("%s", foreignTablesLeftOut(names)));
  }
  // Names need be unique only within this database, as each has its own folder. Tables "a/b" and
  // "a_b" become "a_b.sql" and "a_b-2.sql".
  std::set<std::string> used;
  std::string ext = o.Format == "jsonl" ? ".jsonl" : ".sql";
  for (const auto& name : sel->Tables) {
    if (auto e = ctx.Err()) {
      out.error = *e;
      return out;
    }
    std::string label = db.empty() ? name : db + "." + name;
    tracker.setPhase("exporting", label);
    std::string entry = uniqueEntryName(used, safeEntryName(name) + ext);
    std::string path = folder.empty() ? entry : folder + "/" + entry;
    // The header goes out before Export runs, so a table that fails midway leaves its entry in the
    // zip; it is then missing from `paths`, and so from the manifest.
    if (auto a = z.add(path); !a) {
      out.error = Errorf("cannot add %s to the archive: %w", path, a.error());
      return out;
    }
    entryWriter ew(z);
    Options one = o;
    one.Objects = {name};
    // Each entry holds a single table, and a foreign key could refer to one that lives in another
    // entry. The change is made on a copy, so `o` stays intact for the next table.
    one.ForeignKeys = false;
    auto ex = Export(ctx, src, ew, nullptr, one);
    ObjectResult r;
    r.Name = label;
    r.Rows = ex.result.Rows;
    // Rows of a table that later fails count here but not in the database's own total: 40 rows
    // written before a failure add 40 here and 0 there.
    ar.Result.Rows += ex.result.Rows;
    for (const auto& w : ex.result.Warnings) ar.Result.warn(Sprintf("%s: %s", label, w));
    if (ex.error) {
      r.Error = ex.error->message();
      ar.Result.Objects.push_back(std::move(r));
      if (!o.ContinueOnError) {
        out.error = *ex.error;
        return out;
      }
      ar.Partial = true;
      continue;
    }
    ar.Result.Objects.push_back(std::move(r));
    out.result.Objects++;
    out.result.Rows += ex.result.Rows;
    out.paths.push_back(path);
  }
  if (out.paths.empty()) {
    out.result.Skipped = true;
    out.result.Reason = "nothing to export";
  }
  return out;
}

}  // namespace

// Refusals made before the zip is opened send nothing to `dest`. After that, an error comes back
// together with the result gathered so far.
ArchiveOutcome ExportArchive(const Context& ctx, ArchiveSource& src, ByteWriter& dest,
                             Reporter* reporter, const Options& options) {
  ArchiveOutcome out;
  auto norm = options.Normalise();
  if (!norm) {
    out.error = norm.error();
    return out;
  }
  Options o = *norm;
  if (o.Format == "csv") {
    out.error = Error("CSV is an import format only; export as SQL or JSONL");
    return out;
  }
  if (!o.Objects.empty()) {
    out.error =
        Error("an archive covers whole databases; export a single database to choose objects");
    return out;
  }
  auto start = std::chrono::steady_clock::now();
  ArchiveResult& ar = out.result;
  if (o.SchemaObjects) {
    ar.Result.warn(Sprintf(
        "an archive holds tables only, one per entry: %s are not included. Export one database "
        "at a time to include them.",
        "views, sequences, types, procedures, functions and triggers"));
    o.SchemaObjects = false;
  }
  // Read before anything can switch the connection; later it would name whichever database was
  // exported last.
  std::string noted = src.Database();
  auto dbs = archiveDatabases(ctx, src);
  if (!dbs) {
    out.error = dbs.error();
    return out;
  }
  // The counter sits beneath the buffer, so it sees only bytes that have left it. The count is
  // final only after Flush.
  countingWriter counter(dest);
  bufferedWriter buf(counter);
  // Progress is counted in databases, not tables, hence one finishObject per pass of the loop
  // below.
  progressTracker tracker(reporter, static_cast<int>(dbs->size()));
  archiveManifest m;
  m.Engine = src.Engine();
  // Floored to whole seconds: 10:15:30.9 is recorded as 10:15:30.
  m.Created = FormatRFC3339NanoUTC(
      Time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  m.Format = o.Format;
  m.Structure = o.Structure;
  m.Data = o.Data;
  m.Databases = *dbs;
  auto totals = [&] {
    ar.Result.Bytes = counter.n;
    ar.Result.Elapsed =
        std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  };
  std::optional<Error> err;
  {
    // Declared in an inner scope so that it is destroyed while `buf` still exists, as its
    // destructor may write.
    zipWriter z(buf);
    // Folders are unique across databases, as entries are within one.
    std::set<std::string> folders;
    bool stopped = false;
    for (const auto& db : *dbs) {
      // A cancellation noticed between databases closes the zip without a manifest. One noticed
      // between tables comes back as d.error instead.
      if (auto e = ctx.Err()) {
        totals();
        (void)z.close();
        (void)buf.Flush();
        err = *e;
        stopped = true;
        break;
      }
      tracker.setPhase("exporting", db);
      std::string folder = db.empty() ? "" : safeEntryName(db);
      if (!folder.empty()) {
        std::string candidate = folder;
        // Databases "a b" and "a_b" get folders "a_b" and "a_b-2". The number goes at the very
        // end, since a dot in a database name starts no extension: "v1.2" becomes "v1.2-2", where
        // uniqueEntryName would give "v1-2.2".
        for (int n = 2; folders.contains(ToLower(candidate)); ++n) {
          candidate = folder + "-" + std::to_string(n);
        }
        folders.insert(ToLower(candidate));
        folder = candidate;
      }
      auto d = archiveDatabase(ctx, src, z, db, folder, ar, tracker, o);
      ar.Databases.push_back(d.result);
      for (auto& p : d.paths) m.Entries.push_back(p);
      ar.Entries += static_cast<int>(d.paths.size());
      if (d.result.Failed) ar.Partial = true;
      tracker.finishObject();
      tracker.setBytes(counter.n);
      if (d.error) {
        if (!o.ContinueOnError) {
          // The finished entries are kept: the manifest is marked incomplete and the zip closed.
          // Failures of these last steps are ignored so that the database's error is the one
          // reported.
          ar.Partial = true;
          m.Incomplete = true;
          m.Warnings = ar.Result.Warnings;
          (void)writeManifest(z, m);
          (void)z.close();
          (void)buf.Flush();
          totals();
          err = Errorf("%s: %w", db, *d.error);
          stopped = true;
          break;
        }
        ar.Partial = true;
      }
    }
    if (!stopped) {
      // Entries counts only successful tables, so this also covers a run that continued past
      // errors but finished none.
      if (ar.Entries == 0) {
        (void)z.close();
        (void)buf.Flush();
        totals();
        err = Error("none of the databases on this connection held anything to export");
      } else {
        m.Incomplete = ar.Partial;
        m.Warnings = ar.Result.Warnings;
        // The order is fixed: close() writes the zip's central directory into `buf`, and only
        // Flush passes the remainder to `dest`. The first step to fail supplies the error.
        if (auto w = writeManifest(z, m); !w) {
          (void)z.close();
          (void)buf.Flush();
          err = w.error();
        } else if (auto c = z.close(); !c) {
          (void)buf.Flush();
          err = Errorf("the archive could not be finalised: %w", c.error());
        } else if (auto f = buf.Flush(); !f) {
          err = Errorf("the archive could not be flushed: %w", f.error());
        } else {
          // Taken after Flush, so that Bytes includes the manifest and the central directory.
          totals();
          tracker.setBytes(counter.n);
          tracker.setPhase("done", "");
        }
      }
    }
  }
  // Reached whether the loop completed, stopped or was cancelled. A warning added here appears in
  // the result but not in the manifest, which is already written.
  restoreDatabase(ctx, src, noted, ar.Result);
  out.error = std::move(err);
  return out;
}

}  // namespace vl::dbclient::transfer
