// The vocabulary every environment operation is written in: the environment record (`Env`, one
// element of environments.json), the fixed table of named service actions (`Def`), the request
// options that travel into the command builders (`CommandOptions`), the `Runner` through which
// the multi-command readers run their commands, and the name rule, the protected-services match
// and the action lookup that builders and routes share.
//
// Everything here is a value or immutable after start-up and may be shared between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "actions/envchange.h"
#include "auth/role.h"
#include "base/error.h"
#include "base/json/json.h"

namespace re2 {
class RE2;
}

namespace vl::actions {

// One environment of environments.json. `Shell` is never stored: it is set when the environment
// is loaded for a request, and the builders read only it to choose POSIX or PowerShell syntax.
struct Env {
  std::string ID;
  std::string Name;
  std::string Type;  // "", "linux", "docker", "k8s" or "windows"; compared exactly
  std::string Host;
  std::string RootPath;
  std::string LogsPath;
  std::string TargetHost;
  std::string TargetUser;
  std::string TargetKey;
  std::string BastionKey;
  std::string BastionUser;
  std::string Username;
  std::string Password;
  std::string Auth;
  int Port = 0;
  bool Sudo = false;
  bool UseCredentials = false;
  std::string Namespace;  // namespaces separated by commas or line breaks; the first is the default
  std::string Kubeconfig;
  std::string Context;
  std::string Shell;  // "powershell" or empty; never serialised
  // Never serialised: set unless the record was handed out against a reach that includes the
  // panel's own machine, so that every connection made for it refuses an address of this
  // machine. A record is read with it set; only the environment door (a caller's reach) or the
  // panel's own work (the system reach) clears it.
  bool RefuseThisMachine = true;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("id", &Env::ID), Field("name", &Env::Name), Field("type", &Env::Type),
        Field("host", &Env::Host), Field("rootPath", &Env::RootPath),
        Field("logsPath", &Env::LogsPath, kOmitEmpty), Field("targetHost", &Env::TargetHost),
        Field("targetUser", &Env::TargetUser), Field("targetKey", &Env::TargetKey),
        Field("bastionKey", &Env::BastionKey), Field("bastionUser", &Env::BastionUser, kOmitEmpty),
        Field("username", &Env::Username, kOmitEmpty),
        Field("password", &Env::Password, kOmitEmpty), Field("auth", &Env::Auth, kOmitEmpty),
        Field("port", &Env::Port, kOmitEmpty), Field("sudo", &Env::Sudo),
        Field("useCredentials", &Env::UseCredentials, kOmitEmpty),
        Field("namespace", &Env::Namespace, kOmitEmpty),
        Field("kubeconfig", &Env::Kubeconfig, kOmitEmpty),
        Field("context", &Env::Context, kOmitEmpty));
  }

  // Type is empty, "linux", "docker" or "k8s".
  bool IsPosix() const;
  // Type is exactly "k8s".
  bool IsK8s() const;
  // Shell is exactly "powershell".
  bool IsPowerShell() const;

  bool operator==(const Env&) const = default;
};

// The ordered access level of a caller: the request gate's own roles, which the table names.
using auth::Role;
// "viewer", "operator", "deployer", "admin"; "" for kNone.
std::string_view RoleName(Role r);

// One row of the action table.
struct Def {
  std::string Name;
  actions::Role MinRole = actions::Role::kNone;  // not serialised
  std::string Role;                              // the name of MinRole
  bool Mutating = false;
  std::string Summary;
  std::vector<std::string> Params;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &Def::Name), Field("minRole", &Def::Role),
                           Field("mutating", &Def::Mutating), Field("summary", &Def::Summary),
                           Field("params", &Def::Params, json::kOmitEmpty));
  }
};

// The fourteen actions, in their fixed order. Built once; read-only afterwards.
const std::vector<Def>& ActionTable();
// The row whose name equals `name` exactly (case-sensitive).
std::optional<Def> Lookup(std::string_view name);

// The request options that travel with an Env into the command builders. A builder ignores the
// fields its action does not read.
struct CommandOptions {
  std::vector<std::string> Services;
  int Lines = 0;  // 1..100000 used as given; anything else means 200
  bool Uptime = false;
  bool Load = false;
  bool Net = false;
  EnvChange Env;
  std::string Container;
  bool Follow = false;
  bool WholeLog = false;
  int Replicas = 0;
};

// The outcome of running one command line: its output and, when it failed, the error. A failed
// run may still carry output (some readers look at it anyway).
struct RunResult {
  std::string output;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Runs one command line on an environment. Readers that run several commands take one from
// their caller and never run anything themselves; it may be called from several threads at once.
using Runner = std::function<RunResult(const std::string& command_line)>;

// The log line count a builder uses: `lines` when it is from 1 to 100000, otherwise 200.
int EffectiveLines(int lines);

// The name check shared by the builders. Entries are trimmed and blank ones skipped; an entry
// longer than `max_len` (when above 0) or not matching `pattern` fails with `error_format` (one
// %q placeholder) filled with it. "no services specified" for an empty list, "no valid services
// specified" when only blank entries remain. Duplicates stay.
Result<std::vector<std::string>> validateNames(const std::vector<std::string>& names,
                                               const re2::RE2& pattern, size_t max_len,
                                               std::string_view error_format);

// The service-name rule of Docker and host services: ^[a-zA-Z0-9][a-zA-Z0-9_.-]*$, no length
// limit, "invalid service name %q".
Result<std::vector<std::string>> validateServiceNames(const std::vector<std::string>& names);

// Which of the requested services are protected. An empty protected list protects nothing; an
// empty request, or an entry "all" or "0", means every protected service (the stored list is
// returned). Otherwise each requested entry (trimmed, blank ones skipped) is protected when a
// protected entry equals, ignoring case, the entry, its short form (after the last "/") or its
// resolved form: a bare entry taken in `default_namespace` ("cart" in "shop" is "shop/cart").
// Each protected request is returned once, as the trimmed requested text.
std::vector<std::string> ProtectedAmong(const std::vector<std::string>& protected_list,
                                        const std::vector<std::string>& requested,
                                        std::string_view default_namespace = "");

// ProtectedAmong with the default namespace of the environment: for a Kubernetes environment the
// first namespace it watches (or `context_namespace`, the kubeconfig context's namespace, when it
// watches none); for any other environment none.
std::vector<std::string> ProtectedAmongFor(const std::vector<std::string>& protected_list,
                                           const std::vector<std::string>& requested,
                                           const Env& env, std::string_view context_namespace = "");

}  // namespace vl::actions
