// The protected services of an environment: the names an admin marked in the environment
// settings (member "protectedServices" of its entry in environments.json) may not be removed,
// nor re-created by an environment change, until protection is turned off again. The action
// route asks before every such operation; the host-services control route asks before its
// removals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "cfgstore/store.h"

namespace vl::modules::services {

// The protected list of the environment `env_id` (compared with the trimmed ids of the stored
// entries), read under `ctx`; empty when the document cannot be read or decoded, or names no such
// environment.
std::vector<std::string> protectedServicesOf(const Context& ctx, cfgstore::Store& store,
                                             std::string_view env_id);

// Returns true when none of `services` is protected on `env` (an empty request or "all" means
// every service). Otherwise audits the refusal as "service.remove", answers 403 and returns
// false; nothing may have been written to `w` before. The list is read under the request's
// context: when the request ends during the read, the functions answer nothing and return false,
// since an unread list proves nothing. `env` is the environment whose commands
// name the services (for Kubernetes its first namespace resolves bare names); `context_namespace`
// stands in for that namespace when the environment watches none.
bool refuseProtectedRemoval(http::ResponseWriter& w, http::Request& r,
                            const std::vector<std::string>& services, const actions::Env& env,
                            std::string_view context_namespace = "");

// The same guard for re-creating a container to change its environment: audited as
// "service.setenv", answered 403 with a sentence that says the container stays as it is.
bool refuseProtectedRecreate(http::ResponseWriter& w, http::Request& r, std::string_view service,
                             const actions::Env& env);

}  // namespace vl::modules::services
