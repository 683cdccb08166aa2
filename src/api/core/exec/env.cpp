#include "api/core/exec/env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "actions/docker.h"
#include "actions/kubectl.h"
#include "actions/runtimes.h"
#include "actions/shellquote.h"
#include "api/core/gate/client_addr.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/net.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::api::core {

bool IsLocalEnv(const Env& env) {
  std::string host = ToLower(TrimSpace(env.Host));
  if (!(host == "localhost" || host == "127.0.0.1" || host == "::1" || host.empty())) return false;
  if (!env.TargetHost.empty() || !env.BastionKey.empty()) return false;
  return env.Type == "k8s" || env.Type == "docker" || env.Type == kLocalType;
}

namespace {

// How long a save or a request waits for the resolver before it takes a name for elsewhere;
// the connection made later checks the address it dials in any case.
constexpr Duration kHostLookupLimit = std::chrono::seconds(2);

}  // namespace

bool NamesThisMachine(std::string_view host) {
  std::string h = ToLower(TrimSpace(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h == "localhost" || h.ends_with(".localhost")) return true;
  // inet_aton takes the short and numeric forms the resolver does too ("127.1", "2130706433").
  if (in_addr v4{}; ::inet_aton(h.c_str(), &v4) != 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = v4;
    auto ip = IP::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa));
    return ip && IsThisMachineIP(*ip);
  }
  if (in6_addr v6{}; ::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = v6;
    auto ip = IP::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa));
    return ip && IsThisMachineIP(*ip);
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string own = ToLower(TrimSpace(buf));
    if (!own.empty() && (h == own || h == own.substr(0, own.find('.')))) return true;
  }
  // A name is this machine when any address it leads to is, and when its lookup gives no answer
  // in time (or cannot be started): what it leads to is unknown, so it is held as the dialers
  // hold it for a caller without the reach. Only a name that does not exist is elsewhere.
  auto ips = ResolveForDial(Context::Background(), h, kHostLookupLimit);
  return !ips && IsThisMachineRefusal(ips.error());
}

bool IsThisMachine(const Env& env) { return IsLocalEnv(env) || NamesThisMachine(env.Host); }

bool TunnellableEnv(const Env& env) {
  if (TrimSpace(env.ID).empty()) return false;
  return env.IsPosix() || IsLocalEnv(env);
}

std::string EnvDisplayName(const Env& env) {
  std::string_view name = TrimSpace(env.Name);
  return name.empty() ? env.ID : std::string(name);
}

bool RemoteWindows(const Env& env) { return env.Type == "windows" && !IsLocalEnv(env); }

Env WithRuntimeShell(const Env& env) {
  Env out = env;
  if (IsLocalEnv(env)) out.Shell = std::string(kLocalShell);
  return out;
}

Result<std::vector<Env>> LoadAllEnvs(cfgstore::Store& store) {
  return LoadAllEnvs(Context::Background(), store);
}

Result<std::vector<Env>> LoadAllEnvs(const Context& ctx, cfgstore::Store& store) {
  auto data = store.Read(ctx, "environments.json");
  if (!data) return Fail(data.error());
  auto envs = json::Unmarshal<std::vector<Env>>(*data);
  if (!envs) return Fail(envs.error());
  for (auto& e : *envs) e = WithRuntimeShell(e);
  return envs;
}

std::pair<Env, bool> LoadEnvByID(cfgstore::Store& store, std::string_view id) {
  return LoadEnvByID(Context::Background(), store, id);
}

std::pair<Env, bool> LoadEnvByID(const Context& ctx, cfgstore::Store& store, std::string_view id) {
  auto envs = LoadAllEnvs(ctx, store);
  if (!envs) return {Env{}, false};
  for (const auto& e : *envs) {
    if (e.ID == id) return {e, true};
  }
  return {Env{}, false};
}

Env HostEnv(const Env& env) {
  if (env.Type != "k8s") return env;
  Env out = env;
  out.Type = "linux";
  return out;
}

Result<Env> RuntimeEnv(std::string_view runtime, const Env& env) {
  std::string_view rt = TrimSpace(runtime);
  if (rt.empty()) return env;
  auto copy = actions::WithRuntime(rt, env);
  if (!copy) return Fail(copy.error());
  if (env.IsPosix()) return copy;
  if (env.Type == "windows") {
    if (IsLocalEnv(env)) return copy;
    // Written for PowerShell and, the type being no longer "windows", sent over SSH.
    copy->Shell = "powershell";
    return copy;
  }
  return Fail(Sprintf("environment %q (type %q) cannot run %s commands", env.ID, env.Type, rt));
}

bool ValidServiceNameFor(std::string_view name, const Env& env) {
  actions::CommandOptions opts;
  opts.Services = {std::string(name)};
  if (env.IsK8s()) return actions::BuildServiceCommand("service.logs", env, opts).has_value();
  return ValidServiceName(name);
}

bool ValidServiceName(std::string_view name) {
  actions::CommandOptions opts;
  opts.Services = {std::string(name)};
  Env bare;
  bare.Type = "docker";
  return actions::BuildDockerCommand("service.logs", bare, opts).has_value();
}

bool SameOriginWS(const http::Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  return originMatchesHost(origin, r.host);
}

bool IsFile(const std::string& path) { return FileExists(path); }

std::string Slugify(std::string_view text) {
  std::string lower = ToLower(TrimSpace(text));
  std::string out;
  bool dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(c);
    } else {
      dash = true;
    }
  }
  return out;
}

std::string NewID() { return RandomHex(8); }

std::string ShQuote(std::string_view text) { return actions::PosixQuote(text); }

std::string PsQuote(std::string_view text) { return actions::PowerShellQuote(text); }

std::string Plural(int count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

}  // namespace vl::api::core
