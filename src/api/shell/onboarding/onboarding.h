// The getting-started aids of the signed-in shell: what this user has seen or done is stored
// per user ("getting-started-<user>.json"); whether a setup step is done is derived afresh from
// the configuration at every request, so a step un-ticks itself when its thing is deleted.
#pragma once

#include <string>
#include <string_view>

#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/json/json.h"

namespace vl::shell::onboarding {

// The version of the tour this build ships.
inline constexpr int64_t kCurrentTourVersion = 2;

struct onboardingState {
  bool WelcomeSeen = false;
  bool TourCompleted = false;
  int64_t TourVersion = 0;
  bool ChecklistDismissed = false;
  bool ConnectionTested = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = onboardingState;
    return std::make_tuple(
        Field("welcomeSeen", &S::WelcomeSeen), Field("tourCompleted", &S::TourCompleted),
        Field("tourVersion", &S::TourVersion), Field("checklistDismissed", &S::ChecklistDismissed),
        Field("connectionTested", &S::ConnectionTested));
  }
};

struct onboardingSteps {
  bool UsersCreated = false;
  bool EnvironmentConfigured = false;
  bool ConnectionTested = false;
  bool ServicesConfigured = false;
  bool MonitoringConfigured = false;
  bool FirstDeploy = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using S = onboardingSteps;
    return std::make_tuple(Field("usersCreated", &S::UsersCreated),
                           Field("environmentConfigured", &S::EnvironmentConfigured),
                           Field("connectionTested", &S::ConnectionTested),
                           Field("servicesConfigured", &S::ServicesConfigured),
                           Field("monitoringConfigured", &S::MonitoringConfigured),
                           Field("firstDeploy", &S::FirstDeploy));
  }
};

// The document of a user: "getting-started-" + the name trimmed and lower-cased + ".json".
std::string onboardingDoc(std::string_view user);
// The stored state of the caller; all false for no user or a missing or damaged document.
onboardingState loadOnboarding(const http::Request& r, std::string_view user);
onboardingSteps deriveOnboardingSteps(const http::Request& r, const onboardingState& state);

// The checks on documents' contents (false for content that does not decode so).
bool hasConfiguredEnvironment(std::string_view environments_json);
bool hasConfiguredServices(std::string_view services_json);
bool hasMonitorTargets(std::string_view config_json);

// /api/onboarding (viewer): GET answers the progress, POST merges into it.
void RegisterOnboardingRoutes(http::ServeMux& mux);

}  // namespace vl::shell::onboarding
