#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "api/core/config/cfg.h"
#include "api/core/config/redact.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/dashboard/dashboard.h"
#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "briefing/briefing.h"

namespace vl::modules::dashboard {
namespace {

constexpr std::string_view kDoc = "briefing.json";
constexpr std::string_view kFeature = "briefing";
constexpr std::string_view kChangeWords = "changing the dashboard settings";
constexpr std::string_view kUnreadable = "could not read the dashboard settings: %v";
constexpr size_t kBodyLimit = 1 << 20;

// The stored settings; a document that exists but cannot be read is answered with 500, never
// taken for the defaults (a save would then drop every stored secret).
std::optional<briefing::Config> briefingConfig(http::ResponseWriter& w, const http::Request& r) {
  auto doc = api::core::ReadDoc(r, kDoc, "");
  if (!doc) {
    api::core::WriteJSONError(w, 500, Sprintf(kUnreadable, doc.error()));
    return std::nullopt;
  }
  return briefing::Parse(*doc);
}

std::string scopeOf(const http::Request& r) { return cfgstore::ScopeOf(*api::core::Cfg(r)); }

// The document holds the mail password and API keys: on a single-host panel its file is
// readable by the owner only. The store keeps a file's mode when it replaces it.
void keepPrivate(cfgstore::Store& store) {
  auto* files = dynamic_cast<cfgstore::FileStore*>(&store);
  if (!files) return;
  if (!MkdirAll(files->Dir(), 0755)) return;  // the store reports its own failure
  std::string path = files->Dir() + "/" + std::string(kDoc);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
}

void handleBriefing(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto c = briefingConfig(w, r);
  if (!c) return;
  bool force = r.Query().Get("force") == "1";
  json::Value snap = json::ToValue(briefing::Cached(r.ctx, scopeOf(r), force, *c));
  api::core::RedactSecrets(api::core::kBriefingAnswer, snap);
  api::core::WriteJSON(w, 200, snap);
}

// The settings as every reader sees them: secrets masked, URL passwords hidden in place.
json::Value shownSettings(const briefing::Config& c) {
  json::Value v = json::ToValue(c);
  api::core::RedactSecrets(api::core::kBriefingDocument, v);
  return v;
}

// `sent` with the stored secrets put back where it asks for them beside their own addresses; a
// hidden URL password anywhere else is dropped, a masked secret sent to a new server refused.
Result<briefing::Config> withStoredSecrets(const briefing::Config& sent,
                                           const briefing::Config& stored) {
  json::Value doc = json::ToValue(sent);
  auto restored = api::core::RestoreSecrets(
      api::core::kBriefingDocument, doc, json::ToValue(stored),
      {api::core::SecretsMissing::kDrop, api::core::SecretsMoved::kRefuse});
  if (!restored) return Fail(restored.error());
  briefing::Config out;
  if (auto r = json::FromValue(doc, out); !r) return Fail(r.error());
  return out;
}

// The host of a mail server setting ("imap.example.com", "imap.example.com:993", "[::1]:993").
std::string mailHost(std::string_view host_text) {
  std::string_view h = TrimSpace(host_text);
  if (auto hp = SplitHostPort(h)) return hp->first;
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// Records beside each fetched destination whether its saver reaches this machine, since the
// briefing fetches it later for whoever looks. An entry kept as it was stored keeps its record;
// a new or moved one takes the caller's, and for a caller without the reach its destination must
// not be this machine (403, nothing saved). False after answering.
template <class Entry, class Destination>
bool markSavers(http::ResponseWriter& w, const http::Request& r, const Context& reach,
                std::vector<Entry>& sent, const std::vector<Entry>& stored,
                Destination destination) {
  for (auto& e : sent) {
    auto same = std::find_if(stored.begin(), stored.end(),
                             [&](const Entry& s) { return destination(s) == destination(e); });
    if (same != stored.end()) {
      e.HeldOffThisMachine = same->HeldOffThisMachine;
      continue;
    }
    e.HeldOffThisMachine = !reach.ReachesThisMachine();
    if (!api::core::EnsureURLReach(w, r, reach, destination(e))) return false;
  }
  return true;
}

bool markBriefingSavers(http::ResponseWriter& w, const http::Request& r, briefing::Config& sent,
                        const briefing::Config& stored) {
  // Saving needs the admin role, whatever the route lets read.
  const Context reach = api::core::CallerReach(r, auth::Role::kAdmin);
  auto url = [](const auto& e) { return std::string(TrimSpace(e.URL)); };
  if (!markSavers(w, r, reach, sent.Watches, stored.Watches, url) ||
      !markSavers(w, r, reach, sent.JSONWatches, stored.JSONWatches, url) ||
      !markSavers(w, r, reach, sent.Feeds, stored.Feeds, url)) {
    return false;
  }
  if (mailHost(sent.Mail.Host) == mailHost(stored.Mail.Host)) {
    sent.Mail.HeldOffThisMachine = stored.Mail.HeldOffThisMachine;
    return true;
  }
  sent.Mail.HeldOffThisMachine = !reach.ReachesThisMachine();
  const std::string host = mailHost(sent.Mail.Host);
  return host.empty() || api::core::EnsureDialReach(w, r, reach, host);
}

void saveConfig(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, kChangeWords)) return;
  briefing::Config sent;
  if (!httpx::DecodeBody(w, r, sent, kBodyLimit)) return;
  auto stored = briefingConfig(w, r);
  if (!stored) return;
  auto restored = withStoredSecrets(sent, *stored);
  if (!restored) return api::core::WriteJSONError(w, 400, restored.error().message());
  briefing::Config merged = std::move(*restored);
  if (!markBriefingSavers(w, r, merged, *stored)) return;
  auto doc = briefing::Marshal(merged);
  if (!doc) return api::core::WriteJSONError(w, 400, doc.error().message());
  auto store = api::core::Cfg(r);
  keepPrivate(*store);
  auto written = store->Write(r.ctx, kDoc, *doc + "\n");

  api::core::AuditRequest(
      r, "briefing.update", std::string(kDoc),
      Sprintf("%d watch(es), %d symbol(s), %d location(s), mail=%t",
              static_cast<int64_t>(merged.Watches.size()),
              static_cast<int64_t>(merged.Stocks.Symbols.size()),
              static_cast<int64_t>(merged.Weather.Locations.size()), merged.Mail.Enabled),
      written ? "ok" : "error: " + written.error().message());
  if (!written) return api::core::WriteJSONError(w, 500, written.error().message());

  briefing::Invalidate(scopeOf(r));
  // What was stored, masked: the normalised settings, not the values as sent.
  api::core::WriteJSON(w, 200, shownSettings(briefing::normalised(merged)));
}

void handleBriefingConfig(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    auto c = briefingConfig(w, r);
    if (c) api::core::WriteJSON(w, 200, shownSettings(*c));
    return;
  }
  if (r.method == "POST") return saveConfig(w, r);
  api::core::MethodNotAllowed(w, r, {"GET", "POST"});
}

void handleBriefingPlaces(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto c = briefingConfig(w, r);
  if (!c) return;
  std::string q = r.Query().Get("q");
  auto places = briefing::SearchPlaces(r.ctx, q, c->Weather);
  if (!places) return api::core::WriteJSONError(w, 400, places.error().message());
  json::Object out;
  // A blank search is answered with null, a search without matches with [].
  out["places"] = TrimSpace(q).empty() ? json::Value(nullptr) : json::ToValue(*places);
  api::core::WriteJSON(w, 200, json::Value(std::move(out)));
}

http::Handler guarded(http::Handler h) {
  return api::core::RequireRole(auth::Role::kViewer,
                                api::core::RequireFeature(std::string(kFeature), std::move(h)));
}

}  // namespace

void RegisterBriefingRoutes(http::ServeMux& mux) {
  if (const char* dir = std::getenv("VL_BRIEFING_HISTORY_DIR")) briefing::SetHistoryDir(dir);
  briefing::SetDialControl(api::core::SaasDialControl);
  mux.Handle("/api/briefing", guarded(handleBriefing));
  mux.Handle("/api/briefing/config", guarded(handleBriefingConfig));
  mux.Handle("/api/briefing/places", guarded(handleBriefingPlaces));
}

}  // namespace vl::modules::dashboard
