/*
 * Moves a workspace's documents between callers and tenant_config rows, encrypting and decrypting
 * on the way. Write chooses by name whether to seal and records the choice in the row, and Read
 * goes by that record alone. Provision fills a new workspace with defaults in one transaction and
 * marks it, so later calls do nothing. It seals fewer names than Write does, so a seeded
 * conversation stays plain until it is next written.
 */
#include "controlplane/tenant_config.h"

#include <array>

#include "base/format.h"
#include "base/hash.h"

namespace vl::controlplane {
namespace {

// A name added here is sealed by both seeding and Write. Rows already stored stay as they are
// until rewritten.
constexpr std::array<std::string_view, 6> kSealed = {"credentials.json",        "dbclient.yaml",
                                                     "briefing.json",           "assistant.json",
                                                     "git-account-tokens.json", "config.json"};

}  // namespace

bool SealedWhenSeeded(std::string_view name) {
  for (auto n : kSealed) {
    if (n == name) return true;
  }
  return false;
}

// Conversations match by prefix, as "assistant-chat-u-c.json" does, and the rest by exact name.
bool SealedDocument(std::string_view name) {
  // Load-test suites keep recorded tokens and credentials for their requests.
  return SealedWhenSeeded(name) || name.starts_with("assistant-chat") ||
         name == "loadtest-suites.json";
}

std::shared_ptr<cfgstore::Store> TenantConfig(controlplane::Store* store,
                                              const std::string& tenant_id) {
  return std::make_shared<TenantConfigStore>(store, tenant_id);
}

Result<std::string> TenantConfigStore::Read(const Context& ctx, std::string_view name) {
  // The id is compared as text, so a malformed one finds no row. Write casts it to uuid and fails
  // on the same input.
  auto rows = store_->Pool().Query(
      ctx, "SELECT data, encrypted FROM tenant_config WHERE tenant_id::text = $1 AND doc = $2",
      {tenant_, name});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(cfgstore::ErrNotFound());
  std::string data = (*rows)[0].Bytes(0);
  if (!(*rows)[0].Bool(1)) return data;
  auto plain = store_->cipher().Open(data);
  if (!plain) {
    // Names the key because a changed key is a likely cause, but damaged bytes end up here too;
    // the wrapped error is kept.
    return Fail(Errorf("decrypting %s for tenant %s (has %s changed?): %w", name, tenant_,
                       "VL_MASTER_KEY", plain.error()));
  }
  return *plain;
}

Result<void> TenantConfigStore::Write(const Context& ctx, std::string_view name,
                                      std::string_view data) {
  bool sealed = SealedDocument(name);
  std::string stored(data);
  if (sealed) {
    auto s = store_->cipher().Seal(data);
    if (!s) return Fail(Errorf("encrypting %s: %w", name, s.error()));
    stored = std::move(*s);
  }
  // Data and flag must change together, or Read would decrypt plain text or return sealed bytes.
  // The new updated_at also changes the ETag.
  auto r = store_->Pool().Query(
      ctx,
      "INSERT INTO tenant_config (tenant_id, doc, data, encrypted, updated_at) "
      "VALUES ($1::uuid, $2, $3, $4, now()) ON CONFLICT (tenant_id, doc) DO UPDATE SET "
      "data = EXCLUDED.data, encrypted = EXCLUDED.encrypted, updated_at = now()",
      {tenant_, name, pg::Param::Bytes(stored), sealed});
  if (!r) return Fail(r.error());
  return {};
}

// Deleting a document that does not exist succeeds, since the number of rows removed is not
// checked.
Result<void> TenantConfigStore::Delete(const Context& ctx, std::string_view name) {
  auto r = store_->Pool().Query(
      ctx, "DELETE FROM tenant_config WHERE tenant_id::text = $1 AND doc = $2", {tenant_, name});
  if (!r) return Fail(r.error());
  return {};
}

std::string TenantConfigStore::ETag(const Context& ctx, std::string_view name) {
  auto rows = store_->Pool().Query(
      ctx, "SELECT updated_at::text FROM tenant_config WHERE tenant_id::text = $1 AND doc = $2",
      {tenant_, name});
  // A failed query gives the same empty tag as a missing document.
  if (!rows || rows->empty()) return "";
  // The zero bytes keep the parts apart, so "ab" with "c" cannot hash like "a" with "bc".
  std::string in = tenant_;
  in += '\0';
  in += name;
  in += '\0';
  in += (*rows)[0].Text(0);
  return "\"" + HexEncode(Sha256(in).substr(0, 8)) + "\"";
}

Result<void> Store::Provision(const Context& ctx, const std::string& tenant_id,
                              const std::map<std::string, std::string>& docs) {
  return pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    // The row lock lasts until the transaction ends, so a second caller waits here and then sees
    // provisioned_at set.
    auto row = c.Query(
        ctx, "SELECT provisioned_at IS NOT NULL FROM tenants WHERE id::text = $1 FOR UPDATE",
        {tenant_id});
    if (!row) return Fail(row.error());
    if (row->empty()) return Fail(ErrNotFound());
    if ((*row)[0].Bool(0)) return {};
    for (const auto& [name, data] : docs) {
      bool sealed = SealedWhenSeeded(name);
      std::string stored = data;
      if (sealed) {
        auto s = cipher_->Seal(data);
        if (!s) return Fail(Errorf("encrypting %s: %w", name, s.error()));
        stored = std::move(*s);
      }
      // DO NOTHING keeps a document the workspace saved before it was seeded.
      auto ins = c.Query(ctx,
                         "INSERT INTO tenant_config (tenant_id, doc, data, encrypted) VALUES "
                         "($1::uuid, $2, $3, $4) ON CONFLICT (tenant_id, doc) DO NOTHING",
                         {tenant_id, name, pg::Param::Bytes(stored), sealed});
      if (!ins) return Fail(ins.error());
    }
    // Set in the same transaction as the documents, so a failed seeding leaves no mark and can be
    // repeated.
    auto mark = c.Query(ctx,
                        "UPDATE tenants SET provisioned_at = now(), status = CASE WHEN status = "
                        "'suspended' THEN status ELSE 'active' END WHERE id::text = $1",
                        {tenant_id});
    if (!mark) return Fail(mark.error());
    return {};
  });
}

}  // namespace vl::controlplane
