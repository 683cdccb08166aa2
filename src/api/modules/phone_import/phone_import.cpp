/*
 * Turns HTTP requests under /api/devices into calls on the devicesync library and its results into
 * JSON, a JPEG or an error status. RegisterDeviceSyncRoutes sets up the library and wraps each
 * handler in the same chain of role, feature, method and gate checks, so a handler runs only for a
 * request that passed them. Handlers keep no state of their own: the running import and the QR
 * pairing live in devicesync, which is why progress and cancel can be separate requests. Imports,
 * contact exports and network connections are audited with their outcome, while plain reads are
 * not. At shutdown StopDeviceSync ends what outlives its request.
 */
#include "api/modules/phone_import/phone_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "api/core/config/workspace_scope.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "audit/writer.h"
#include "auth/role.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/multipart.h"
#include "base/strings.h"
#include "devicesync/adb_network.h"
#include "devicesync/contacts.h"
#include "devicesync/exec.h"
#include "devicesync/imobile.h"
#include "devicesync/importer.h"
#include "devicesync/paths.h"
#include "devicesync/preview.h"
#include "devicesync/qr_pairing.h"
#include "devicesync/registry.h"
#include "devicesync/thumbnail.h"
#include "devicesync/vcard.h"
#include "httpx/httpx.h"

namespace vl::modules::phone_import {
namespace {

namespace ds = devicesync;

// Holds the switch, the feature's name in messages and the refusal text. The registered routes
// keep a pointer to it, so it must live as long as they do, as it does at namespace scope.
const api::core::DesktopGate kDeviceSyncGate{
    "VL_DEVICESYNC", "device import",
    "device import copies files off a phone plugged into the Velmora's own machine, and this "
    "panel is serving a workspace over the network — the USB ports on that machine are not "
    "yours, and anything imported would land on shared infrastructure. Run the panel on your "
    "desktop (VL_MODE=offline) to import from a phone, or set VL_DEVICESYNC=1 if this is a "
    "desktop instance reached through a proxy."};

// Request bodies: no real import or export request comes near these.
constexpr size_t kConnectBodyLimit = 4 << 10;
// 4 MiB. A preview or import request with a 5 MiB label is refused as unreadable.
constexpr size_t kImportBodyLimit = 4 << 20;
// Larger than the import limit because an export request may carry the contacts themselves.
constexpr size_t kExportBodyLimit = 16 << 20;
// 16 MiB for the whole form with all its parts, not for each file. The refusal text in
// handleContactsParse names the same limit, so change both together.
constexpr int64_t kUploadLimit = 16777216;
// Shared by all parts of one form. What no longer fits goes to a temporary file.
constexpr size_t kUploadInMemory = 8 << 20;
// Used when `max` is missing, is not a number or is below 1.
constexpr int kDefaultThumbSide = 320;

constexpr std::string_view kNeedDevice = "a device must be named";
// 400 "could not read the request: <reason>"
constexpr httpx::BodyError kUnreadable{"could not read the request", true};

// An empty string means the request is allowed; anything else is the reason to show.
std::string deviceSyncRefused(const http::Request& r) { return kDeviceSyncGate.Unavailable(r); }

// For errors whose kind decides the status. The connect and pairing handlers do not use it and
// answer 400 instead.
void answerError(http::ResponseWriter& w, const Error& err) {
  api::core::WriteJSONError(w, deviceErrorStatus(err), err.message());
}

// Answers 200 even when listing fails: the failure goes into `error` beside the provider states,
// so the caller still learns which transport is missing and why.
void handleDevices(http::ResponseWriter& w, http::Request& r) {
  std::vector<std::string> notes;
  // `notes` serves the failing case, where there is no list to take notes from. On success the
  // list brings its own.
  auto list = ds::Devices(&notes);
  json::Object o;
  // An empty list becomes null rather than []. Clients have to accept both, since a failed listing
  // sends `devices` as [].
  auto nullable = [](const auto& v) { return v.empty() ? json::Value(nullptr) : json::ToValue(v); };
  if (list) {
    o["devices"] = nullable(list->devices);
    o["providers"] = json::ToValue(ds::ProviderStatuses());
    o["warnings"] = nullable(list->notes);
    o["destination"] = ds::ImportRoot();
  } else {
    // `destination` is left out in this branch, so its absence goes together with `error`.
    o["devices"] = json::Array();
    o["providers"] = json::ToValue(ds::ProviderStatuses());
    o["warnings"] = nullable(notes);
    o["error"] = list.error().message();
  }
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

void handleBrowse(http::ResponseWriter& w, http::Request& r) {
  // Trimmed before the check, so "%20" counts as no device and gets the 400 here instead of a
  // lookup error.
  std::string device(TrimSpace(r.Query().Get("device")));
  if (device.empty()) return api::core::WriteJSONError(w, 400, kNeedDevice);
  // Passed on and echoed as sent. A path such as "../x" is refused by Browse, which answers with a
  // 400.
  std::string path = r.Query().Get("path");
  auto entries = ds::Browse(device, path);
  if (!entries) return answerError(w, entries.error());
  json::Object o;
  o["path"] = path;
  // An empty folder is sent as null, while an unreadable one is an error above.
  o["entries"] = entries->empty() ? json::Value(nullptr) : json::ToValue(*entries);
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

// For connect, pair and disconnect.
struct ConnectRequest {
  std::string address;
  // Read for "pair" alone.
  std::string code;
  std::string action;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("address", &ConnectRequest::address),
                           json::Field("code", &ConnectRequest::code),
                           json::Field("action", &ConnectRequest::action));
  }
};

// Has no failing path: when discovery is impossible, the reply is still 200 with no devices and a
// hint that says why.
void handleDiscover(http::ResponseWriter& w, http::Request& r) {
  auto found = ds::DiscoverNetworkDevices();
  json::Object o;
  o["devices"] = json::ToValue(found.devices);
  o["hint"] = found.hint;
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

void handleConnect(http::ResponseWriter& w, http::Request& r) {
  ConnectRequest req;
  if (!httpx::DecodeBody(w, r, req, kConnectBodyLimit, kUnreadable)) return;
  // Trimmed and lowercased, so " PAIR " selects "pair". An empty action means connect.
  std::string action = ToLower(TrimSpace(req.action));
  Result<std::string> answer;
  std::string audit;
  if (action.empty() || action == "connect") {
    audit = "device.connect";
    answer = ds::ConnectNetworkDevice(req.address);
  } else if (action == "pair") {
    audit = "device.pair";
    answer = ds::PairNetworkDevice(req.address, req.code);
  } else if (action == "disconnect") {
    audit = "device.disconnect";
    answer = ds::DisconnectNetworkDevice(req.address);
  } else {
    // Returns before any audit call, since nothing was attempted. The action is quoted as it was
    // sent.
    return api::core::WriteJSONError(w, 400, "unknown action " + req.action);
  }
  // The entry names the address the caller gave, without the default port that adb is handed.
  std::string target(TrimSpace(req.address));
  // Each failure here is a 400, whatever its kind, and its message goes both to the audit entry
  // and to the caller.
  if (!answer) {
    api::core::AuditRequest(r, audit, target, answer.error().message(), "error");
    return api::core::WriteJSONError(w, 400, answer.error().message());
  }
  api::core::AuditRequest(r, audit, target, *answer, "ok");
  json::Object o;
  o["message"] = *answer;
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

// One route for three methods: GET reports the state, DELETE cancels, and what remains is POST,
// because the route is registered for these three alone.
void handlePairQR(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return api::core::WriteJSON(w, 200, ds::QRPairingStatus());
  if (r.method == "DELETE") {
    // The reply is the same whether or not a pairing was running, so a client may cancel twice.
    ds::CancelQRPairing();
    json::Object o;
    o["state"] = "idle";
    return api::core::WriteJSON(w, 200, json::Value(std::move(o)));
  }
  // The pairing ends after this request: its entry is written from what is known now.
  auto [user, role] = api::core::RequestUser(r);
  // Filled in now because the callback below runs when the request no longer exists; it must not
  // touch `r` or `w`.
  audit::Entry base;
  base.User = user;
  base.Role = role;
  if (auto t = api::core::TenantFrom(r)) base.Tenant = t->Slug;
  base.Remote = api::core::ClientIP(r);
  // `base` is captured by value for that reason. The callback copies it, adds the outcome and
  // writes one entry.
  auto started = ds::StartQRPairing([base](const ds::PairingStatus& st) {
    audit::Entry e = base;
    e.Action = "device.pair.qr";
    e.Target = st.Device;
    e.Detail = st.State + ": " + st.Message;
    // Every final state other than "done" is recorded as an error, with the state's name at the
    // front of the detail.
    e.Result = st.State == "done" ? "ok" : "error";
    audit::Write(e);
  });
  // A refused start, for example without adb, gets no entry.
  if (!started) return api::core::WriteJSONError(w, 400, started.error().message());
  api::core::AuditRequest(r, "device.pair.qr.start", "", "showed a pairing code", "ok");
  api::core::WriteJSON(w, 200, *started);
}

void handleStats(http::ResponseWriter& w, http::Request& r) {
  // The id is not checked here: an empty one comes back from Stats as a malformed device id, which
  // is a 400.
  auto st = ds::Stats(r.Query().Get("device"));
  if (!st) return answerError(w, st.error());
  api::core::WriteJSON(w, 200, *st);
}

void handleThumb(http::ResponseWriter& w, http::Request& r) {
  const auto& q = r.Query();
  // A missing or unreadable size becomes 0 rather than an error.
  int64_t size = ParseNumber<int64_t>(q.Get("size")).value_or(0);
  int side = ParseNumber<int>(q.Get("max")).value_or(kDefaultThumbSide);
  // "0" is a valid number and passes the line above, so it is caught here. max=0, max=abc and no
  // max all give 320 and share one cached thumbnail.
  if (side < 1) side = kDefaultThumbSide;
  auto jpeg = ds::Thumbnail(q.Get("device"), q.Get("path"), size, side);
  if (!jpeg) {
    // Tested first because deviceErrorStatus does not know this error and would answer 400. The
    // fixed message replaces whatever detail was wrapped around it.
    if (jpeg.error().Is(ds::ErrNoThumbnail()))
      return api::core::WriteJSONError(w, 404, ds::ErrNoThumbnail().message());
    return answerError(w, jpeg.error());
  }
  w.Header().Set("Content-Type", "image/jpeg");
  // Lets the browser reuse the picture for 86400 seconds, one day, without asking again. Browser
  // caches go by the address, so a changed `size` in the query fetches a new one.
  w.Header().Set("Cache-Control", "private, max-age=86400, immutable");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Sends the headers, so they have to be set above.
  w.WriteHeader(200);
  (void)w.Write(*jpeg);
}

// Shared by preview and import. False means the error reply is already written, and the caller
// must return without writing another.
bool readImportRequest(http::ResponseWriter& w, http::Request& r, ds::ImportRequest& req) {
  if (!httpx::DecodeBody(w, r, req, kImportBodyLimit, kUnreadable)) return false;
  if (TrimSpace(req.DeviceID).empty()) {
    api::core::WriteJSONError(w, 400, kNeedDevice);
    return false;
  }
  return true;
}

// Takes the same body as an import, so a client can send one request to both. A preview is not
// audited.
void handlePreview(http::ResponseWriter& w, http::Request& r) {
  ds::ImportRequest req;
  if (!readImportRequest(w, r, req)) return;
  auto rep = ds::Preview(r.ctx, req);
  if (!rep) return answerError(w, rep.error());
  api::core::WriteJSON(w, 200, *rep);
}

void handleImport(http::ResponseWriter& w, http::Request& r) {
  ds::ImportRequest req;
  if (!readImportRequest(w, r, req)) return;
  // Runs within this request: the reply comes when the import has ended, so progress and cancel
  // arrive on other connections meanwhile.
  auto rep = ds::Import(r.ctx, req);
  if (!rep) {
    // The device's name comes with the report, so a failed import is logged under its bare id.
    api::core::AuditRequest(r, "device.import", req.DeviceID, rep.error().message(), "error");
    return answerError(w, rep.error());
  }
  // For two files of 2 bytes of which one fails: "1 copied, 0 skipped, 1 failed, 2 bytes → " and
  // the folder.
  std::string detail = Sprintf("%d copied, %d skipped, %d failed, %d bytes → %s", rep->Copied,
                               rep->Skipped, rep->Failed, rep->Bytes, rep->Destination);
  if (rep->DedupeFilesRemoved > 0)
    detail += Sprintf(" (deduplicated %d files, freed %d bytes)", rep->DedupeFilesRemoved,
                      rep->DedupeBytesFreed);
  // Cancelled is asked first, so a stopped import with failed files is still "cancelled". Without
  // a cancel, a single failed file makes it "partial". The HTTP status is 200 in all three cases.
  std::string result = rep->Cancelled ? "cancelled" : rep->Failed == 0 ? "ok" : "partial";
  api::core::AuditRequest(r, "device.import", Sprintf("%s (%s)", rep->Device, req.DeviceID), detail,
                          result);
  api::core::WriteJSON(w, 200, *rep);
}

void handleProgress(http::ResponseWriter& w, http::Request& r) {
  // Takes no device: the snapshot is of whichever import is running, and `active` is false when
  // none is.
  api::core::WriteJSON(w, 200, ds::Snapshot());
}

void handleCancel(http::ResponseWriter& w, http::Request& r) {
  // Tells whether there was an import to stop. An idle cancel is answered with `stopped` false and
  // leaves no audit entry.
  bool stopped = ds::Cancel();
  if (stopped) api::core::AuditRequest(r, "device.import.cancel", "", "", "ok");
  json::Object o;
  o["stopped"] = stopped;
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

void handleContacts(http::ResponseWriter& w, http::Request& r) {
  std::string device = r.Query().Get("device");
  // Only the check trims; the lookup gets the id as sent.
  if (TrimSpace(device).empty()) return api::core::WriteJSONError(w, 400, kNeedDevice);
  auto list = ds::Contacts(device);
  if (!list) return answerError(w, list.error());
  json::Object o;
  o["contacts"] = json::ToValue(*list);
  o["count"] = static_cast<int64_t>(list->size());
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

void handleContactsExport(http::ResponseWriter& w, http::Request& r) {
  ds::ContactExportRequest req;
  if (!httpx::DecodeBody(w, r, req, kExportBodyLimit, kUnreadable)) return;
  // Either source is enough: a device to read from, or contacts sent in the body, such as those
  // the parse route returned.
  if (TrimSpace(req.DeviceID).empty() && req.Contacts.empty())
    return api::core::WriteJSONError(w, 400, "a device must be named, or contacts supplied");
  // Without a device the label stands in, so an export labelled Team is logged as "vcf:Team".
  std::string target = !req.DeviceID.empty() ? req.DeviceID : "vcf:" + req.Label;
  auto rep = ds::ExportContacts(req);
  if (!rep) {
    api::core::AuditRequest(r, "device.contacts.export", target, rep.error().message(), "error");
    return answerError(w, rep.error());
  }
  std::string detail = Sprintf("%d contacts, %d bytes → %s", rep->Count, rep->Bytes, rep->Path);
  if (rep->Skipped > 0) detail += Sprintf(" (%d not selected)", rep->Skipped);
  // On success the name from the report goes in front, giving "Team (vcf:Team)".
  api::core::AuditRequest(r, "device.contacts.export", Sprintf("%s (%s)", rep->Device, target),
                          detail, "ok");
  api::core::WriteJSON(w, 200, *rep);
}

// One uploaded file: in memory while the form's share of memory lasts, else in a temporary
// file that goes with the request.
struct uploadedFile {
  std::string name;
  // The whole content while `spill` is empty; once spilled it is emptied and the file holds
  // everything.
  std::string data;
  std::string spill;  // path of the temporary file, when spilled
  std::optional<Error> err;
};

// Removes the temporary files of the vector on each way out of the handler. It holds a pointer, so
// it must be declared after the vector and is then destroyed before it.
struct spillCleanup {
  std::vector<uploadedFile>* files;
  ~spillCleanup() {
    for (auto& f : *files)
      if (!f.spill.empty()) ::unlink(f.spill.c_str());
  }
};

// Reads the current part to its end into `f`. `in_memory` is the running total over all parts of
// the form, and it counts only bytes that are still held in memory.
Result<void> readPart(http::MultipartReader& form, uploadedFile& f, size_t& in_memory) {
  char buf[64 << 10];
  // Below 0 the part is still in memory. Once a file is open, the rest of the part goes there,
  // even if memory becomes free.
  int fd = -1;
  for (;;) {
    auto n = form.Read(buf, sizeof buf);
    if (!n) {
      if (fd >= 0) ::close(fd);
      return Fail(n.error());
    }
    // Zero bytes mark the end of this part, not of the form.
    if (*n == 0) break;
    // With 6 MiB taken by an earlier file, the next one stays in memory for about 2 MiB and spills
    // at the first piece that would pass 8 MiB.
    if (fd < 0 && in_memory + *n <= kUploadInMemory) {
      f.data.append(buf, *n);
      in_memory += *n;
      continue;
    }
    if (fd < 0) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "vl-vcf-XXXXXX").string();
      // Replaces the XXXXXX in place with a unique name, so it needs the string's writable buffer,
      // and `tmpl` holds the real path afterwards.
      fd = ::mkstemp(tmpl.data());
      if (fd < 0) return Fail(Error::FromErrno("creating a temporary file", errno));
      // Recorded before the first write, so the caller can find and delete the file even if
      // writing fails.
      f.spill = tmpl;
      // Gives this part's share back to the later ones. It must come before the data is cleared,
      // because it counts by its size.
      in_memory -= f.data.size();
      // The bytes gathered so far go out first, ahead of the current piece, so the file keeps the
      // order of the upload.
      if (::write(fd, f.data.data(), f.data.size()) != static_cast<ssize_t>(f.data.size())) {
        ::close(fd);
        return Fail(Error::FromErrno("writing " + tmpl, errno));
      }
      f.data.clear();
      // clear() alone would keep the buffer's capacity.
      f.data.shrink_to_fit();
    }
    if (::write(fd, buf, *n) != static_cast<ssize_t>(*n)) {
      // Kept because close() may overwrite errno before the error is built.
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno("writing " + f.spill, e));
    }
  }
  if (fd >= 0) ::close(fd);
  return Ok();
}

// Reads the whole form first, then parses each file and merges the results with the contacts the
// client already shows. One bad file does not fail the upload; it is named in `skipped` unless no
// file could be read.
void handleContactsParse(http::ResponseWriter& w, http::Request& r) {
  auto unreadable = [&](const std::string& why) {
    api::core::WriteJSONError(w, 400,
                              "could not read the upload: " + why + " — the limit is 16 MB");
  };
  auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
  if (!boundary) return unreadable(boundary.error().message());
  // Set before the reader pulls its first byte. A longer body then fails inside a read and ends as
  // the "could not read the upload" reply.
  r.LimitBody(kUploadLimit);
  http::MultipartReader form([&r](char* b, size_t n) { return r.Read(b, n); }, *boundary);
  std::vector<uploadedFile> files;
  spillCleanup cleanup{&files};
  std::string existing;
  size_t in_memory = 0;
  for (;;) {
    auto part = form.NextPart();
    // An error and the end of the form differ: here the result itself failed, while on the next
    // line it holds no further part.
    if (!part) return unreadable(part.error().message());
    if (!*part) break;
    if ((*part)->name == "file") {
      // Added before it is read, so a spill file created halfway is already in reach of the
      // cleanup.
      files.push_back({(*part)->filename, "", "", std::nullopt});
      if (auto read = readPart(form, files.back(), in_memory); !read)
        return unreadable(read.error().message());
    } else if ((*part)->name == "existing") {
      // Kept out of `files`, so it is neither parsed as a vCard nor counted as an uploaded file.
      uploadedFile f;
      if (auto read = readPart(form, f, in_memory); !read)
        return unreadable(read.error().message());
      if (!f.spill.empty()) {
        auto text = ReadFile(f.spill);
        ::unlink(f.spill.c_str());
        if (text) existing = std::move(*text);
      } else {
        existing = std::move(f.data);
      }
    }
  }
  if (files.empty()) return api::core::WriteJSONError(w, 400, "no file was uploaded");

  std::vector<std::vector<ds::Contact>> lists;
  int read_count = 0;
  // Text that is not a JSON contact list, or an empty list, is passed over without an error. A
  // valid list goes in first, and its name wins in the merge: "Anna B" stays over "Anna" from a
  // file.
  if (std::vector<ds::Contact> shown;
      !existing.empty() && json::Unmarshal(existing, shown) && !shown.empty()) {
    read_count += static_cast<int>(shown.size());
    lists.push_back(std::move(shown));
  }
  std::vector<std::string> names, skipped;
  for (auto& f : files) {
    std::string content;
    if (!f.spill.empty()) {
      // The body was capped at kUploadLimit, so a spilled part is smaller than this bound and is
      // read whole.
      auto text = ReadFileLimit(f.spill, static_cast<size_t>(kUploadLimit) + 1);
      if (!text) {
        skipped.push_back(f.name + ": " + text.error().message());
        continue;
      }
      content = std::move(*text);
    } else {
      content = std::move(f.data);
    }
    auto parsed = ds::ParseVCards(content);
    if (!parsed) {
      skipped.push_back(f.name + ": " + parsed.error().message());
      continue;
    }
    read_count += static_cast<int>(parsed->size());
    names.push_back(f.name);
    lists.push_back(std::move(*parsed));
  }
  // At least one file was uploaded and none was read, so each has left a reason and front()
  // exists. A list in `existing` does not prevent this 400.
  if (names.empty()) return api::core::WriteJSONError(w, 400, skipped.front());
  auto merged = ds::MergeContacts(lists);
  json::Object o;
  o["contacts"] = json::ToValue(merged);
  o["count"] = static_cast<int64_t>(merged.size());
  // Counted before merging: one shown contact and one card for the same person give `read` 2 and
  // `count` 1.
  o["read"] = read_count;
  o["files"] = json::ToValue(names);
  o["skipped"] = skipped.empty() ? json::Value(nullptr) : json::ToValue(skipped);
  api::core::WriteJSON(w, 200, json::Value(std::move(o)));
}

}  // namespace

bool DeviceSyncAvailable(const http::Request& r) { return deviceSyncRefused(r).empty(); }

bool StopDeviceSync(Duration limit) {
  // Cancelled first, since it could otherwise go on starting tool runs during the waits below.
  ds::CancelQRPairing();
  bool ended = ds::ReleaseDeviceMounts(limit);
  // The call stands left of && so that the tasks are stopped even when the mounts did not end in
  // time.
  return ds::StopDeviceTasks(limit) && ended;
}

// Is() also finds an error that was wrapped or set as a cause, so context can be added without
// changing the status. Anything not listed counts as the caller's mistake.
int deviceErrorStatus(const Error& err) {
  if (err.Is(ds::ErrDeviceGone())) return 404;
  if (err.Is(ds::ErrImportBusy())) return 409;
  if (err.Is(ds::ErrNoTransport())) return 503;
  if (err.Is(ds::ErrContactsUnsupported())) return 501;
  return 400;
}

void RegisterDeviceSyncRoutes(http::ServeMux& mux) {
  ds::Configure("imports");
  // Adds to a registry outside this code, so a test that wants its own providers has to replace
  // them after the registration.
  ds::RegisterBuiltinProviders();
  // Every route: the feature, its methods, then the desktop gate.
  auto guarded = [](std::vector<std::string_view> methods, http::Handler h) {
    return api::core::RequireRole(
        auth::Role::kOperator,
        api::core::OnThisMachine(
            {.Feature = "devicesync", .Methods = std::move(methods), .Gate = &kDeviceSyncGate},
            std::move(h)));
  };
  mux.Handle("/api/devices", guarded({"GET"}, handleDevices));
  mux.Handle("/api/devices/browse", guarded({"GET"}, handleBrowse));
  mux.Handle("/api/devices/discover", guarded({"GET"}, handleDiscover));
  mux.Handle("/api/devices/connect", guarded({"POST"}, handleConnect));
  // The order given here is the order in the Allow header of a 405.
  mux.Handle("/api/devices/pair/qr", guarded({"POST", "GET", "DELETE"}, handlePairQR));
  mux.Handle("/api/devices/stats", guarded({"GET"}, handleStats));
  mux.Handle("/api/devices/thumb", guarded({"GET"}, handleThumb));
  mux.Handle("/api/devices/preview", guarded({"POST"}, handlePreview));
  mux.Handle("/api/devices/contacts", guarded({"GET"}, handleContacts));
  mux.Handle("/api/devices/contacts/export", guarded({"POST"}, handleContactsExport));
  mux.Handle("/api/devices/contacts/parse", guarded({"POST"}, handleContactsParse));
  mux.Handle("/api/devices/import", guarded({"POST"}, handleImport));
  mux.Handle("/api/devices/progress", guarded({"GET"}, handleProgress));
  mux.Handle("/api/devices/cancel", guarded({"POST"}, handleCancel));
}

}  // namespace vl::modules::phone_import
