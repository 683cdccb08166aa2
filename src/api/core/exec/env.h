// Environment records as requests load them, where each one runs its commands, and the small
// shared operations of the environment routes (ids, slugs, quoting, service-name checks).
//
// An environment is the panel's own machine when its host is local, it names neither a target
// host nor a bastion key, and its type is one that runs here ("docker", "k8s" or the type of
// this machine, "linux"). Its commands then run in the local shell; a "windows" environment
// that is not local goes through WinRM; every other one over SSH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "base/error.h"
#include "base/http/request.h"
#include "cfgstore/store.h"

namespace vl::api::core {

using actions::Env;

// The environment type of the panel's own machine.
inline constexpr std::string_view kLocalType = "linux";
// The Shell value of a local environment: the command builders write for the local shell,
// which is POSIX here ("powershell" on a Windows panel).
inline constexpr std::string_view kLocalShell = "";

// The first record of environments.json whose id equals `id` exactly, with its runtime shell;
// not found for any read or decoding failure too. Callers answer 404 "unknown environment: "
// and the id.
std::pair<Env, bool> LoadEnvByID(cfgstore::Store& store, std::string_view id);
// The same read under the caller's context (a request's), so that a workspace store's query
// ends with the request.
std::pair<Env, bool> LoadEnvByID(const Context& ctx, cfgstore::Store& store, std::string_view id);
// The whole list in file order; the store's error (ErrNotFound for a missing document) or the
// decoding error.
Result<std::vector<Env>> LoadAllEnvs(cfgstore::Store& store);
Result<std::vector<Env>> LoadAllEnvs(const Context& ctx, cfgstore::Store& store);
// A copy with the local shell when the environment is the panel's own machine.
Env WithRuntimeShell(const Env& env);

bool IsLocalEnv(const Env& env);
// Whether a host leads to the panel's own machine: empty, "localhost" (or a name under it),
// this machine's host name, a loopback, unspecified or interface address of this machine in any
// form a resolver takes, or a name that resolves to one of those. The resolver is given a
// couple of seconds; a name it does not answer for in time (or whose lookup cannot be started)
// is taken for this machine, as ResolveForDial takes it for a caller without the reach; the
// connection made later checks the address it dials as well (ssh::Client::RefuseThisMachine).
bool NamesThisMachine(std::string_view host);
// Whether working on the environment lands on the panel's own machine: a local environment, or
// one whose host (the bastion, when it has one) names this machine, whatever carries the
// commands there.
bool IsThisMachine(const Env& env);
// Whether an environment can carry a tunnel: a non-blank id and an SSH-reachable type (empty,
// "linux", "docker", "k8s"), or the panel's own machine.
bool TunnellableEnv(const Env& env);
// The environment's name without surrounding white space, or its id when the name is blank.
std::string EnvDisplayName(const Env& env);
// Type "windows" and not local.
bool RemoteWindows(const Env& env);
// The environment that runs host-level commands: "k8s" becomes a POSIX host ("linux").
Env HostEnv(const Env& env);
// The environment addressed as Docker or Kubernetes for one request (empty runtime: unchanged).
// Fails with the unknown-runtime error, or "environment %q (type %q) cannot run %s commands".
Result<Env> RuntimeEnv(std::string_view runtime, const Env& env);

// Whether `name` is an acceptable service name for the environment (the Kubernetes workload
// rule for "k8s", the Docker rule for every other type).
bool ValidServiceNameFor(std::string_view name, const Env& env);
// The Docker rule alone.
bool ValidServiceName(std::string_view name);

// A WebSocket upgrade without an Origin header, or whose origin belongs to the request's host.
bool SameOriginWS(const http::Request& r);

// The path exists and is not a folder.
bool IsFile(const std::string& path);
// Lower-case words of a-z and 0-9 joined by "-".
std::string Slugify(std::string_view text);
// 16 lower-case hex digits from the secure random source.
std::string NewID();
// One single-quoted POSIX shell word.
std::string ShQuote(std::string_view text);
// One PowerShell single-quoted string.
std::string PsQuote(std::string_view text);
// "1 service", "3 services".
std::string Plural(int count, std::string_view singular, std::string_view plural);

}  // namespace vl::api::core
