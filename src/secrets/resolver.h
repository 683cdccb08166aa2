// Secret references: a setting that holds a secret may instead hold "env:NAME", "file:PATH" or
// "vault:PATH#KEY", resolved at the moment of use. Any other value is used as it stands.
//
// A Resolver holds no mutable state once made; any number of threads may resolve at once.
// Nothing is cached: every resolution reads the variable, the file or Vault again.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/client.h"

namespace vl::secrets {

struct Resolver {
  // Base address of the HashiCorp Vault server (VAULT_ADDR).
  std::string VaultAddr;
  // Vault token (VAULT_TOKEN).
  std::string VaultToken;
  // Sends the Vault requests; empty uses the process's HTTP client.
  std::function<Result<http::ClientResponse>(const http::ClientRequest&)> HTTPClient;
  // Total time of one Vault request.
  Duration Timeout = std::chrono::seconds(10);

  // The resolved text, or why it could not be resolved.
  Result<std::string> Resolve(std::string_view value) const;

 private:
  Result<std::string> resolveVault(std::string_view ref) const;
};

// The most a "file:" reference reads: more than any key or password holds. A larger file is
// refused with "file:PATH: larger than 64 KiB, not a key".
inline constexpr size_t kFileLimit = 64 * 1024;

// A resolver from VAULT_ADDR and VAULT_TOKEN as they are now.
Resolver New();

// Whether the value begins with "env:", "file:" or "vault:" (case included).
bool IsRef(std::string_view value);

}  // namespace vl::secrets
