// The handlers behind the role guard, for the package's tests of the desktop gate.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::settings::updates {

void handleUpdateStatus(http::ResponseWriter& w, http::Request& r);
void handleUpdateCheck(http::ResponseWriter& w, http::Request& r);
void handleUpdateInstall(http::ResponseWriter& w, http::Request& r);
void handleUpdateSettings(http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::settings::updates
