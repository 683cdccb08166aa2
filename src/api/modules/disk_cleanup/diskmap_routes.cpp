// The /api/diskmap/ and /api/dupfind/ routes: access checks, request decoding, the batch limit
// and confirmation of deletions, audit summaries and the mapping of engine errors to statuses.
// The engines keep all state; these handlers keep none.
#include <fmt/format.h>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/disk_cleanup/disk_cleanup.h"
#include "api/modules/disk_cleanup/route_support.h"
#include "api/modules/disk_cleanup/summaries.h"
#include "auth/role.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::disk_cleanup {

namespace {

// 4 << 20 is 4,194,304 bytes. A full batch of 500 unescaped paths of 4096 bytes each comes to
// about 2 MB, so such a batch still fits and the limit on the number of paths is the one that is
// met first.
constexpr size_t kBodyLimit = 4 << 20;
// Longest audit detail of an analysis or a search. The mark that truncation adds comes on top of
// it.
constexpr size_t kSummaryLimit = 1000;
// Deletion details list the requested paths and so get more room than the other summaries.
constexpr size_t kDeleteDetailLimit = 2000;
// The limit itself is allowed: 500 paths pass and 501 are refused.
constexpr size_t kMaxPaths = 500;

constexpr std::string_view kNameAnalyze = "name the location to analyze";
constexpr std::string_view kNameSearch = "name the location to search";
constexpr std::string_view kMapConfirm =
    "this deletes files, and a directory takes everything inside it: resend with confirm set "
    "to true";
constexpr std::string_view kMapEmpty =
    "name what to delete — an empty list is not taken to mean all of it";
// A format template, filled in by deletionAllowed: the first placeholder takes the number of paths
// sent, the second the limit. The dupfind text below has to keep the same two in the same order.
constexpr std::string_view kMapLimit =
    "{} paths in one request is more than this will take (limit {}) — delete in smaller batches";
constexpr std::string_view kFindConfirm = "this deletes files: resend with confirm set to true";
constexpr std::string_view kFindEmpty =
    "name the copies to delete — an empty list is not taken to mean all of them";
constexpr std::string_view kFindLimit =
    "{} files in one request is more than this will take (limit {}) — delete in smaller batches";
// Sent in place of the engine's own text for a location without results, because it tells the user
// which button to press. The same holds for the search text below.
constexpr std::string_view kNotMeasured =
    "nothing has been measured for this location yet — press Analyze first";
constexpr std::string_view kNotSearched =
    "no duplicates have been searched for in this location yet — press Search first";

// One body shape shared by the analyze, tree, largest and delete routes. Each handler reads just
// the fields it needs and ignores the rest. A field missing from the body keeps its default, so a
// deletion that leaves out confirm is refused.
struct diskMapRequest {
  std::string scope;
  std::string rel;
  // "class" is a reserved word in C++, so the member has another name than its JSON key.
  std::string cls;
  int64_t minBytes = 0;
  std::vector<std::string> paths;
  bool confirm = false;
  // Ties the JSON keys to the members. A new member has to be listed here as well, or the decoder
  // will not fill it.
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("scope", &diskMapRequest::scope), Field("rel", &diskMapRequest::rel),
        Field("class", &diskMapRequest::cls), Field("minBytes", &diskMapRequest::minBytes),
        Field("paths", &diskMapRequest::paths), Field("confirm", &diskMapRequest::confirm));
  }
};

// The body shared by the search, results and delete routes of dupfind. minBytes matters to the
// search alone, and paths and confirm to the deletion.
struct dupFindRequest {
  std::string scope;
  int64_t minBytes = 0;
  std::vector<std::string> paths;
  bool confirm = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("scope", &dupFindRequest::scope), Field("minBytes", &dupFindRequest::minBytes),
        Field("paths", &dupFindRequest::paths), Field("confirm", &dupFindRequest::confirm));
  }
};

// Turns an engine error into a reply, with the first matching kind deciding. An unknown scope is
// 404, a missing measurement or a running job is 409 and a bad path is 400. A scope reserved for
// admins goes through RefuseRequest, which needs the request too. Whatever matches none of these,
// such as a folder that cannot be read, ends as a 500 with the engine's text.
void writeDiskMapError(http::ResponseWriter& w, const http::Request& r, const Error& e) {
  if (e.Is(diskmap::ErrNoScope)) return api::core::WriteJSONError(w, 404, e.message());
  if (e.Is(diskmap::ErrAdminOnly)) return api::core::RefuseRequest(w, r, e.message());
  if (e.Is(diskmap::ErrNotAnalyzed)) return api::core::WriteJSONError(w, 409, kNotMeasured);
  if (e.Is(diskmap::ErrBusy)) return api::core::WriteJSONError(w, 409, e.message());
  if (e.Is(diskmap::ErrPath)) return api::core::WriteJSONError(w, 400, e.message());
  api::core::WriteJSONError(w, 500, e.message());
}

void writeDupFindError(http::ResponseWriter& w, const http::Request& r, const Error& e) {
  if (e.Is(dupfind::ErrNoScope)) return api::core::WriteJSONError(w, 404, e.message());
  if (e.Is(dupfind::ErrAdminOnly)) return api::core::RefuseRequest(w, r, e.message());
  if (e.Is(dupfind::ErrNotSearched)) return api::core::WriteJSONError(w, 409, kNotSearched);
  if (e.Is(dupfind::ErrBusy)) return api::core::WriteJSONError(w, 409, e.message());
  // The kind for a bad path is diskmap's, here as well, so both groups of routes answer such a
  // path with 400.
  if (e.Is(diskmap::ErrPath)) return api::core::WriteJSONError(w, 400, e.message());
  api::core::WriteJSONError(w, 500, e.message());
}

// The answer is turned round on purpose: needsElevation says that rights were lacking, while the
// text it fills reads "panel elevated:". A true flag therefore gives "false".
std::string elevatedText(bool needsElevation) { return needsElevation ? "false" : "true"; }

// The confirmation, the empty list and the batch limit, before the engine sees a deletion.
bool deletionAllowed(http::ResponseWriter& w, bool confirm, const std::vector<std::string>& paths,
                     std::string_view need_confirm, std::string_view empty,
                     std::string_view limit) {
  // Confirmation comes first, so a request that lacks both confirm and paths is told about
  // confirm.
  if (!confirm) {
    api::core::WriteJSONError(w, 400, need_confirm);
    return false;
  }
  if (paths.empty()) {
    api::core::WriteJSONError(w, 400, empty);
    return false;
  }
  if (paths.size() > kMaxPaths) {
    // The template arrives as a parameter, so fmt cannot check it at compile time and has to be
    // told so with runtime. A template with more than two placeholders would compile and then
    // throw here.
    api::core::WriteJSONError(w, 400, fmt::format(fmt::runtime(limit), paths.size(), kMaxPaths));
    return false;
  }
  return true;
}

// Cancelling when nothing is running is not an error: the reply is still 200, with canceled set to
// false.
void writeCanceled(http::ResponseWriter& w, bool canceled) {
  json::Object o;
  o["canceled"] = canceled;
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

}  // namespace

// Builds the audit detail of an analysis, for example "1.5 KB across 3 files in 2 directories
// (850ms)" for 1536 bytes. The notes on a cancelled walk and on unreadable locations are added
// only when they apply.
std::string analyzeSummary(const diskmap::Scan& s) {
  std::string out = fmt::format("{} across {} files in {} directories ({})", humanBytes(s.bytes),
                                s.files, s.dirs, s.elapsed);
  if (s.partial) out += "; canceled part way";
  if (s.denied > 0) {
    out += fmt::format("; {} location(s) unreadable (panel elevated: {})", s.denied,
                       elevatedText(s.needsElevation));
  }
  // The cut comes last, so the limit covers the whole text with all its notes.
  return api::core::truncateDetail(out, kSummaryLimit);
}

std::string searchSummary(const dupfind::Result& r) {
  // The list of groups may be absent altogether, which counts as zero groups here.
  size_t groups = r.groups ? r.groups->size() : 0;
  std::string out =
      fmt::format("{} reclaimable across {} group(s); {} file(s) considered, {} compared ({})",
                  humanBytes(r.wasted), groups, r.scanned, r.compared, r.elapsed);
  if (r.partial) out += "; canceled part way";
  if (r.denied > 0) {
    out += fmt::format("; {} unreadable (panel elevated: {})", r.denied,
                       elevatedText(r.needsElevation));
  }
  return api::core::truncateDetail(out, kSummaryLimit);
}

// Builds the audit detail of a deletion. The freed size and the file count are written even when
// they are 0, and the other counts only when they are above 0. The list at the end holds the paths
// as requested, so refused and missing ones appear in it too.
std::string mapDeleteSummary(const diskmap::DeleteResult& r,
                             const std::vector<std::string>& paths) {
  std::string out = fmt::format("freed {} across {} file(s)", humanBytes(r.bytes), r.files);
  // One gives "1 directory" and two give "2 directories".
  if (r.dirs >= 1) {
    out += fmt::format(" and {} director{} removed whole", r.dirs, r.dirs == 1 ? "y" : "ies");
  }
  if (r.canceled) out += "; stopped part way by the operator";
  if (r.missing > 0) out += fmt::format("; {} already gone", r.missing);
  if (r.inUse > 0) out += fmt::format("; {} in use", r.inUse);
  if (r.denied > 0) {
    out += fmt::format("; {} refused for lack of permission (panel elevated: {})", r.denied,
                       elevatedText(r.needsElevation));
  }
  if (r.refused > 0) out += fmt::format("; {} refused by the path guard", r.refused);
  // The paths stand last because they can be long: when the text is cut, they are what gets lost,
  // while the counts before them stay.
  out += ": " + Join(paths, ", ");
  return api::core::truncateDetail(out, kDeleteDetailLimit);
}

// Works like mapDeleteSummary, with one more note: keptLast counts the files that were refused
// because deleting them would have left no copy.
std::string findDeleteSummary(const dupfind::DeleteResult& r,
                              const std::vector<std::string>& paths) {
  std::string out = fmt::format("freed {} across {} copy/ies", humanBytes(r.bytes), r.files);
  if (r.keptLast >= 1) out += fmt::format("; {} refused as the last remaining copy", r.keptLast);
  if (r.missing > 0) out += fmt::format("; {} already gone", r.missing);
  if (r.inUse > 0) out += fmt::format("; {} in use", r.inUse);
  if (r.denied > 0) {
    out += fmt::format("; {} refused for lack of permission (panel elevated: {})", r.denied,
                       elevatedText(r.needsElevation));
  }
  if (r.refused > 0) out += fmt::format("; {} refused by the guard", r.refused);
  out += ": " + Join(paths, ", ");
  return api::core::truncateDetail(out, kDeleteDetailLimit);
}

namespace {

// Puts the checks of hostGuarded in front of a handler, so the handlers below start with a request
// whose role and method have already been accepted.
http::Handler guarded(auth::Role min, std::vector<std::string_view> methods, http::Handler h) {
  return hostGuarded(min, std::move(methods), std::move(h));
}

}  // namespace

// The handlers capture the shared pointer by value, which keeps the engine alive for as long as
// the mux holds them. They all share the one engine, and that is what lets progress and cancel
// reach an analysis started by another request. Without an engine in deps each call of this
// function creates its own, so a caller that needs to reach the engine has to pass it in.
void RegisterDiskMapRoutes(http::ServeMux& mux, Deps deps) {
  std::shared_ptr<diskmap::Engine> eng =
      deps.diskmap ? deps.diskmap : std::make_shared<diskmap::Engine>();
  using auth::Role;

  mux.Handle("/api/diskmap/scopes",
             guarded(Role::kOperator, {"GET"}, [eng](http::ResponseWriter& w, http::Request& r) {
               json::Object o;
               // The list is not filtered by role. An operator sees the admin-only scopes too, and
               // the admin flag in the same reply lets the client tell what it can use.
               o["scopes"] = json::ToValue(eng->Scopes());
               o["classes"] = json::ToValue(diskmap::Classes());
               o["admin"] = hostCleanAdmin(r);
               o["platform"] = "linux";
               o["elevated"] = eng->Elevated();
               api::core::WriteJSON(w, 200, json::Value(std::move(o)));
             }));

  mux.Handle("/api/diskmap/analyze",
             guarded(Role::kOperator, {"POST"}, [eng](http::ResponseWriter& w, http::Request& r) {
               diskMapRequest req;
               if (!decodeRequest(w, r, req, kBodyLimit)) return;
               // Catches a missing or blank scope with a text that says what to do. The tree and
               // largest routes leave this to the engine, where an empty scope ends as a 404.
               if (TrimSpace(req.scope).empty()) {
                 return api::core::WriteJSONError(w, 400, kNameAnalyze);
               }
               auto res = eng->Analyze(req.scope, hostCleanAdmin(r));
               // The result carries a scan or an error in two separate fields, so err may be read
               // only once scan is known to be empty.
               if (!res.scan) return writeDiskMapError(w, r, *res.err);
               // Refused and failed analyses have already returned, so they leave no entry here. A
               // cancelled one does come this far: it has a partial scan, is audited as such and
               // is answered with 200.
               auditDone(r, "diskmap.analyze", res.scan->scope.id, analyzeSummary(*res.scan));
               api::core::WriteJSON(w, 200, *res.scan);
             }));

  mux.Handle("/api/diskmap/tree",
             guarded(Role::kOperator, {"POST"}, [eng](http::ResponseWriter& w, http::Request& r) {
               diskMapRequest req;
               if (!decodeRequest(w, r, req, kBodyLimit)) return;
               // Reads from an earlier analysis and does not start one. Without a measurement the
               // reply is 409, and a successful read is not audited.
               auto l = eng->Tree(req.scope, req.rel, hostCleanAdmin(r));
               if (!l) return writeDiskMapError(w, r, l.error());
               api::core::WriteJSON(w, 200, *l);
             }));

  mux.Handle("/api/diskmap/largest",
             guarded(Role::kOperator, {"POST"}, [eng](http::ResponseWriter& w, http::Request& r) {
               diskMapRequest req;
               if (!decodeRequest(w, r, req, kBodyLimit)) return;
               auto l = eng->Largest(req.scope, req.cls, req.minBytes, hostCleanAdmin(r));
               if (!l) return writeDiskMapError(w, r, l.error());
               api::core::WriteJSON(w, 200, *l);
             }));

  mux.Handle("/api/diskmap/progress",
             guarded(Role::kOperator, {"GET"}, [eng](http::ResponseWriter& w, http::Request& r) {
               api::core::WriteJSON(w, 200, eng->Snapshot());
             }));

  mux.Handle("/api/diskmap/cancel",
             guarded(Role::kOperator, {"POST"}, [eng](http::ResponseWriter& w, http::Request& r) {
               writeCanceled(w, eng->Cancel());
             }));

  // The one diskmap route that asks for the admin role. An operator is turned away before the body
  // is read, even for a scope the operator may analyze.
  mux.Handle("/api/diskmap/delete",
             guarded(Role::kAdmin, {"POST"}, [eng](http::ResponseWriter& w, http::Request& r) {
               diskMapRequest req;
               if (!decodeRequest(w, r, req, kBodyLimit)) return;
               if (!deletionAllowed(w, req.confirm, req.paths, kMapConfirm, kMapEmpty, kMapLimit)) {
                 return;
               }
               auto res = eng->Delete(req.scope, req.paths, hostCleanAdmin(r));
               if (!res) return writeDiskMapError(w, r, res.error());
               // The entry is written before the reply, so the deletion is on record even if the
               // client has gone away. A partly refused deletion takes this path too and shows its
               // refusals in the counts.
               auditDone(r, "diskmap.delete", req.scope, mapDeleteSummary(*res, req.paths));
               api::core::WriteJSON(w, 200, *res);
             }));
}

// The same arrangement as for diskmap, with one dupfind engine shared by all handlers of this
// call.
void RegisterDupFindRoutes(http::ServeMux& mux, Deps deps) {
  std::shared_ptr<dupfind::Engine> eng =
      deps.dupfind ? deps.dupfind : std::make_shared<dupfind::Engine>();
  using auth::Role;

  mux.Handle("/api/dupfind/search",
             guarded(Role::kOperator, {"POST"}, [eng](http::ResponseWriter& w, http::Request& r) {
               dupFindRequest req;
               if (!decodeRequest(w, r, req, kBodyLimit)) return;
               if (TrimSpace(req.scope).empty()) {
                 return api::core::WriteJSONError(w, 400, kNameSearch);
               }
               auto res = eng->Search(req.scope, req.minBytes, hostCleanAdmin(r));
               if (!res.result) return writeDupFindError(w, r, *res.err);
               auditDone(r, "dupfind.search", res.result->scope.id, searchSummary(*res.result));
               api::core::WriteJSON(w, 200, *res.result);
             }));

  mux.Handle("/api/dupfind/results",
             guarded(Role::kOperator, {"POST"}, [eng](http::ResponseWriter& w, http::Request& r) {
               dupFindRequest req;
               if (!decodeRequest(w, r, req, kBodyLimit)) return;
               auto res = eng->Cached(req.scope);
               if (!res) return writeDupFindError(w, r, res.error());
               // Cached is not told who is asking, unlike the engine calls that take the admin
               // flag, so the role has to be checked here against the scope of the result. Without
               // this check an operator could read the file names that an admin's search found in
               // an admin-only scope.
               if (res->scope.adminOnly && !hostCleanAdmin(r)) {
                 return writeDupFindError(w, r, dupfind::ErrAdminOnly);
               }
               api::core::WriteJSON(w, 200, *res);
             }));

  mux.Handle("/api/dupfind/progress",
             guarded(Role::kOperator, {"GET"}, [eng](http::ResponseWriter& w, http::Request& r) {
               api::core::WriteJSON(w, 200, eng->Snapshot());
             }));

  mux.Handle("/api/dupfind/cancel",
             guarded(Role::kOperator, {"POST"}, [eng](http::ResponseWriter& w, http::Request& r) {
               writeCanceled(w, eng->Cancel());
             }));

  mux.Handle(
      "/api/dupfind/delete",
      guarded(Role::kAdmin, {"POST"}, [eng](http::ResponseWriter& w, http::Request& r) {
        dupFindRequest req;
        if (!decodeRequest(w, r, req, kBodyLimit)) return;
        // The same three checks as for diskmap but with dupfind's own texts, as this route removes
        // single copies and not whole directories.
        if (!deletionAllowed(w, req.confirm, req.paths, kFindConfirm, kFindEmpty, kFindLimit)) {
          return;
        }
        auto res = eng->Delete(req.scope, req.paths, hostCleanAdmin(r));
        if (!res) return writeDupFindError(w, r, res.error());
        auditDone(r, "dupfind.delete", req.scope, findDeleteSummary(*res, req.paths));
        api::core::WriteJSON(w, 200, *res);
      }));
}

}  // namespace vl::modules::disk_cleanup
