/*
 * Chooses the store that serves a request and reads through that choice. Cfg does not return null:
 * a workspace with an empty id or no store gets an UnresolvedStore, so callers dereference the
 * result unchecked. ReadConfigFile and DocPersist skip the choice, using the desktop store and the
 * store they were built with.
 */
#include "api/core/config/cfg.h"

#include "httpx/httpx.h"

namespace vl::api::core {
namespace {

// The DesktopStore as a shared value without ownership: it lives for the whole process.
std::shared_ptr<Store> desktop() {
  // The empty owner makes this a pointer with no reference count, so dropping the last copy
  // deletes nothing.
  return std::shared_ptr<Store>(std::shared_ptr<Store>(), &cfgstore::DesktopStore());
}

}  // namespace

std::shared_ptr<Store> Cfg(const http::Request& r) {
  auto tenant = TenantFrom(r);
  if (!tenant) return desktop();
  if (tenant->ID.empty()) return std::make_shared<cfgstore::UnresolvedStore>();
  auto store = TenantStore(tenant->ID);
  if (!store) return std::make_shared<cfgstore::UnresolvedStore>();
  return store;
}

Result<std::string> ReadDoc(const http::Request& r, std::string_view name, std::string_view def) {
  auto store = Cfg(r);
  return cfgstore::ReadOr(r.ctx, *store, name, def);
}

Result<std::string> ReadConfigFile(std::string_view name) {
  return cfgstore::DesktopStore().Read(Context::Background(), name);
}

Result<std::string> DocPersist::Load() {
  auto data = store_->Read(Context::Background(), doc_);
  if (!data) {
    // Other failures must stay errors: an unreadable document taken for an empty vault could be
    // overwritten by the next Save.
    if (data.error().Is(cfgstore::ErrNotFound())) return std::string();
    return Fail(data.error());
  }
  return data;
}

Result<void> DocPersist::Save(std::string_view data) {
  return store_->Write(Context::Background(), doc_, data);
}

bool CheckIfMatch(http::ResponseWriter& w, const http::Request& r, Store& store,
                  std::string_view doc, std::string_view message) {
  std::string want = r.header.Get("If-Match");
  if (want.empty()) return true;
  if (want == store.ETag(r.ctx, doc)) return true;
  httpx::Error(w, 412, message);
  return false;
}

}  // namespace vl::api::core
