// Token administration of workspace mode: the token routes work on the tokens of the caller's
// workspace through the administration that start-up installs (once, before requests).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace vl::api::core {

// A workspace token as the routes answer it.
struct TokenInfo {
  std::string ID, Name, Role;
  std::vector<std::string> Envs;
  Time CreatedAt{};
  std::optional<Time> LastUsed, ExpiresAt;
};

class TokenAdmin {
 public:
  virtual ~TokenAdmin() = default;
  virtual Result<std::vector<TokenInfo>> List(const Context& ctx, const std::string& tenant) = 0;
  // (secret, record)
  virtual Result<std::pair<std::string, TokenInfo>> Create(
      const Context& ctx, const std::string& tenant, const std::string& name,
      const std::string& role, const std::vector<std::string>& envs, Duration lifetime) = 0;
  virtual Result<void> Revoke(const Context& ctx, const std::string& tenant,
                              const std::string& id) = 0;
};

void SetWorkspaceTokens(std::shared_ptr<TokenAdmin> admin);
// The installed administration, or nullptr.
std::shared_ptr<TokenAdmin> WorkspaceTokens();

}  // namespace vl::api::core
