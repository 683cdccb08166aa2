#include "actions/recreate.h"

#include <algorithm>
#include <optional>
#include <set>

#include "actions/inspect.h"
#include "actions/patterns.h"
#include "actions/shellquote.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

using json::Field;

constexpr int64_t kDefaultShmSize = 67108864;  // 64 MiB, docker's own default

struct RConfig {
  std::string Hostname, User;
  std::vector<std::string> Env, Cmd, Entrypoint;
  std::string Image, WorkingDir, StopSignal;
  std::map<std::string, std::string> Labels;
  std::map<std::string, json::Value> ExposedPorts;
  bool Tty = false, OpenStdin = false;
  std::optional<int64_t> StopTimeout;
  static constexpr auto JsonFields() {
    using C = RConfig;
    return std::make_tuple(
        Field("Hostname", &C::Hostname), Field("User", &C::User), Field("Env", &C::Env),
        Field("Cmd", &C::Cmd), Field("Entrypoint", &C::Entrypoint), Field("Image", &C::Image),
        Field("WorkingDir", &C::WorkingDir), Field("StopSignal", &C::StopSignal),
        Field("Labels", &C::Labels), Field("ExposedPorts", &C::ExposedPorts), Field("Tty", &C::Tty),
        Field("OpenStdin", &C::OpenStdin), Field("StopTimeout", &C::StopTimeout));
  }
};
struct RMount {
  std::string Type, Name, Destination;
  bool RW = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Type", &RMount::Type), Field("Name", &RMount::Name),
                           Field("Destination", &RMount::Destination), Field("RW", &RMount::RW));
  }
};
struct RRestart {
  std::string Name;
  int64_t MaximumRetryCount = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Name", &RRestart::Name),
                           Field("MaximumRetryCount", &RRestart::MaximumRetryCount));
  }
};
struct RBinding {
  std::string HostIp, HostPort;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("HostIp", &RBinding::HostIp),
                           Field("HostPort", &RBinding::HostPort));
  }
};
struct RDevice {
  std::string PathOnHost, PathInContainer, CgroupPermissions;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("PathOnHost", &RDevice::PathOnHost),
                           Field("PathInContainer", &RDevice::PathInContainer),
                           Field("CgroupPermissions", &RDevice::CgroupPermissions));
  }
};
struct RUlimit {
  std::string Name;
  int64_t Soft = 0, Hard = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Name", &RUlimit::Name), Field("Soft", &RUlimit::Soft),
                           Field("Hard", &RUlimit::Hard));
  }
};
struct RLogConfig {
  std::string Type;
  std::map<std::string, std::string> Config;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Type", &RLogConfig::Type), Field("Config", &RLogConfig::Config));
  }
};
struct RHostConfig {
  std::vector<std::string> Binds;
  RRestart RestartPolicy;
  std::map<std::string, std::vector<RBinding>> PortBindings;
  std::string NetworkMode;
  int64_t Memory = 0, NanoCpus = 0;
  bool Privileged = false, ReadonlyRootfs = false, AutoRemove = false;
  std::vector<std::string> CapAdd, CapDrop;
  int64_t ShmSize = 0;
  std::vector<RDevice> Devices;
  std::vector<RUlimit> Ulimits;
  std::map<std::string, std::string> Sysctls, Tmpfs;
  std::vector<std::string> ExtraHosts, Dns, DnsSearch, DnsOptions, SecurityOpt, GroupAdd,
      VolumesFrom, Links;
  std::vector<json::Value> Mounts;
  std::string PidMode, IpcMode, UsernsMode, Runtime;
  std::optional<bool> Init;
  RLogConfig LogConfig;
  bool PublishAllPorts = false;
  int64_t CpuShares = 0;
  std::string CpusetCpus;
  std::optional<int64_t> PidsLimit;
  int64_t MemoryReservation = 0;
  static constexpr auto JsonFields() {
    using H = RHostConfig;
    return std::make_tuple(
        Field("Binds", &H::Binds), Field("RestartPolicy", &H::RestartPolicy),
        Field("PortBindings", &H::PortBindings), Field("NetworkMode", &H::NetworkMode),
        Field("Memory", &H::Memory), Field("NanoCpus", &H::NanoCpus),
        Field("Privileged", &H::Privileged), Field("ReadonlyRootfs", &H::ReadonlyRootfs),
        Field("AutoRemove", &H::AutoRemove), Field("CapAdd", &H::CapAdd),
        Field("CapDrop", &H::CapDrop), Field("ShmSize", &H::ShmSize), Field("Devices", &H::Devices),
        Field("Ulimits", &H::Ulimits), Field("Sysctls", &H::Sysctls), Field("Tmpfs", &H::Tmpfs),
        Field("ExtraHosts", &H::ExtraHosts), Field("Dns", &H::Dns),
        Field("DnsSearch", &H::DnsSearch), Field("DnsOptions", &H::DnsOptions),
        Field("SecurityOpt", &H::SecurityOpt), Field("GroupAdd", &H::GroupAdd),
        Field("VolumesFrom", &H::VolumesFrom), Field("Links", &H::Links),
        Field("Mounts", &H::Mounts), Field("PidMode", &H::PidMode), Field("IpcMode", &H::IpcMode),
        Field("UsernsMode", &H::UsernsMode), Field("Runtime", &H::Runtime), Field("Init", &H::Init),
        Field("LogConfig", &H::LogConfig), Field("PublishAllPorts", &H::PublishAllPorts),
        Field("CpuShares", &H::CpuShares), Field("CpusetCpus", &H::CpusetCpus),
        Field("PidsLimit", &H::PidsLimit), Field("MemoryReservation", &H::MemoryReservation));
  }
};
struct RIPAM {
  std::string IPv4Address, IPv6Address;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("IPv4Address", &RIPAM::IPv4Address),
                           Field("IPv6Address", &RIPAM::IPv6Address));
  }
};
struct RNetwork {
  std::vector<std::string> Aliases;
  std::optional<RIPAM> IPAMConfig;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Aliases", &RNetwork::Aliases),
                           Field("IPAMConfig", &RNetwork::IPAMConfig));
  }
};
struct RNetworkSettings {
  std::map<std::string, RNetwork> Networks;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Networks", &RNetworkSettings::Networks));
  }
};
struct recreateInspect {
  std::string Id, Name;
  RConfig Config;
  std::vector<RMount> Mounts;
  RHostConfig HostConfig;
  RNetworkSettings NetworkSettings;
  static constexpr auto JsonFields() {
    using R = recreateInspect;
    return std::make_tuple(Field("Id", &R::Id), Field("Name", &R::Name),
                           Field("Config", &R::Config), Field("Mounts", &R::Mounts),
                           Field("HostConfig", &R::HostConfig),
                           Field("NetworkSettings", &R::NetworkSettings));
  }
};

struct ImageDoc {
  RConfig Config;
  static constexpr auto JsonFields() { return std::make_tuple(Field("Config", &ImageDoc::Config)); }
};

template <class T>
Result<std::vector<T>> ReadList(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  std::vector<T> out;
  if (auto r = json::FromValue(*v, out); !r) return Fail(r.error());
  return out;
}

RConfig imageConfig(std::string_view image_output) {
  std::string_view body = jsonBody(image_output);
  if (body.empty()) return {};
  auto docs = ReadList<ImageDoc>(body);
  if (!docs || docs->empty()) return {};
  return docs->front().Config;
}

std::pair<std::vector<std::string>, std::vector<std::string>> portArgs(const recreateInspect& d) {
  std::vector<std::string> publish, expose;
  std::set<std::string> published;
  for (const auto& [port, bindings] : d.HostConfig.PortBindings) {
    for (const auto& b : bindings) {
      std::string entry = b.HostPort;
      if (!b.HostIp.empty() && b.HostIp != "0.0.0.0" && b.HostIp != "::") {
        entry = b.HostIp + ":" + entry;
      }
      publish.push_back(entry + ":" + port);
      published.insert(port);
    }
  }
  for (const auto& [port, _] : d.Config.ExposedPorts) {
    if (!published.contains(port)) expose.push_back(port);
  }
  std::sort(publish.begin(), publish.end());
  std::sort(expose.begin(), expose.end());
  return {publish, expose};
}

std::vector<std::string> unsupportedSettings(const recreateInspect& d) {
  std::vector<std::string> w;
  const auto& labels = d.Config.Labels;
  auto any_label = [&](std::string_view prefix) {
    return std::any_of(labels.begin(), labels.end(),
                       [&](const auto& kv) { return kv.first.starts_with(prefix); });
  };
  if (any_label("com.docker.compose.")) {
    w.push_back(
        "docker compose manages this container (change it in the compose file, then `compose up "
        "-d`)");
  }
  if (any_label("com.docker.swarm.")) w.push_back("docker swarm manages this container");
  const auto& hc = d.HostConfig;
  if (!hc.VolumesFrom.empty())
    w.push_back("volumes borrowed from another container (--volumes-from)");
  if (!hc.Links.empty()) w.push_back("legacy container links");
  const auto& nets = d.NetworkSettings.Networks;
  if (nets.size() > 1) {
    std::vector<std::string> names;
    for (const auto& [name, _] : nets) names.push_back(name);
    w.push_back(Sprintf("membership of more than one network (%s)", Join(names, ", ")));
  }
  if (!hc.Mounts.empty())
    w.push_back("--mount style mounts, which carry options -v cannot express");
  if (hc.PublishAllPorts) w.push_back("all exposed ports published (-P)");
  for (const auto& [name, net] : nets) {
    if (net.IPAMConfig &&
        (!net.IPAMConfig->IPv4Address.empty() || !net.IPAMConfig->IPv6Address.empty())) {
      w.push_back(Sprintf("a fixed IP address on network %s (--ip)", name));
    }
  }
  if (d.Config.Tty || d.Config.OpenStdin) w.push_back("a terminal or open stdin (-t / -i)");
  if (d.Config.StopTimeout) w.push_back("a stop timeout (--stop-timeout)");
  if (hc.CpuShares > 0 || !hc.CpusetCpus.empty()) {
    w.push_back("CPU shares or pinning (--cpu-shares, --cpuset-cpus)");
  }
  if (hc.PidsLimit && *hc.PidsLimit > 0) w.push_back("a process limit (--pids-limit)");
  if (hc.MemoryReservation > 0) w.push_back("a memory reservation (--memory-reservation)");
  return w;
}

std::vector<std::string> Pairs(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k + "=" + v);
  return out;
}

// An image reference that begins with "-" would be read by docker as an option.
Result<void> CheckImage(std::string_view image) {
  if (image.starts_with("-")) return Fail(Sprintf("invalid image reference %q", image));
  return Ok();
}

}  // namespace

Result<ParsedRunSpec> ParseRunSpec(std::string_view inspect_output, std::string_view image_output) {
  std::string_view body = jsonBody(inspect_output);
  if (body.empty()) {
    return Fail("no inspect output \u2014 the container may not exist on this host");
  }
  auto docs = ReadList<recreateInspect>(body);
  if (!docs) return Fail(Sprintf("could not read docker inspect output: %v", docs.error()));
  if (docs->empty()) return Fail("no such container on this host");
  const recreateInspect& d = docs->front();
  const RConfig img = imageConfig(image_output);
  const RConfig& c = d.Config;
  const RHostConfig& hc = d.HostConfig;

  RunSpec s;
  s.Name = d.Name.starts_with("/") ? d.Name.substr(1) : d.Name;
  s.Image = c.Image;
  s.Env = c.Env;
  if (c.Image.empty()) return Fail("the container does not say which image it came from");

  if (c.Entrypoint != img.Entrypoint) s.Entrypoint = c.Entrypoint;
  if (c.Cmd != img.Cmd) s.Cmd = c.Cmd;
  if (c.User != img.User) s.User = c.User;
  if (c.WorkingDir != img.WorkingDir) s.WorkingDir = c.WorkingDir;
  if (c.StopSignal != img.StopSignal) s.StopSignal = c.StopSignal;
  if (!c.Hostname.empty() && !d.Id.starts_with(c.Hostname)) s.Hostname = c.Hostname;
  for (const auto& [k, v] : c.Labels) {
    auto it = img.Labels.find(k);
    if (it == img.Labels.end() || it->second != v) s.Labels[k] = v;
  }

  auto [publish, expose] = portArgs(d);
  s.PortBindings = std::move(publish);
  s.ExposedPorts = std::move(expose);

  s.Binds = hc.Binds;
  for (const auto& m : d.Mounts) {
    if (m.Type == "volume" && re2::RE2::PartialMatch(m.Name, detail::P().anonymous_volume)) {
      s.Binds.push_back(m.Name + ":" + m.Destination + (m.RW ? "" : ":ro"));
    }
  }
  std::sort(s.Binds.begin(), s.Binds.end());

  if (!hc.RestartPolicy.Name.empty() && hc.RestartPolicy.Name != "no") {
    s.RestartPolicy = hc.RestartPolicy.Name;
    if (hc.RestartPolicy.MaximumRetryCount > 0) {
      s.RestartPolicy += ":" + std::to_string(hc.RestartPolicy.MaximumRetryCount);
    }
  }
  if (!hc.NetworkMode.empty() && hc.NetworkMode != "default") s.NetworkMode = hc.NetworkMode;
  if (!s.NetworkMode.empty()) {
    if (auto it = d.NetworkSettings.Networks.find(s.NetworkMode);
        it != d.NetworkSettings.Networks.end()) {
      s.NetworkAlias = it->second.Aliases;
    }
  }
  s.Memory = hc.Memory;
  s.NanoCPUs = hc.NanoCpus;
  s.Privileged = hc.Privileged;
  s.ReadOnlyRoot = hc.ReadonlyRootfs;
  s.AutoRemove = hc.AutoRemove;
  s.CapAdd = hc.CapAdd;
  s.CapDrop = hc.CapDrop;
  for (const auto& dev : hc.Devices) {
    std::string entry = dev.PathOnHost;
    if (!dev.PathInContainer.empty() && dev.PathInContainer != dev.PathOnHost) {
      entry += ":" + dev.PathInContainer;
    }
    if (!dev.CgroupPermissions.empty() && dev.CgroupPermissions != "rwm") {
      if (entry.find(':') == std::string::npos) entry += ":" + dev.PathOnHost;
      entry += ":" + dev.CgroupPermissions;
    }
    s.Devices.push_back(std::move(entry));
  }
  for (const auto& u : hc.Ulimits) {
    std::string entry = u.Name + "=" + std::to_string(u.Soft);
    if (u.Hard != 0 && u.Hard != u.Soft) entry += ":" + std::to_string(u.Hard);
    s.Ulimits.push_back(std::move(entry));
  }
  s.Sysctls = Pairs(hc.Sysctls);
  for (const auto& [path, opts] : hc.Tmpfs)
    s.Tmpfs.push_back(opts.empty() ? path : path + ":" + opts);
  s.ExtraHosts = hc.ExtraHosts;
  s.DNS = hc.Dns;
  s.DNSSearch = hc.DnsSearch;
  s.DNSOptions = hc.DnsOptions;
  s.SecurityOpt = hc.SecurityOpt;
  s.GroupAdd = hc.GroupAdd;
  if (!hc.LogConfig.Type.empty() && hc.LogConfig.Type != "json-file") {
    s.LogDriver = hc.LogConfig.Type;
    s.LogOpts = Pairs(hc.LogConfig.Config);
  }
  s.PidMode = hc.PidMode;
  if (hc.IpcMode != "private") s.IpcMode = hc.IpcMode;
  s.UsernsMode = hc.UsernsMode;
  if (hc.Runtime != "runc") s.Runtime = hc.Runtime;
  s.ShmSize = hc.ShmSize;
  s.Init = hc.Init.value_or(false);

  return ParsedRunSpec{std::move(s), unsupportedSettings(d)};
}

Result<std::string> BuildDockerImageInspect(std::string_view inspect_output, const Env& env) {
  std::string_view body = jsonBody(inspect_output);
  if (body.empty()) return Fail("no inspect output to read the image from");
  struct ImageOnlyConfig {
    std::string Image;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("Image", &ImageOnlyConfig::Image));
    }
  };
  struct ImageOnly {
    ImageOnlyConfig Config;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("Config", &ImageOnly::Config));
    }
  };
  auto docs = ReadList<ImageOnly>(body);
  if (!docs || docs->empty()) return Fail("could not read the container's image name");
  const std::string& image = docs->front().Config.Image;
  if (TrimSpace(image).empty()) return Fail("the container does not say which image it came from");
  if (auto r = CheckImage(TrimSpace(image)); !r) return Fail(r.error());
  return std::string(env.Sudo ? "sudo " : "") + "docker image inspect " + quoteFor(image, env);
}

Result<RecreateCommands> DockerRecreate(const Env& env, const RunSpec& spec) {
  if (spec.Name.empty() || spec.Image.empty()) {
    return Fail("nothing to recreate: the container has no name or image");
  }
  if (!re2::RE2::PartialMatch(spec.Name, detail::P().service_name)) {
    return Fail(Sprintf("invalid container name %q", spec.Name));
  }
  if (auto r = CheckImage(spec.Image); !r) return Fail(r.error());
  auto q = [&](std::string_view v) { return quoteFor(v, env); };
  const std::string sudo = env.Sudo ? "sudo " : "";

  std::vector<std::string> w = {"docker", "run", "-d", "--name", q(spec.Name)};
  auto opt = [&](std::string_view flag, std::string_view value) {
    w.emplace_back(flag);
    w.push_back(q(value));
  };
  auto each = [&](std::string_view flag, const std::vector<std::string>& values) {
    for (const auto& v : values) opt(flag, v);
  };
  std::vector<std::string> env_sorted = spec.Env;
  std::sort(env_sorted.begin(), env_sorted.end());
  each("-e", env_sorted);
  for (const auto& [k, v] : spec.Labels) opt("-l", k + "=" + v);
  each("-p", spec.PortBindings);
  each("--expose", spec.ExposedPorts);
  each("-v", spec.Binds);
  if (!spec.RestartPolicy.empty()) opt("--restart", spec.RestartPolicy);
  if (!spec.NetworkMode.empty()) {
    opt("--network", spec.NetworkMode);
    each("--network-alias", spec.NetworkAlias);
  }
  if (!spec.Hostname.empty()) opt("--hostname", spec.Hostname);
  if (!spec.User.empty()) opt("-u", spec.User);
  if (!spec.WorkingDir.empty()) opt("-w", spec.WorkingDir);
  if (!spec.StopSignal.empty()) opt("--stop-signal", spec.StopSignal);
  if (spec.Memory > 0) opt("-m", std::to_string(spec.Memory));
  if (spec.NanoCPUs > 0) opt("--cpus", decimalShortest(static_cast<double>(spec.NanoCPUs) / 1e9));
  each("--cap-add", spec.CapAdd);
  each("--cap-drop", spec.CapDrop);
  each("--device", spec.Devices);
  each("--ulimit", spec.Ulimits);
  each("--sysctl", spec.Sysctls);
  each("--tmpfs", spec.Tmpfs);
  each("--add-host", spec.ExtraHosts);
  each("--dns", spec.DNS);
  each("--dns-search", spec.DNSSearch);
  each("--dns-option", spec.DNSOptions);
  each("--security-opt", spec.SecurityOpt);
  each("--group-add", spec.GroupAdd);
  if (!spec.LogDriver.empty()) {
    opt("--log-driver", spec.LogDriver);
    each("--log-opt", spec.LogOpts);
  }
  if (!spec.PidMode.empty()) opt("--pid", spec.PidMode);
  if (!spec.IpcMode.empty()) opt("--ipc", spec.IpcMode);
  if (!spec.UsernsMode.empty()) opt("--userns", spec.UsernsMode);
  if (!spec.Runtime.empty()) opt("--runtime", spec.Runtime);
  if (spec.ShmSize > 0 && spec.ShmSize != kDefaultShmSize) {
    opt("--shm-size", std::to_string(spec.ShmSize));
  }
  if (spec.Init) w.emplace_back("--init");
  if (spec.Privileged) w.emplace_back("--privileged");
  if (spec.ReadOnlyRoot) w.emplace_back("--read-only");
  if (spec.AutoRemove) w.emplace_back("--rm");
  if (!spec.Entrypoint.empty()) opt("--entrypoint", spec.Entrypoint.front());
  w.push_back(q(spec.Image));
  for (size_t i = 1; i < spec.Entrypoint.size(); i++) w.push_back(q(spec.Entrypoint[i]));
  for (const auto& a : spec.Cmd) w.push_back(q(a));

  return RecreateCommands{sudo + "docker rm -f " + q(spec.Name), sudo + Join(w, " ")};
}

std::string RedactEnvArgs(std::string_view command) {
  const re2::RE2& re = detail::P().env_arg;
  std::string out;
  size_t pos = 0;
  re2::StringPiece groups[5];
  while (pos <= command.size() &&
         re.Match(command, pos, command.size(), re2::RE2::UNANCHORED, groups, 5)) {
    size_t start = static_cast<size_t>(groups[0].data() - command.data());
    size_t end = start + groups[0].size();
    out.append(command.substr(pos, start - pos));
    std::string name(groups[2].data(), groups[2].size());
    std::string value(groups[3].data(), groups[3].size());
    auto [masked_value, masked] = redactValue(name, value);
    if (masked) {
      out += "-e '" + name + "=" + masked_value + "'";
    } else {
      out.append(command.substr(start, end - start));
    }
    if (end == start) {
      // An empty match cannot happen with this pattern; step on to be safe.
      if (start < command.size()) out.push_back(command[start]);
      end = start + 1;
    }
    pos = end;
  }
  if (pos < command.size()) out.append(command.substr(pos));
  return out;
}

}  // namespace vl::actions
