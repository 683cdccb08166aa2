// Which workspace account a paired phone acts for.
#pragma once

#include "api/core/gate/device_auth.h"
#include "controlplane/store.h"

namespace vl::saas {

// (context, workspace id, the phone owner's user name) -> the member's account, or nothing when
// the workspace or the member is gone or the member is not active. Database failures look like
// a removed account. `store` must outlive the resolver.
api::core::DeviceAccountResolver WorkspaceDeviceAccount(controlplane::Store* store);

}  // namespace vl::saas
