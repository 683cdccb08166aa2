/*
 * Answers /api/onboarding by joining a user's stored flags with setup steps read from the
 * configuration. A POST loads the stored state, merges the body into it, writes the whole document
 * back and audits the outcome. Both methods end in answerFor, which derives the steps from the
 * state it is handed, so the answer to a POST already shows what it changed. Stored state or
 * configuration that cannot be read counts as not done and does not fail the request.
 */
#include "api/shell/onboarding/onboarding.h"

#include "api/core/config/cfg.h"
#include "api/core/config/workspace_scope.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "auth/user_store.h"
#include "base/format.h"
#include "base/strings.h"
#include "deploy/store.h"

namespace vl::shell::onboarding {
namespace {

// In bytes. A longer body gets the same 400 as one that does not decode.
constexpr size_t kBodyLimit = 8192;

// What the route answers: the state's flags, the derived steps and the tour versions.
struct onboardingResponse {
  bool WelcomeSeen = false;
  bool TourCompleted = false;
  bool ChecklistDismissed = false;
  bool ConnectionTested = false;
  onboardingSteps Steps;
  int64_t TourVersion = 0;
  // Sent beside the stored version so that a client can compare them, for example 0 after a reset
  // against 2.
  int64_t CurrentTourVersion = kCurrentTourVersion;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = onboardingResponse;
    return std::make_tuple(
        Field("welcomeSeen", &S::WelcomeSeen), Field("tourCompleted", &S::TourCompleted),
        Field("checklistDismissed", &S::ChecklistDismissed),
        Field("connectionTested", &S::ConnectionTested), Field("steps", &S::Steps),
        Field("tourVersion", &S::TourVersion), Field("currentTourVersion", &S::CurrentTourVersion));
  }
};

bool isSeededLocalEnv(std::string_view id, std::string_view host) {
  return EqualFold(TrimSpace(id), "local") && EqualFold(TrimSpace(host), "localhost");
}

// The text of a string member, or nullopt when it is there and not a string (the document then
// does not decode as the shape the check reads).
std::optional<std::string> stringMember(const json::Object& o, std::string_view key) {
  // A missing or null member reads as empty text, so {"id":"prod"} still has an acceptable shape,
  // with an empty host.
  const json::Value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// A failed read becomes empty text, which is not valid JSON, so the checks answer false for it.
std::string docOr(const http::Request& r, std::string_view name, std::string_view def) {
  auto text = api::core::ReadDoc(r, name, def);
  return text ? *text : std::string();
}

onboardingResponse answerFor(const http::Request& r, const onboardingState& state) {
  onboardingResponse out;
  out.WelcomeSeen = state.WelcomeSeen;
  out.TourCompleted = state.TourCompleted;
  out.ChecklistDismissed = state.ChecklistDismissed;
  out.ConnectionTested = state.ConnectionTested;
  out.Steps = deriveOnboardingSteps(r, state);
  out.TourVersion = state.TourVersion;
  return out;
}

void getOnboarding(http::ResponseWriter& w, http::Request& r) {
  auto [user, role] = api::core::RequestUser(r);
  api::core::WriteJSON(w, 200, answerFor(r, loadOnboarding(r, user)));
}

void saveOnboarding(http::ResponseWriter& w, http::Request& r) {
  auto [user, role] = api::core::RequestUser(r);
  // Starts all false, so a flag the body leaves out changes nothing in the merge.
  onboardingState sent;
  // On failure DecodeBody has already written the reply.
  if (!httpx::DecodeBody(w, r, sent, kBodyLimit, "invalid onboarding payload")) return;
  onboardingState state = loadOnboarding(r, user);
  // A post never turns a flag off; only a reset does.
  state.WelcomeSeen = state.WelcomeSeen || sent.WelcomeSeen;
  state.ChecklistDismissed = state.ChecklistDismissed || sent.ChecklistDismissed;
  state.ConnectionTested = state.ConnectionTested || sent.ConnectionTested;
  // The version in the body is ignored: {"tourCompleted":true,"tourVersion":7} is stored with
  // version 2.
  if (sent.TourCompleted) {
    state.TourCompleted = true;
    state.TourVersion = kCurrentTourVersion;
  }
  // Only the first value counts, so "?reset=0&reset=1" resets nothing. This runs after the merge,
  // so a reset wins over flags sent in the same body; WelcomeSeen and ConnectionTested are kept.
  const auto* reset = r.Query().All("reset");
  if (reset != nullptr && !reset->empty() && reset->front() == "1") {
    state.ChecklistDismissed = false;
    state.TourCompleted = false;
    state.TourVersion = 0;
  }
  const std::string text = json::WriteIndent(json::ToValue(state)) + "\n";
  auto written = api::core::Cfg(r)->Write(r.ctx, onboardingDoc(user), text);
  // Logged before the result is branched on, so a failed write leaves an entry too.
  api::core::AuditLog(r, {.User = user,
                          .Role = role,
                          .Action = "onboarding.update",
                          .Target = user,
                          .Result = written ? "ok" : "error: " + written.error().message()});
  if (!written) {
    return api::core::WriteJSONError(
        w, 500, "could not save your getting-started progress: " + written.error().message());
  }
  api::core::WriteJSON(w, 200, answerFor(r, state));
}

void handleOnboarding(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return getOnboarding(w, r);
  if (r.method == "POST") return saveOnboarding(w, r);
  api::core::MethodNotAllowed(w, r, {"GET", "POST"});
}

}  // namespace

std::string onboardingDoc(std::string_view user) {
  return "getting-started-" + ToLower(TrimSpace(user)) + ".json";
}

onboardingState loadOnboarding(const http::Request& r, std::string_view user) {
  onboardingState state;
  // Without a name there is no document to look for; otherwise all nameless callers would share
  // one.
  if (user.empty()) return state;
  auto text = api::core::Cfg(r)->Read(r.ctx, onboardingDoc(user));
  if (!text || text->empty()) return state;
  auto parsed = json::Parse(*text);
  // Returns a fresh state, because a failed conversion may already have filled some fields of this
  // one.
  if (!parsed || !json::FromValue(*parsed, state)) return onboardingState{};
  return state;
}

bool hasConfiguredEnvironment(std::string_view environments_json) {
  auto v = json::Parse(environments_json);
  if (!v || !v->is_array()) return false;
  // Remembered instead of returned at once: a later entry of the wrong shape still makes the whole
  // document count as false, as in [{"id":"prod","host":"h"}, 7].
  bool found = false;
  for (const auto& e : v->as_array()) {
    if (!e.is_object()) return false;
    auto id = stringMember(e.as_object(), "id");
    auto host = stringMember(e.as_object(), "host");
    if (!id || !host) return false;
    if (!TrimSpace(*id).empty() && !isSeededLocalEnv(*id, *host)) found = true;
  }
  return found;
}

bool hasConfiguredServices(std::string_view services_json) {
  auto v = json::Parse(services_json);
  if (!v || !v->is_object()) return false;
  bool found = false;
  for (const auto& entry : v->as_object()) {
    const json::Value& list = entry.value();
    // A null list counts as empty and does not spoil the document, unlike any other value that is
    // not an array.
    if (list.is_null()) continue;
    if (!list.is_array()) return false;
    if (!list.as_array().empty()) found = true;
  }
  return found;
}

bool hasMonitorTargets(std::string_view config_json) {
  auto v = json::Parse(config_json);
  if (!v || !v->is_object()) return false;
  const json::Value* m = v->as_object().if_contains("monitoring");
  if (m == nullptr || !m->is_object()) return false;
  const json::Value* t = m->as_object().if_contains("targets");
  if (t == nullptr || !t->is_array()) return false;
  // The targets themselves are not examined; one element of any kind is enough.
  return !t->as_array().empty();
}

onboardingSteps deriveOnboardingSteps(const http::Request& r, const onboardingState& state) {
  onboardingSteps s;
  // In this mode the step counts as done without looking at the user store.
  if (api::core::SaaSMode()) {
    s.UsersCreated = true;
  } else {
    auto sec = api::core::CurrentSecurity();
    // Counts accounts only; access tokens do not tick this step. Missing security settings or a
    // missing store leave it false.
    s.UsersCreated = sec && sec->Users && sec->Users->Count() > 0;
  }
  s.EnvironmentConfigured = hasConfiguredEnvironment(docOr(r, "environments.json", "[]"));
  // Comes from the stored flag, since no configuration document records a connection test.
  s.ConnectionTested = state.ConnectionTested;
  s.ServicesConfigured = hasConfiguredServices(docOr(r, "services.json", "{}"));
  s.MonitoringConfigured = hasMonitorTargets(docOr(r, "config.json", "{}"));
  if (auto history = deploy::Installed()) {
    // One record is enough to answer, hence the limit of 1, and its result does not matter. With
    // no history installed the step stays false.
    s.FirstDeploy = !history->HistoryFor(api::core::TenantSlug(r), "", 1).empty();
  }
  return s;
}

void RegisterOnboardingRoutes(http::ServeMux& mux) {
  // Viewer is enough for POST as well, because it writes only the caller's own progress.
  mux.Handle("/api/onboarding", api::core::RequireRole(auth::Role::kViewer, handleOnboarding));
}

}  // namespace vl::shell::onboarding
