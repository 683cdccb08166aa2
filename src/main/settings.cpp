/*
 * Turns environment variables, two dotenv files and config/config.json into typed start-up values.
 * The readers go through Getenv, so loadSettingsFiles has to run first for values from the files
 * to reach them. An unusable number or config file gives a default or an empty object and start-up
 * goes on; only the sizes and counts log a warning for it. applyAdminFromEnv is stricter: it takes
 * its two variables out of the environment and treats a failed save as fatal.
 */
#include "main/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "controlplane/dotenv.h"

namespace vl::main {
namespace {

// Each line begins with #, so a newly written file sets nothing until the user edits it.
constexpr const char* kTemplate =
    "# Your settings for Velmora: one NAME=value per line.\n"
    "#\n"
    "# This file is yours. Installing, upgrading or uninstalling Velmora never\n"
    "# changes or removes it. Settings here override the installer's defaults in\n"
    "# .env, which an upgrade can replace, so make your changes here.\n"
    "# A variable set in the environment overrides both.\n"
    "#\n"
    "# For example, to serve on another port, remove the # from this line:\n"
    "#\n"
    "# VL_ADDR=localhost:8100\n";

int64_t BytesFromEnv(const char* var, int64_t def) {
  std::string v(TrimSpace(Getenv(var)));
  if (v.empty()) return def;
  if (EqualFoldASCII(v, "off")) return 0;
  // Eighteen digits at most stay below the int64_t limit of about 9.2e18, so stoll cannot throw. A
  // sign or a unit fails IsDigits and ends in the warning, while a plain 0 is accepted and equals
  // "off".
  if (IsDigits(v) && v.size() <= 18) return std::stoll(v);
  log::Printf("WARNING: %s=%q is not a byte count; using the default", var, v);
  return def;
}

int CountFromEnv(const char* var, int def) {
  std::string v(TrimSpace(Getenv(var)));
  if (v.empty()) return def;
  // Nine digits at most, up to 999999999, fit a 32-bit int. Zero is refused here, unlike in
  // BytesFromEnv.
  if (IsDigits(v) && v.size() <= 9 && std::stoi(v) > 0) return std::stoi(v);
  log::Printf("WARNING: %s=%q is not a positive count; using the default", var, v);
  return def;
}

json::Value ConfigMember(const char* key) {
  auto text = ReadFile("config/config.json");
  if (!text) return json::Object();
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return json::Object();
  // Member names match without regard to case, as the usual decoding does.
  for (const auto& kv : v->get_object()) {
    // A matching name whose value is not an object is passed over and the search goes on, so
    // callers can rely on getting an object.
    if (EqualFold(kv.key(), key) && kv.value().is_object()) return kv.value();
  }
  return json::Object();
}

}  // namespace

// Unset and empty look the same to callers. The result is a copy, so it outlives a later unsetenv.
std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::vector<Error> loadSettingsFiles() {
  std::vector<Error> errs;
  // The order gives .env.local precedence, because loading keeps variables that are already set. A
  // failure in one file does not stop the other from loading.
  for (const char* f : {".env.local", ".env"}) {
    auto r = controlplane::LoadDotEnv(f);
    if (!r) errs.push_back(Errorf("reading %s: %w", f, r.error()));
  }
  return errs;
}

void seedUserEnvFileFor(bool enabled) {
  if (!enabled) return;
  // A source checkout of the program gets no template.
  if (FileExists("CMakeLists.txt") && FileExists("CMakePresets.json")) return;
  struct stat st;
  // Only ENOENT proves the file is missing. After another error, such as a denied permission, it
  // may exist, and writing could destroy the user's settings.
  if (::stat(".env.local", &st) == 0 || errno != ENOENT) return;
  auto w = WriteFile(".env.local", kTemplate, 0644);
  if (!w) log::Printf("WARNING: could not create %s: %v", ".env.local", w.error());
}

void seedUserEnvFile() { seedUserEnvFileFor(true); }

int64_t serverLogMaxBytesFromEnv() { return BytesFromEnv("VL_SERVER_LOG_MAX_BYTES", 16777216); }
int serverLogKeepFromEnv() { return CountFromEnv("VL_SERVER_LOG_KEEP", 3); }
int64_t auditMaxBytesFromEnv() { return BytesFromEnv("VL_AUDIT_MAX_BYTES", 67108864); }
int auditKeepFromEnv() { return CountFromEnv("VL_AUDIT_KEEP", 5); }

std::pair<Duration, Duration> sessionTTLFromEnv() {
  using namespace std::chrono_literals;
  Duration idle = 30min, max = 12h;
  if (std::string v = Getenv("VL_SESSION_IDLE_MINUTES"); !v.empty()) {
    // The unit is appended before parsing, so fractions work: "2.5" hours becomes "2.5h", or 2 h
    // 30 min. Text that does not parse, zero and negative values keep the default without a
    // warning.
    auto d = ParseDuration(v + "m");
    if (d && d->count() > 0) idle = *d;
  }
  if (std::string v = Getenv("VL_SESSION_MAX_HOURS"); !v.empty()) {
    auto d = ParseDuration(v + "h");
    if (d && d->count() > 0) max = *d;
  }
  return {idle, max};
}

std::vector<std::string> splitNonEmpty(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : Split(text, ",")) {
    std::string_view p = TrimSpace(part);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

void applyAdminFromEnv(const AdminAccounts& accounts) {
  std::string user(TrimSpace(Getenv("VL_ADMIN_USER")));
  // The password is not trimmed, unlike the name, so spaces around it count.
  std::string password = Getenv("VL_ADMIN_PASSWORD");
  // No command started by the panel may inherit the password.
  ::unsetenv("VL_ADMIN_USER");
  ::unsetenv("VL_ADMIN_PASSWORD");
  if (user.empty() && password.empty()) return;
  if (user.empty() || password.empty()) {
    log::Print(
        "WARNING: VL_ADMIN_USER and VL_ADMIN_PASSWORD only work together; ignoring the one that is "
        "set");
    return;
  }
  if (password.size() < 12) {
    log::Printf("WARNING: the VL_ADMIN_PASSWORD for %q is shorter than 12 characters", user);
  }
  if (!accounts.is_current_admin || !accounts.save_admin) return;
  // Saving is skipped when the account already matches, so a restart with the same variables does
  // not reset it.
  if (accounts.is_current_admin(user, password)) return;
  auto existed = accounts.save_admin(user, password);
  if (!existed) log::Fatalf("VL_ADMIN_USER %q: %v", user, existed.error());
  if (*existed) {
    log::Printf("Account %q: admin, with the password from VL_ADMIN_PASSWORD", user);
  } else {
    log::Printf("Account %q created as admin from VL_ADMIN_USER", user);
  }
}

json::Value loadOIDCConfig() { return ConfigMember("oidc"); }
json::Value loadAuditForwardConfig() { return ConfigMember("auditForward"); }

}  // namespace vl::main
