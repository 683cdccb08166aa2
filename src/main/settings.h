// Settings files and the small readers of start-up settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::main {

// Loads .env.local, then .env, from the working directory; one error per unreadable file
// ("reading .env.local: ..."). A missing file is no error.
std::vector<Error> loadSettingsFiles();
// Writes the commented .env.local template when it is missing (never in a source checkout).
void seedUserEnvFile();
void seedUserEnvFileFor(bool enabled);

int64_t serverLogMaxBytesFromEnv();
int serverLogKeepFromEnv();
int64_t auditMaxBytesFromEnv();
int auditKeepFromEnv();
// Idle limit and maximum age of a session.
std::pair<Duration, Duration> sessionTTLFromEnv();
// Comma-separated elements, trimmed, empty ones dropped.
std::vector<std::string> splitNonEmpty(std::string_view text);

// What applyAdminFromEnv needs of the user store.
struct AdminAccounts {
  // True when the user exists, has the admin role and the password verifies.
  std::function<bool(const std::string& user, const std::string& password)> is_current_admin;
  // Creates or resets the user as admin with the password; gives whether it existed before.
  std::function<Result<bool>(const std::string& user, const std::string& password)> save_admin;
};
// Creates or resets the administrator named by VL_ADMIN_USER / VL_ADMIN_PASSWORD, and removes
// both from the environment in every case.
void applyAdminFromEnv(const AdminAccounts& accounts);

// The "oidc" and "auditForward" objects of config/config.json; an empty object when the file
// is missing or unreadable.
json::Value loadOIDCConfig();
json::Value loadAuditForwardConfig();

// The process environment variable, or "" when unset.
std::string Getenv(const char* name);

}  // namespace vl::main
