#include "api/core/exec/env.h"

#include "actions/docker.h"
#include "actions/kubectl.h"
#include "actions/runtimes.h"
#include "actions/shellquote.h"
#include "api/core/gate/client_addr.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::api::core {

bool IsLocalEnv(const Env& env) {
  std::string host = ToLower(TrimSpace(env.Host));
  if (!(host == "localhost" || host == "127.0.0.1" || host == "::1" || host.empty())) return false;
  if (!env.TargetHost.empty() || !env.BastionKey.empty()) return false;
  return env.Type == "k8s" || env.Type == "docker" || env.Type == kLocalType;
}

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
