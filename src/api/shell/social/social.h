// Social sign-in of the single-host panel: the login and callback routes of every provider,
// the matching of a provider's identity to an account (linked identity, e-mail address,
// registration policy), the link confirmation page, the list and removal of linked sign-ins,
// and the phone app's social sign-in. Sign-ins under way live only in memory.
#pragma once

#include <string>
#include <string_view>

#include "api/core/gate/security.h"
#include "api/modules/settings/mobile_app/mobile_app.h"
#include "api/shell/social/settings.h"
#include "base/clock.h"
#include "base/http/mux.h"
#include "base/http/request.h"

namespace vl::shell::social {

struct Runtime;

// What the social routes read: the gate's security record (users, sessions, phones, cookies),
// the clock of the sign-ins under way (it must outlive the routes), the providers' services and
// the address of Apple's published keys (test panels point both at loopback peers).
struct Deps {
  api::core::SecurityView security = api::core::CurrentSecurity;
  const Clock* clock = &SystemClock();
  // (provider key, settings) -> a provider or none; empty: DefaultProviderFactory.
  ProviderFactory providers;
  std::string apple_keys_url = std::string(kAppleKeysURL);
  // The sign-ins under way, the providers built and the phone's token verifier, shared by every
  // route of one registration; RegisterSocialRoutes builds them from the fields above.
  std::shared_ptr<Runtime> runtime;
};

// Every route under /api/auth/social/ and /api/mobile/social/, in both modes (they refuse
// where social sign-in is not available).
void RegisterSocialRoutes(http::ServeMux& mux, Deps deps = {});

// Clip and PanelTitle are the phone companion's (mobile_app.h), shared with it.
using modules::settings::mobile_app::Clip;
using modules::settings::mobile_app::PanelTitle;

}  // namespace vl::shell::social
