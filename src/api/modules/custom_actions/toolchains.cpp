#include <mutex>

#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/custom_actions/code.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "coderun/probe.h"

namespace vl::modules::custom_actions {

using auth::Role;
namespace {

using namespace std::chrono_literals;

constexpr Duration kProbeLimit = 180s;
constexpr size_t kDetectBodyLimit = 4096;
constexpr size_t kSaveBodyLimit = 16384;
constexpr std::string_view kPanelLabel = "the panel host";
constexpr std::string_view kPanelInWorkspaceMode =
    "the velmora host is not available in workspace mode; pick an environment";

// Saves of pins read, change and write the whole document; one lock keeps two of them from
// losing each other's change. Probe and check runs happen before it is taken.
std::mutex& pinsMu() {
  static std::mutex mu;
  return mu;
}

struct detectRequest {
  std::string EnvID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("envId", &detectRequest::EnvID));
  }
};

struct pinRequest {
  std::string EnvID;
  std::string Language;
  std::string Path;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("envId", &pinRequest::EnvID),
                           Field("language", &pinRequest::Language),
                           Field("path", &pinRequest::Path));
  }
};

bool posixType(std::string_view type) {
  return type.empty() || type == "linux" || type == "docker" || type == "k8s";
}

json::Value languagesJSON() {
  json::Array out;
  for (const auto& l : coderun::All()) {
    json::Object o;
    o["id"] = l.ID;
    o["label"] = l.Label;
    o["file"] = l.File;
    o["tool"] = l.Tool;
    o["fence"] = l.Fence;
    out.push_back(std::move(o));
  }
  return out;
}

json::Value pinsJSON(const Toolchains& doc, const std::string& key) {
  auto it = doc.find(key);
  if (it == doc.end()) return json::Object{};
  return json::ToValue(it->second);
}

// The target of a route, or nullopt once it has answered the refusal.
std::optional<toolchainTarget> resolveToolchainTarget(http::ResponseWriter& w, http::Request& r,
                                                      std::string_view param, Role min, bool runs) {
  std::string key(TrimSpace(param));
  if (key.empty() || key == "local") key = "panel";
  const std::string words = "language runtimes on " + key;
  if (key == "panel") {
    if (api::core::SaaSMode()) {
      api::core::WriteJSONError(w, 403, kPanelInWorkspaceMode);
      return std::nullopt;
    }
    // The panel's own machine is held to the scope of the environment "local", as panel-host
    // runs are: a token limited to other environments may neither probe nor pin it.
    if (!api::core::EnsureEnvRole(w, r, "local", min, words)) return std::nullopt;
    return toolchainTarget{"panel", {}, std::string(kPanelLabel), false};
  }
  auto loaded = api::core::LoadEnvForRequest(
      w, r, key, {.scope = api::core::EnvAccess::Scope::kAfter, .role = min, .words = words});
  if (!loaded) return std::nullopt;
  const auto& env = *loaded;
  if (runs) {
    if (env.Type == "windows") {
      if (auto reach = api::core::WinRMReachable(env); !reach) {
        api::core::WriteJSONError(w, 400, reach.error().message());
        return std::nullopt;
      }
    } else if (!posixType(env.Type)) {
      api::core::WriteJSONError(
          w, 400, Sprintf("language runtimes are not supported on %s environments", env.Type));
      return std::nullopt;
    }
  }
  toolchainTarget t;
  t.key = key;
  t.label = env.Name.empty() ? env.ID : env.Name;
  t.powerShell = env.IsPowerShell() || api::core::RemoteWindows(env);
  t.env = std::move(env);
  return t;
}

}  // namespace

Result<Toolchains> loadToolchainsIn(const Context& ctx, cfgstore::Store& store) {
  Toolchains doc;
  auto text = cfgstore::ReadExisting(ctx, store, kToolchainsDoc);
  if (!text) return Fail(Sprintf("reading %s: %v", std::string(kToolchainsDoc), text.error()));
  if (!*text) return doc;
  if (!json::Unmarshal(**text, doc)) return Toolchains{};
  return doc;
}

Result<void> writeToolchains(const Context& ctx, cfgstore::Store& store, const Toolchains& doc) {
  return store.Write(ctx, kToolchainsDoc, json::WriteIndent(json::ToValue(doc)) + "\n");
}

std::pair<std::string, std::optional<Error>> runToolchainProbe(
    const std::shared_ptr<cfgstore::Store>& store, const std::string& posix,
    const std::string& powershell, const toolchainTarget& t) {
  const std::string& script = t.powerShell ? powershell : posix;
  if (t.key == "panel") {
    auto res = api::core::RunLocalShell(script, kProbeLimit);
    return {res.output, res.error};
  }
  std::string line = script;
  if (!t.powerShell && !api::core::IsLocalEnv(t.env)) {
    line = "sh -c '" + ReplaceAll(script, "'", "'\\''") + "'";
  }
  auto res = api::core::RunEnvCommandTimeout(store, line, kProbeLimit, t.env);
  return {res.output, res.error};
}

namespace {
// The probe runner of the deps, else the real one.
ToolchainProbeRunner probeOf(const Deps& deps) {
  return deps.toolchain_probe ? deps.toolchain_probe : ToolchainProbeRunner(runToolchainProbe);
}
}  // namespace

void handleToolchains(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto t = resolveToolchainTarget(w, r, r.Query().Get("env"), Role::kOperator, false);
  if (!t) return;
  auto pins = loadToolchainsIn(r.ctx, *api::core::Cfg(r));
  if (!pins) return api::core::WriteJSONError(w, 500, pins.error().message());
  json::Object o;
  o["env"] = t->key;
  o["label"] = t->label;
  o["pins"] = pinsJSON(*pins, t->key);
  o["languages"] = languagesJSON();
  api::core::WriteJSON(w, 200, o);
}

void handleToolchainsDetect(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  detectRequest req;
  if (!httpx::DecodeBody(w, r, req, kDetectBodyLimit)) return;
  auto t = resolveToolchainTarget(w, r, req.EnvID, Role::kOperator, true);
  if (!t) return;
  auto store = api::core::Cfg(r);
  auto loaded = loadToolchainsIn(r.ctx, *store);
  if (!loaded) return api::core::WriteJSONError(w, 500, loaded.error().message());
  const Toolchains doc = std::move(*loaded);
  auto [output, err] = probeOf(deps)(store, coderun::ProbePOSIX(), coderun::ProbePowerShell(), *t);
  coderun::Installations found = coderun::ParseProbe(output);
  std::map<std::string, ToolchainPin> pins;
  if (auto it = doc.find(t->key); it != doc.end()) pins = it->second;
  std::vector<std::string> counts;
  bool any = false;
  for (const auto& l : coderun::All()) {
    auto& list = found[l.ID];
    auto pin = pins.find(l.ID);
    for (auto& in : list) {
      if (pin != pins.end() && in.Path == pin->second.Path) in.Pinned = true;
    }
    any = any || !list.empty();
    counts.push_back(Sprintf("%s %d", l.ID, list.size()));
  }
  api::core::AuditRequest(r, "custom_action.toolchains.detect", t->key, Join(counts, ", "),
                          err ? "error: " + err->message() : "ok");
  if (err && !any) {
    api::core::WriteJSONError(w, 502, err->message());
    return;
  }
  json::Object o;
  o["env"] = t->key;
  o["label"] = t->label;
  o["installations"] = json::ToValue(found);
  o["pins"] = pinsJSON(doc, t->key);
  o["languages"] = languagesJSON();
  if (err) o["warning"] = "the probe did not finish cleanly: " + err->message();
  api::core::WriteJSON(w, 200, o);
}

void handleToolchainsSave(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  pinRequest req;
  if (!httpx::DecodeBody(w, r, req, kSaveBodyLimit)) return;
  auto [lang, known] = coderun::Lookup(req.Language);
  if (!known) {
    api::core::WriteJSONError(w, 400, "unknown language " + req.Language);
    return;
  }
  const std::string path(TrimSpace(req.Path));
  auto t = resolveToolchainTarget(w, r, req.EnvID, Role::kAdmin, !path.empty());
  if (!t) return;
  auto store = api::core::Cfg(r);
  const std::string audit_target = t->key + "/" + lang.ID;
  auto audit = [&](const std::string& detail, const std::string& result) {
    api::core::AuditRequest(r, "custom_action.toolchains.save", audit_target, detail, result);
  };

  if (path.empty()) {
    Toolchains doc;
    Result<void> written;
    {
      std::lock_guard lock(pinsMu());
      auto loaded = loadToolchainsIn(r.ctx, *store);
      if (loaded) {
        doc = std::move(*loaded);
        if (auto it = doc.find(t->key); it != doc.end()) {
          it->second.erase(lang.ID);
          if (it->second.empty()) doc.erase(it);
        }
        written = writeToolchains(r.ctx, *store, doc);
      } else {
        written = Fail(loaded.error());
      }
    }
    if (!written) {
      api::core::WriteJSONError(w, 500, written.error().message());
      return;
    }
    audit("cleared: code actions use " + lang.Tool + " from PATH", "ok");
    json::Object o;
    o["env"] = t->key;
    o["language"] = lang.ID;
    o["pins"] = pinsJSON(doc, t->key);
    api::core::WriteJSON(w, 200, o);
    return;
  }

  if (std::string bad = coderun::CheckPath(path, t->powerShell); !bad.empty()) {
    api::core::WriteJSONError(w, 400, bad);
    return;
  }
  auto [output, err] = probeOf(deps)(store, coderun::CheckPOSIX(path, lang.ID),
                                     coderun::CheckPowerShell(path, lang.ID), *t);
  std::optional<coderun::Installation> in = coderun::ParseCheck(output, lang.ID);
  auto refuse = [&](int status, const std::string& message) {
    audit(path, "refused: " + message);
    json::Object o;
    o["error"] = message;
    if (in && !in->Output.empty()) o["output"] = in->Output;
    api::core::WriteJSON(w, status, o);
  };
  if (!in && err && output.find("VL_TC") == std::string::npos) {
    refuse(502, Sprintf("could not check the path on %s: %s", t->label, err->message()));
    return;
  }
  if (!in) {
    refuse(400, Sprintf("there is no program at %s on %s", path, t->label));
    return;
  }
  if (!in->OK) {
    refuse(400, Sprintf("%s did not answer its version check as %s does (%s)", path, lang.Label,
                        in->Note));
    return;
  }
  if (!in->Usable) {
    refuse(400, Sprintf("%s is %s %s, which cannot run code actions: %s", path, lang.Label,
                        in->Version, in->Note));
    return;
  }
  ToolchainPin pin{path, in->Version, FormatRFC3339(Now()), api::core::RequestUser(r).first};
  Toolchains doc;
  Result<void> written;
  {
    std::lock_guard lock(pinsMu());
    auto loaded = loadToolchainsIn(r.ctx, *store);
    if (loaded) {
      doc = std::move(*loaded);
      doc[t->key][lang.ID] = pin;
      written = writeToolchains(r.ctx, *store, doc);
    } else {
      written = Fail(loaded.error());
    }
  }
  if (!written) {
    api::core::WriteJSONError(w, 500, written.error().message());
    return;
  }
  audit(Sprintf("%s (%s %s)", path, lang.Label, in->Version), "ok");
  json::Object o;
  o["env"] = t->key;
  o["language"] = lang.ID;
  o["pin"] = json::ToValue(pin);
  o["installation"] = json::ToValue(*in);
  o["pins"] = pinsJSON(doc, t->key);
  api::core::WriteJSON(w, 200, o);
}

}  // namespace vl::modules::custom_actions
