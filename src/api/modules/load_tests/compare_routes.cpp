// /api/loadtest/baseline, compare, trend and export: baselines per suite, two runs side by side,
// a suite's runs over time, and a report as HTML, PDF (printed by a headless Chromium) or zip.
#include "api/modules/load_tests/compare_routes.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/load_tests/common.h"
#include "api/modules/load_tests/service.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "httpx/httpx.h"
#include "loadgen/compare.h"
#include "platform/browser.h"

namespace vl::modules::load_tests {

using api::core::AllowMethods;
using api::core::WriteJSON;
using api::core::WriteJSONError;
using auth::Role;

const std::string_view errNoPDFBrowser =
    "no Chrome, Edge or Chromium on the server to print the PDF with (set VL_PDF_BROWSER to one)";
const std::string_view errPDFBusy = "two PDFs are already being printed; try again in a moment";

std::string fileURL(std::string_view path) {
  std::string p = ReplaceAll(path, "\\", "/");
  if (!p.starts_with("/")) p = "/" + p;
  std::string out = "file://";
  // The byte is taken as unsigned because isalnum is undefined for negative values other than EOF.
  for (unsigned char c : p) {
    bool keep =
        std::isalnum(c) != 0 ||
        std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    out += keep ? std::string(1, static_cast<char>(c)) : Sprintf("%%%02X", static_cast<int>(c));
  }
  return out;
}

// Cuts browser output down to something that fits in an error message. Trimming comes first, so
// "a\nb\n" gives "b" and not the empty text after the last line feed; a long line keeps its first
// 300 bytes.
std::string lastLine(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (auto nl = t.rfind('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
  if (t.size() > 300) t = t.substr(0, 300);
  return std::string(TrimSpace(t));
}

namespace {

// Held across the load, change and save of the baselines. Without it two writers could start from
// the same map, and the later save would drop the other's entry.
std::mutex baselinesMu;

// Deletes depth first, since rmdir accepts only an empty folder. Failures are not reported: the
// caller finds out by testing whether the path still exists.
void removeTree(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder is unlinked and the folder it points to
  // keeps its contents.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (auto list = listDir(path)) {
      for (const auto& e : *list) removeTree(JoinPath(path, e.name));
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// A folder still held by a program that has not quite ended is tried again every 2 s for a
// minute; a shutdown ends the retries.
void removeWhenFree(const std::string& dir) {
  // The first try runs on the caller's thread, so the usual case needs no background task. The
  // task below copies the path because it outlives this call.
  removeTree(dir);
  if (!PathExists(dir)) return;
  (void)backgroundTasks().Go([dir](std::stop_token stop) {
    // Nothing notifies this condition variable; it serves as a sleep that the stop token can
    // interrupt.
    std::mutex mu;
    std::condition_variable_any cv;
    for (int i = 0; i < 30 && PathExists(dir); i++) {
      std::unique_lock lock(mu);
      // On a stop the wait returns the predicate's value, which is false just as after a timeout,
      // so the token has to be asked as well.
      if (cv.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
      removeTree(dir);
    }
  });
}

// Called once the browser has exited. A file that has not appeared within 2 s never will (its
// writer is gone), so the wait ends there instead of at the print's time limit.
std::optional<std::string> waitForPDF(const Context& ctx, const std::string& path) {
  // No real size equals -1, so the first non-empty read can never pass for a repeated one.
  int64_t last_size = -1;
  for (int missing = 0;;) {
    auto data = ReadFile(path);
    // Ten failed reads in a row are each followed by a 200 ms wait, which makes the 2 s; the
    // eleventh gives up. A successful read resets the count, even if the file is still empty.
    if (!data && ++missing > 10) return std::nullopt;
    if (data) missing = 0;
    if (data && !data->empty()) {
      auto size = static_cast<int64_t>(data->size());
      std::string_view tail(*data);
      if (tail.size() > 1024) tail = tail.substr(tail.size() - 1024);
      // The file counts as finished when two non-empty reads in a row have the same size and the
      // PDF end marker stands in the last 1024 bytes. Size alone could be a pause in writing, and
      // the marker alone could be followed by more data.
      if (size == last_size && Contains(tail, "%%EOF")) return *data;
      last_size = size;
    }
    if (ctx.WaitFor(std::chrono::milliseconds(200))) return std::nullopt;
  }
}

}  // namespace

// Prints through a headless browser working in a temporary folder of its own, and returns the
// PDF's bytes. On failure kind holds the HTTP status for the reply: 501 without a browser, 429
// when busy, 500 otherwise. It has no meaning on success.
Result<std::string> printToPDF(const Deps& d, const Context& ctx, const std::string& html_path,
                               int* kind) {
  *kind = 500;
  std::string browser = d.pdf_browser ? d.pdf_browser() : platform::HeadlessBrowser();
  if (browser.empty()) {
    *kind = 501;
    return Fail(std::string(errNoPDFBrowser));
  }
  // fetch_add returns the count before this call, so 0 and 1 may print and 2 is refused. Adding
  // first and testing afterwards keeps two simultaneous callers from both taking the last slot.
  int taken = d.pdf_slots->fetch_add(1);
  // Built before the test below, so a refused call gives its count back too, as does each later
  // return.
  struct slot {
    std::atomic<int>* n;
    ~slot() { n->fetch_sub(1); }
  } give_back{d.pdf_slots.get()};
  if (taken >= 2) {
    *kind = 429;
    return Fail(std::string(errPDFBusy));
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = JoinPath(tmpdir == nullptr || *tmpdir == 0 ? "/tmp" : tmpdir, "vl-pdf-XXXXXX");
  // mkdtemp writes the chosen name over the X's in the string's own buffer, so the path is read
  // from it afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Sprintf("mkdtemp: %s", std::strerror(errno)));
  std::string tmp = tmpl;
  // Destroyed before the slot is given back, so the first removal try happens while this print
  // still counts as running.
  struct cleanup {
    std::string dir;
    ~cleanup() { removeWhenFree(dir); }
  } clean{tmp};
  std::string abs = AbsPath(html_path);
  if (abs.empty()) return Fail("cannot make the report path absolute");
  const Duration limit = d.pdf_limit;
  // One deadline covers both the browser's run and the wait for the file, so a slow print leaves
  // less time for the wait.
  auto [limited, cancel] = Context::WithTimeout(ctx, limit);
  std::string pdf = JoinPath(tmp, "report.pdf");
  // Exactly these arguments: the browser keeps its sandbox (never --no-sandbox here).
  ProcessSpec spec;
  // The profile lies inside the temporary folder, so it goes away with it and concurrent prints do
  // not share one.
  spec.argv = {browser,
               "--headless=new",
               "--disable-gpu",
               "--no-first-run",
               "--no-default-browser-check",
               "--disable-extensions",
               "--disable-background-networking",
               "--disable-sync",
               "--user-data-dir=" + JoinPath(tmp, "profile"),
               "--no-pdf-header-footer",
               "--print-to-pdf-no-header",
               "--print-to-pdf=" + pdf,
               fileURL(abs)};
  // Error output joins standard output because the failure messages below quote the last line of
  // it.
  spec.merge_stderr = true;
  spec.stdout_limit = 1 << 20;
  auto ran = RunProcess(spec, limited);
  std::optional<std::string> bytes;
  if (ran && ran->Success()) bytes = waitForPDF(limited, pdf);
  // Read before cancel, which would itself end the context and make each failure look like a
  // timeout.
  bool ended = limited.Done();
  cancel();
  if (bytes && !bytes->empty()) return *bytes;
  std::string out = ran ? ran->out : "";
  // Tested before the exit status, since a browser stopped at the limit also counts as
  // unsuccessful and would be reported as a plain failure. The second half covers a browser that
  // exited in time but whose file did not get finished.
  if ((ran && (ran->timed_out || ran->canceled)) || ended) {
    return Fail(Sprintf("the browser took longer than %v to print the PDF", limit));
  }
  if (!ran) return Fail(Sprintf("the browser could not print the PDF: %v %s", ran.error(), ""));
  if (!ran->Success()) {
    return Fail(
        Sprintf("the browser could not print the PDF: %s %s", ran->StatusText(), lastLine(out)));
  }
  return Fail(Sprintf("the browser printed no PDF: %s", lastLine(out)));
}

namespace {

// The name goes into the header without quotes, so it must hold no spaces or separators; the
// callers build it from a run id that passed validRunID.
void sendDownload(http::ResponseWriter& w, const std::string& name, std::string_view type,
                  std::string_view bytes) {
  w.Header().Set("Content-Type", std::string(type));
  w.Header().Set("Content-Disposition", "attachment; filename=" + name);
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

// Gathers small writes into pieces of at least 64 KiB for the response. The destructor sends
// nothing, so whoever owns the sink must call flush at the end or lose what is still held.
class bufferedSink {
 public:
  explicit bufferedSink(http::ResponseWriter& w) : w_(w) {}
  bool write(const void* p, size_t n) {
    buf_.append(static_cast<const char*>(p), n);
    if (buf_.size() >= 65536) return flush();
    return true;
  }
  bool flush() {
    if (buf_.empty()) return true;
    bool ok = w_.Write(buf_).has_value();
    // Cleared even after a failed write, so the same bytes are not sent a second time.
    buf_.clear();
    return ok;
  }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
};

// libarchive's write callback: the full count means the block was taken, and -1 makes the archive
// call that caused the write fail, which ends the walk once the client is gone.
la_ssize_t sinkWrite(struct archive*, void* data, const void* buf, size_t n) {
  return static_cast<bufferedSink*>(data)->write(buf, n) ? static_cast<la_ssize_t>(n) : -1;
}

// Adds the regular files below dir, recursing into folders. The path on disk and the name relative
// to the top grow side by side, while prefix stays the same: "data/a.js" under prefix "r1-report"
// is stored as "r1-report/data/a.js". Folders get no entry of their own, so an empty one does not
// appear.
Result<void> zipWalk(struct archive* a, const std::string& dir, const std::string& rel,
                     const std::string& prefix) {
  auto list = listDir(dir);
  if (!list) return Fail(list.error());
  for (const auto& e : *list) {
    std::string path = JoinPath(dir, e.name);
    std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return Fail(Sprintf("stat %s: %s", path, std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = zipWalk(a, path, name, prefix); !r) return r;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, devices and the like stay out
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname(entry.get(), (prefix + "/" + name).c_str());
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
      return Fail(Sprintf("zip header %s: %s", name, archive_error_string(a)));
    }
    // O_NOFOLLOW makes the open fail if the file was replaced by a link after the lstat above.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return Fail(Sprintf("read %s: %s", path, std::strerror(errno)));
      }
      if (n == 0) break;
      if (archive_write_data(a, buf, static_cast<size_t>(n)) < 0) {
        ::close(fd);
        return Fail(Sprintf("zip %s: %s", name, archive_error_string(a)));
      }
    }
    ::close(fd);
  }
  return Ok();
}

}  // namespace

// Streams the archive while walking, so no whole copy is held in memory or on disk. The response
// may have begun when an error comes back, too late for another status.
Result<void> zipDir(http::ResponseWriter& w, const std::string& dir, const std::string& prefix) {
  // Declared before the archive so that it is destroyed after it: archive_write_free can still
  // call sinkWrite.
  bufferedSink sink(w);
  struct archive* a = archive_write_new();
  if (a == nullptr) return Fail("zip: out of memory");
  struct closer {
    struct archive* a;
    ~closer() { archive_write_free(a); }
  } c{a};
  // A block size of 0 turns off libarchive's own blocking and padding; the sink does the gathering
  // instead.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_open(a, &sink, nullptr, sinkWrite, nullptr) != ARCHIVE_OK) {
    return Fail(Sprintf("zip: %s", archive_error_string(a)));
  }
  if (auto r = zipWalk(a, dir, "", prefix); !r) return r;
  // Closing writes the zip's central directory through the sink, so the flush has to come after
  // it.
  if (archive_write_close(a) != ARCHIVE_OK)
    return Fail(Sprintf("zip: %s", archive_error_string(a)));
  if (!sink.flush()) return Fail("zip: the client went away");
  return Ok();
}

namespace {

// Collects a suite's runs by reading the statistics of each run folder, oldest first. A missing
// results folder gives an empty list, and folders without readable statistics, such as those of
// runs with no built-in report, are passed over.
std::vector<loadgen::TrendPoint> suiteRuns(std::string_view scope, const std::string& suite) {
  std::vector<loadgen::TrendPoint> out;
  std::string root = jmeterResultsDir(scope);
  auto list = listDir(root);
  if (!list) return out;
  auto baselines = loadBaselines(scope);
  // Without a baseline this stays empty, which matches no folder name, so no point is marked.
  std::string base = baselines.count(suite) ? baselines[suite] : "";
  for (const auto& e : *list) {
    if (!e.is_dir || !validRunID(e.name)) continue;
    auto st = readRunStatistics(JoinPath(root, e.name));
    if (!st || st->suite != suite) continue;
    auto p = loadgen::TrendPointOf(e.name, *st);
    p.Baseline = e.name == base;
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.Started < b.Started; });
  return out;
}

struct baselineReq {
  std::string Suite, Run;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("suite", &baselineReq::Suite),
                           json::Field("run", &baselineReq::Run));
  }
};

// GET lists the baselines of the request's scope; POST sets one, or clears it when run is empty.
// The route admits viewers, so the POST branch asks for the operator role itself.
void handleLoadBaseline(const Deps&, http::ResponseWriter& w, http::Request& r) {
  std::string scope = jmeterScope(r);
  if (r.method == "GET") {
    json::Object o;
    o["baselines"] = json::ToValue(loadBaselines(scope));
    return WriteJSON(w, 200, o);
  }
  if (r.method != "POST") return api::core::MethodNotAllowed(w, r, {"GET", "POST"});
  if (!api::core::EnsureRole(w, r, Role::kOperator, "setting a load-test baseline")) return;
  const std::string bad = "send {suite, run}; an empty run clears the suite's baseline";
  baselineReq req;
  if (!httpx::DecodeBody(w, r, req, 4096, httpx::BodyError(bad), httpx::BodyRead::kOnlyValue)) {
    return;
  }
  if (TrimSpace(req.Suite).empty()) return WriteJSONError(w, 400, bad);
  // A run must prove itself before it is stored: a well-formed id, since it becomes part of a
  // path, then readable statistics, the same suite name to the letter, and a complete run.
  // Clearing skips all of this.
  if (!req.Run.empty()) {
    if (!validRunID(req.Run)) return WriteJSONError(w, 400, "not a run id");
    auto st = readRunStatistics(JoinPath(jmeterResultsDir(scope), req.Run));
    if (!st) {
      return WriteJSONError(w, 404,
                            Sprintf("run %q has no built-in report to compare with", req.Run));
    }
    if (st->suite != req.Suite) {
      return WriteJSONError(
          w, 400, Sprintf("run %q is of suite %q, not %q", req.Run, st->suite, req.Suite));
    }
    if (!st->complete) {
      return WriteJSONError(w, 400,
                            "that run was stopped before it finished, so it cannot be a baseline");
    }
  }
  {
    std::lock_guard lock(baselinesMu);
    auto m = loadBaselines(scope);
    if (req.Run.empty()) {
      // Clearing a suite that has no baseline changes nothing in the map and still answers ok.
      m.erase(req.Suite);
    } else {
      m[req.Suite] = req.Run;
    }
    if (!saveBaselines(scope, m)) return WriteJSONError(w, 500, "could not save the baseline");
  }
  // Reached after the save succeeded and the lock was released, so the audit entry records a
  // change that took place and other writers do not wait for it.
  api::core::AuditRequest(r, "loadtest.baseline", req.Suite,
                          req.Run.empty() ? "cleared" : "set to " + req.Run, "ok");
  json::Object o;
  o["status"] = "ok";
  o["suite"] = req.Suite;
  o["run"] = req.Run;
  WriteJSON(w, 200, o);
}

void writeHTML(http::ResponseWriter& w, const std::string& page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page);
}

// Both ids are checked before they become path elements, and both runs need readable statistics.
// Any format other than "html", including none, gets JSON.
void handleLoadCompare(const Deps&, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  std::string a = r.Query().Get("a"), b = r.Query().Get("b");
  if (!validRunID(a) || !validRunID(b)) {
    return WriteJSONError(w, 400, "name two runs: ?a=<earlier run>&b=<later run>");
  }
  std::string root = jmeterResultsDir(jmeterScope(r));
  auto sa = readRunStatistics(JoinPath(root, a));
  auto sb = readRunStatistics(JoinPath(root, b));
  if (!sa || !sb) return WriteJSONError(w, 404, "both runs need a built-in report to compare");
  auto c = loadgen::Compare(a, b, 10, *sa, *sb);
  if (r.Query().Get("format") == "html")
    return writeHTML(w, loadgen::RenderComparison(c, *sa, *sb));
  WriteJSON(w, 200, c);
}

void handleLoadTrend(const Deps&, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  std::string suite = r.Query().Get("suite");
  if (TrimSpace(suite).empty()) return WriteJSONError(w, 400, "name the suite: ?suite=<name>");
  auto points = suiteRuns(jmeterScope(r), suite);
  if (r.Query().Get("format") == "html") {
    return writeHTML(w, loadgen::RenderTrend(suite, points,
                                             [](std::string_view run) { return reportURL(run); }));
  }
  json::Object o;
  o["suite"] = suite;
  // The empty array is spelled out so that a suite without runs answers with a list as well.
  o["runs"] = points.empty() ? json::Value(json::Array{}) : json::ToValue(points);
  WriteJSON(w, 200, o);
}

// Sends one run's report as a download. The checks run from cheap to costly: the id, the index
// page, then the format, so a browser is started only for a report that can be printed.
void handleLoadExport(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  std::string id = r.Query().Get("run");
  if (!validRunID(id)) return WriteJSONError(w, 400, "not a run id");
  std::string report = JoinPath(JoinPath(jmeterResultsDir(jmeterScope(r)), id), "report");
  std::string index = JoinPath(report, "index.html");
  if (!FileExists(index)) return WriteJSONError(w, 404, Sprintf("run %q has no report", id));
  std::string format = r.Query().Get("format");
  if (format.empty()) format = "html";
  // statistics.json beside the index marks a built-in report, whose page stands alone; without it,
  // html and pdf are refused while zip still works.
  if ((format == "html" || format == "pdf") && !FileExists(JoinPath(report, "statistics.json"))) {
    return WriteJSONError(w, 400,
                          "a JMeter dashboard is many files, so it can only be exported as a zip");
  }
  if (format == "pdf") {
    // Filled in by printToPDF, so a missing browser or a full queue reaches the client as 501 or
    // 429 and not as a general 500.
    int status = 500;
    auto pdf = printToPDF(d, r.ctx, index, &status);
    if (!pdf) return WriteJSONError(w, status, pdf.error().message());
    return sendDownload(w, id + ".pdf", "application/pdf", *pdf);
  }
  if (format == "zip") {
    w.Header().Set("Content-Type", "application/zip");
    w.Header().Set("Content-Disposition", "attachment; filename=" + id + "-report.zip");
    w.Header().Set("Cache-Control", "no-store");
    // A walk that fails part-way leaves the archive without its central directory, so the
    // download never reads as a whole archive.
    (void)zipDir(w, report, id + "-report");
    return;
  }
  if (format == "html") {
    auto page = ReadFile(index);
    if (!page) return WriteJSONError(w, 500, page.error().message());
    return sendDownload(w, id + ".html", "text/html; charset=utf-8", *page);
  }
  WriteJSONError(w, 400, "format must be html, pdf or zip");
}

}  // namespace

void registerLoadCompareRoutes(http::ServeMux& mux, std::shared_ptr<const Deps> d) {
  // Wraps a handler in the role check and, inside it, the feature check. Each wrapped handler
  // holds its own shared pointer, so the dependencies live as long as the routes do.
  auto with = [d](void (*fn)(const Deps&, http::ResponseWriter&, http::Request&)) {
    return api::core::RequireRole(
        Role::kViewer,
        api::core::RequireFeature(
            "jmeter", [d, fn](http::ResponseWriter& w, http::Request& r) { fn(*d, w, r); }));
  };
  mux.Handle("/api/loadtest/baseline", with(handleLoadBaseline));
  mux.Handle("/api/loadtest/compare", with(handleLoadCompare));
  mux.Handle("/api/loadtest/trend", with(handleLoadTrend));
  mux.Handle("/api/loadtest/export", with(handleLoadExport));
}

}  // namespace vl::modules::load_tests
