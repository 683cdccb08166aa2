// The settings documents of one workspace, kept as rows of tenant_config.
//
// Documents that hold credentials are sealed under the master key on write; every read follows
// the stored row's flag, so a document written before it became sealed still reads. The store
// holds no cache and no lock: every call goes to the database.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cfgstore/store.h"
#include "controlplane/store.h"

namespace vl::controlplane {

// Whether a document is sealed when written: the credential-holding documents (config.json
// among them: it carries alert passwords, webhook addresses, monitor DSNs and forwarder tokens)
// every saved assistant conversation ("assistant-chat...") and the load-test suites. Seeding
// seals the named set only.
bool SealedDocument(std::string_view name);
bool SealedWhenSeeded(std::string_view name);

class TenantConfigStore : public cfgstore::Store,
                          public cfgstore::Deleter,
                          public cfgstore::Scoped {
 public:
  // `store` must outlive this value.
  TenantConfigStore(controlplane::Store* store, std::string tenant_id)
      : store_(store), tenant_(std::move(tenant_id)) {}

  std::string Scope() const override { return tenant_; }
  std::string ETag(const Context& ctx, std::string_view name) override;
  Result<std::string> Read(const Context& ctx, std::string_view name) override;
  Result<void> Write(const Context& ctx, std::string_view name, std::string_view data) override;
  Result<void> Delete(const Context& ctx, std::string_view name) override;

 private:
  controlplane::Store* store_;
  std::string tenant_;
};

// The store of one workspace; a fresh value on every call.
std::shared_ptr<cfgstore::Store> TenantConfig(controlplane::Store* store,
                                              const std::string& tenant_id);

}  // namespace vl::controlplane
