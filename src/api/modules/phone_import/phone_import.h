// The phone import routes under /api/devices: device list, browsing, statistics, thumbnails,
// preview, import, progress, cancel and contacts, behind the operator role, the "devicesync"
// feature and the desktop gate of VL_DEVICESYNC.
#pragma once

#include "base/duration.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"

namespace vl::modules::phone_import {

// Registers the routes in their table order and sets the import root's default.
void RegisterDeviceSyncRoutes(http::ServeMux& mux);
// Whether the desktop gate lets this request use device import (the session's `deviceSync`).
bool DeviceSyncAvailable(const http::Request& r);
// At shutdown: ends a QR pairing, the tool runs under way and the iOS mounts, and waits up to
// `limit` for their threads; true when none is left.
bool StopDeviceSync(Duration limit);
// The status an error of device import is answered with.
int deviceErrorStatus(const Error& err);

}  // namespace vl::modules::phone_import
