// /api/heapdump/list, capture, delete and fetch: the heap dumps kept on an environment's host.
#include <chrono>

#include "actions/heapdump.h"
#include "api/core/config/cfg.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/memory/heapdump_jattach.h"
#include "api/modules/memory/heapdump_ops.h"
#include "api/modules/memory/memory.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace vl::modules::memory {
namespace {

using actions::Env;

constexpr size_t kBodyLimit = 64 << 10;
// Applies to one run of the command, so a capture repeated after an install can take this long
// twice.
constexpr Duration kCaptureTimeout = std::chrono::minutes(20);

constexpr std::string_view kListNote =
    "A heap dump is a copy of everything the JVM was holding, secrets included. Fetch it, "
    "analyse it, then delete it.";
constexpr std::string_view kCaptureNote =
    "Captured on the host. It holds everything the JVM was holding, secrets included — fetch it, "
    "analyse it, then delete it.";

// One body for both POST routes: capture uses envId, pid, service and label, delete uses envId and
// name.
struct heapDumpRequest {
  std::string EnvID;
  int PID = 0;
  std::string Service;
  std::string Label;
  std::string Name;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("envId", &heapDumpRequest::EnvID),
                           Field("pid", &heapDumpRequest::PID, json::kOmitEmpty),
                           Field("service", &heapDumpRequest::Service),
                           Field("label", &heapDumpRequest::Label),
                           Field("name", &heapDumpRequest::Name));
  }
};

// Cut to 100 so that a long bad name is not echoed whole.
std::string badName(std::string_view name) {
  return "not a heap dump name: " + api::core::truncateDetail(name, 100);
}

void audit(http::Request& r, std::string action, const Env& env, std::string detail,
           std::string result) {
  api::core::AuditRequest(r, std::move(action), env.ID, std::move(detail), std::move(result));
}

json::Array dumpsJSON(const std::vector<heapDump>& dumps) {
  json::Array out;
  for (const auto& d : dumps) out.push_back(JsonEncode(d));
  return out;
}

// A host that cannot be listed gives a 502, which sets it apart from a host without dumps: that is
// a 200 with an empty array.
void handleList(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto env = resolveProcessEnvID(w, r, r.Query().Get("envId"));
  if (!env) return;
  auto dumps = listHeapDumps(api::core::Cfg(r), *env);
  if (!dumps) {
    api::core::WriteJSONError(w, 502, dumps.error().message());
    return;
  }
  api::core::WriteJSON(w, 200,
                       json::Object{{"env", env->ID},
                                    {"dir", actions::HeapDumpDir(*env)},
                                    {"dumps", dumpsJSON(*dumps)},
                                    {"note", kListNote}});
}

// Captures one process by pid or, when a service is named, that service, and judges the run by its
// output as well as by its error. The capture is audited before the replies on its result, so a
// refused or failed one is recorded too.
void handleCapture(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  heapDumpRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  auto env = resolveProcessEnvID(w, r, req.EnvID);
  if (!env) return;
  // A service of nothing but spaces counts as none, and the pid is then used.
  const std::string service(TrimSpace(req.Service));
  const std::string label = req.Label.empty() ? service : req.Label;
  // Made here from the label, the pid and the time; a name in the request is ignored. A repeated
  // run reuses it, as it is part of the command.
  const std::string name = actions::NewHeapDumpName(label, req.PID, Now());
  auto cmd = service.empty() ? actions::BuildHeapDumpCaptureCommand(req.PID, name, *env)
                             : actions::BuildServiceHeapDumpCaptureCommand(service, name, *env);
  // The command could not be built and nothing has run on the host yet, so the request gets the
  // blame with a 400.
  if (!cmd) {
    api::core::WriteJSONError(w, 400, cmd.error().message());
    return;
  }
  // Taken before the first run, so tookMs also covers an install and the second run.
  auto started = std::chrono::steady_clock::now();
  auto store = api::core::Cfg(r);
  auto res = api::core::RunEnvCommandTimeout(store, *cmd, kCaptureTimeout, *env);
  std::string installed;
  // Looked for only in a service capture. The second run's output is not searched for the marker,
  // so there is one repeat at most.
  if (!service.empty() && res.output.find("VL_NOJATTACH") != std::string::npos) {
    // The image has no dump tool and the host none to lend: install the panel's copy and try
    // once more.
    auto tool = InstallJattachForEnv(store, *env);
    // The install is a change to the host of its own, so it gets an entry apart from the
    // capture's, whether it worked or not.
    audit(r, "heapdump.jattach.install", *env,
          tool ? api::core::truncateDetail(*tool, 200) : std::string(),
          auditResult(tool ? std::nullopt : std::optional<Error>(tool.error())));
    if (!tool) {
      api::core::WriteJSONError(w, 400, tool.error().message());
      return;
    }
    installed = *tool;
    res = api::core::RunEnvCommandTimeout(store, *cmd, kCaptureTimeout, *env);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
  // Status 0 means the output reports no refusal; any other value is the HTTP status to answer
  // with.
  auto [status, message] = heapDumpFailure(res.output);
  const int64_t size = heapDumpSize(res.output);
  // A script that exited cleanly can still report a refusal or no file: both are failures.
  std::optional<Error> failure = res.error;
  // A refusal in the output replaces the run's own error, and a missing size counts only when
  // there is neither. The replies below go in the same order, so the audit entry and the client
  // name the same cause.
  if (status != 0) failure = Error(message);
  if (!failure && size < 1) failure = Error("the dump command reported no file");
  const std::string detail =
      service.empty() ? Sprintf("pid %d file=%s", req.PID, name)
                      : "service " + api::core::truncateDetail(service, 100) + " file=" + name;
  audit(r, "heapdump.capture", *env, detail, auditResult(failure));
  if (status != 0) {
    api::core::WriteJSONError(w, status, message);
    return;
  }
  if (!res.ok()) {
    api::core::WriteJSONError(w, 502, res.error->message());
    return;
  }
  // The run gave no error and yet no size, so up to 300 characters of what the host printed go
  // into the reply as the only clue.
  if (size < 1) {
    api::core::WriteJSONError(w, 502,
                              "the dump command finished but reported no file; the host said: " +
                                  api::core::truncateDetail(TrimSpace(res.output), 300));
    return;
  }
  api::core::WriteJSON(
      w, 200,
      json::Object{{"env", env->ID},
                   {"name", name},
                   {"dir", actions::HeapDumpDir(*env)},
                   {"sizeBytes", size},
                   {"tookMs", took},
                   {"note", installed.empty() ? std::string(kCaptureNote)
                                              : "This image ships no dump tool, so jattach was "
                                                "installed at " +
                                                    installed +
                                                    " and used inside the container (and "
                                                    "removed from it afterwards). " +
                                                    std::string(kCaptureNote)}});
}

// Checks the name before it is used on the host, and audits the deletion whether or not it worked.
void handleDelete(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  heapDumpRequest req;
  if (!httpx::DecodeBody(w, r, req, kBodyLimit)) return;
  auto env = resolveProcessEnvID(w, r, req.EnvID);
  if (!env) return;
  if (!actions::ValidHeapDumpName(req.Name)) {
    api::core::WriteJSONError(w, 400, badName(req.Name));
    return;
  }
  auto done = deleteHeapDump(api::core::Cfg(r), req.Name, *env);
  audit(r, "heapdump.delete", *env, "file=" + req.Name,
        auditResult(done ? std::nullopt : std::optional<Error>(done.error())));
  if (!done) {
    api::core::WriteJSONError(w, 502, done.error().message());
    return;
  }
  api::core::WriteJSON(w, 200, json::Object{{"env", env->ID}, {"deleted", req.Name}});
}

// The response as the destination of a stream.
class ResponseSink : public ssh::Writer {
 public:
  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  // Passes a failed write back, for instance when the client has hung up, so that the streaming
  // side can learn of it and stop.
  Result<void> Write(std::string_view data) override {
    if (auto n = w_.Write(data); !n) return std::unexpected(n.error());
    return Ok();
  }

 private:
  http::ResponseWriter& w_;
};

// Passes the dump from the host to the client as it arrives. Whatever can be refused is checked
// before the headers go out, since the status cannot be changed after that.
void handleFetch(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto env = resolveProcessEnvID(w, r, r.Query().Get("envId"));
  if (!env) return;
  const std::string name(TrimSpace(r.Query().Get("name")));
  if (!actions::ValidHeapDumpName(name)) {
    api::core::WriteJSONError(w, 400, badName(name));
    return;
  }
  auto store = api::core::Cfg(r);
  // The listing settles the 404 and supplies the size for Content-Length, both needed before the
  // first byte.
  auto dumps = listHeapDumps(store, *env);
  if (!dumps) {
    api::core::WriteJSONError(w, 502, dumps.error().message());
    return;
  }
  auto it =
      std::find_if(dumps->begin(), dumps->end(), [&](const heapDump& d) { return d.Name == name; });
  if (it == dumps->end()) {
    api::core::WriteJSONError(w, 404, "no such heap dump on " + env->ID + ": " + name);
    return;
  }
  // Written before the transfer begins, so "ok" means the fetch was let through, not that it
  // finished.
  audit(r, "heapdump.fetch", *env, Sprintf("file=%s bytes=%d", name, it->SizeBytes), "ok");
  auto& h = w.Header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  // Comes from the listing, so a client whose transfer breaks off can tell by receiving fewer
  // bytes than announced.
  h.Set("Content-Length", std::to_string(it->SizeBytes));
  // Tells browsers and proxies not to keep a copy of the dump.
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  ResponseSink sink(w);
  // The 200 has already been sent, so an error here can only be logged.
  if (auto ok = streamHeapDump(store, name, sink, *env); !ok) {
    log::Printf("heap dump fetch %s/%s: %v", env->ID, name, ok.error().message());
  }
}

}  // namespace

void RegisterHeapDumpRoutes(http::ServeMux& mux) {
  using auth::Role;
  // Wraps a handler in two checks, the role outside and the "metrics" feature inside. The role
  // differs by route: kOperator for the list, kDeployer to capture or delete, and kAdmin to fetch,
  // the one route that hands out the dump's contents.
  auto gate = [](Role min, http::Handler h) {
    return api::core::RequireRole(min, api::core::RequireFeature("metrics", std::move(h)));
  };
  mux.Handle("/api/heapdump/list", gate(Role::kOperator, handleList));
  mux.Handle("/api/heapdump/capture", gate(Role::kDeployer, handleCapture));
  mux.Handle("/api/heapdump/delete", gate(Role::kDeployer, handleDelete));
  mux.Handle("/api/heapdump/fetch", gate(Role::kAdmin, handleFetch));
}

}  // namespace vl::modules::memory
