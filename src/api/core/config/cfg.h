// The configuration store that serves a request, and the reading helpers handlers use.
//
// A request without a workspace (TenantFrom) is served by the single-host DesktopStore, in
// workspace mode too; a workspace request gets the store of its workspace from the factory that
// start-up installs (SetTenantConfig), or an UnresolvedStore when there is none or the
// workspace's id is empty.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/core/config/workspace_scope.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "cfgstore/store.h"
#include "creds/store.h"

namespace vl::api::core {

using cfgstore::Store;

// TenantConfigFactory and SetTenantConfig: config/workspace_scope.h.

// The store that serves the request; a new value on every call (the DesktopStore is shared).
std::shared_ptr<Store> Cfg(const http::Request& r);
// The document from the request's store, or `def` when it does not exist; other read failures
// are returned (see cfgstore::ReadOr).
Result<std::string> ReadDoc(const http::Request& r, std::string_view name, std::string_view def);
// A document of the DesktopStore.
Result<std::string> ReadConfigFile(std::string_view name);

// Keeps the credential vault's data in one document of a store ("credentials.json" when Doc
// is empty). A missing document loads as no bytes.
class DocPersist : public creds::Persist {
 public:
  DocPersist(std::shared_ptr<Store> store, std::string doc = "")
      : store_(std::move(store)), doc_(doc.empty() ? "credentials.json" : std::move(doc)) {}
  Result<std::string> Load() override;
  Result<void> Save(std::string_view data) override;
  const std::string& Doc() const { return doc_; }

 private:
  std::shared_ptr<Store> store_;
  std::string doc_;
};

// The reply to a save whose If-Match names an older version of the settings document.
inline constexpr std::string_view kSettingsChanged =
    "settings were changed by someone else since you loaded them; reload and reapply";

// For saves guarded by an ETag: true when the request carries no If-Match, or one equal byte
// for byte to the store's current ETag of `doc`. Otherwise answers 412 {"error": message} and
// returns false; nothing may have been written to `w` before.
bool CheckIfMatch(http::ResponseWriter& w, const http::Request& r, Store& store,
                  std::string_view doc, std::string_view message = kSettingsChanged);

}  // namespace vl::api::core
