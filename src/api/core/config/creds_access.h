// The credential vault that belongs to a configuration store.
#pragma once

#include <memory>

#include "cfgstore/store.h"
#include "creds/store.h"

namespace vl::api::core {

// The single-host vault over config/credentials.json (absolute path of the working directory
// at the call), opened on first use and kept for the process; reopened only when the working
// directory, and so the path, changed.
std::shared_ptr<creds::Store> Credentials();

// Credentials() for the DesktopStore; for any other store a fresh vault over its document
// "credentials.json", keyed with the panel's one key file config/cred.key. Changes to the vault
// of one store are serialised across the vault objects made for it.
std::shared_ptr<creds::Store> CredsFor(const std::shared_ptr<cfgstore::Store>& store);

}  // namespace vl::api::core
