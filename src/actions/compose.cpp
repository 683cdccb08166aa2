/*
 * Turns the run specs of containers into one compose document with an explanatory comment header.
 * ComposeFromSpecs first looks for secrets that clash across all specs, then builds one service
 * per spec; the loop also collects the keys in use, the secret references, the external volumes
 * and networks, and the warnings. The top-level sections and the header are written after the loop
 * because they depend on those collections. Maps are put into natural key order before they are
 * added to the tree, so the order of the specs matters only for which service gets a numbered key.
 */
#include "actions/compose.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "actions/compose_yaml.h"
#include "actions/inspect.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

using yaml::Node;

constexpr std::string_view kServiceLabel = "com.docker.compose.service";

// Compose substitutes variables in the values it reads, and "$$" stands for a plain dollar sign:
// "a$HOME" has to be written as "a$$HOME" to reach the container unchanged.
std::string Escape(std::string_view s) { return ReplaceAll(s, "$", "$$"); }

// Keeps a text inside one header comment: after a line break the rest would stand without its "#"
// and be read as YAML. The pair "\r\n" goes first so that it gives one blank, not two.
std::string OneLine(std::string_view s) {
  std::string out = ReplaceAll(s, "\r\n", " ");
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Map entries sorted in the natural key order of the written file.
template <class V>
std::vector<std::pair<std::string, V>> Sorted(const std::map<std::string, V>& m) {
  // The map is already in byte order, and the stable sort keeps that order for keys the natural
  // comparison finds equal, so the output does not vary.
  std::vector<std::pair<std::string, V>> out(m.begin(), m.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return yaml::NaturalLess(a.first, b.first);
  });
  return out;
}

// An empty value leaves the key out altogether, so compose applies its own default. AddList and
// AddBool do the same for empty lists and for false.
void AddText(Node& map, const char* key, const std::string& value) {
  if (!value.empty()) map.Add(key, Node::Text(value));
}
void AddList(Node& map, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) map.Add(key, Node::TextList(values));
}
void AddBool(Node& map, const char* key, bool value) {
  if (value) map.Add(key, Node::Bool(true));
}

// The whole text must be a number within range: "1024" gives 1024 and "-1" gives -1, but "10k", an
// empty text or an overflow gives 0.
int64_t DecimalOrZero(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
  return v;
}

Node Extern(const std::string& name) {
  Node n = Node::Map();
  n.Add("external", Node::Bool(true));
  if (!name.empty()) n.Add("name", Node::Text(name));
  return n;
}

std::string HeaderTime(Time t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

// Each run of other characters becomes a single hyphen, and hyphens and underscores are then cut
// from both ends: " My App!! 2" gives "my-app-2". Hyphens in the input are kept as they are and do
// not count as part of a run, so "a-!b" gives "a--b". When nothing is left the name is "stack".
std::string ComposeProjectName(std::string_view text) {
  std::string lower = ToLower(TrimSpace(text));
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  std::string trimmed(Trim(out, "-_"));
  return trimmed.empty() ? "stack" : trimmed;
}

// Prefers the service name from the container's compose label over the container name. The key is
// recorded in `used`, so call this once per spec: three containers labelled "web" become "web",
// "web-2" and "web-3" in the order they arrive.
std::string composeServiceKey(std::set<std::string>& used, const RunSpec& spec) {
  auto label = spec.Labels.find(std::string(kServiceLabel));
  std::string base = ComposeProjectName(
      label != spec.Labels.end() && !label->second.empty() ? label->second : spec.Name);
  std::string key = base;
  for (int n = 2; used.contains(key); n++) key = base + "-" + std::to_string(n);
  used.insert(key);
  return key;
}

std::vector<std::string> composeEscapeAll(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(Escape(v));
  return out;
}

// Separates a volume name such as "data" from a host path. Paths start with "/", ".", "~" or two
// backslashes, have a colon as second character like "C:", or contain a slash of either kind. An
// empty source is no named volume.
bool isNamedVolume(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '/' || text[0] == '.' || text[0] == '~') return false;
  if (text.starts_with("\\\\")) return false;
  if (text.size() > 1 && text[1] == ':') return false;
  return text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos;
}

// Makes the key usable inside a variable name, where hyphens are not allowed: "web-2" becomes
// "WEB_2".
std::string envPrefix(std::string_view service_key) {
  return ToUpper(ReplaceAll(service_key, "-", "_"));
}

// Finds secret names that carry different values in different places, so one shared variable could
// not serve them all. Comparing with the latest value alone is enough: if the values for a name
// are not all the same, two consecutive ones must differ.
std::set<std::string> secretClashes(const std::vector<RunSpec>& specs) {
  std::map<std::string, std::string> latest;
  std::set<std::string> clashes;
  for (const auto& spec : specs) {
    for (const auto& entry : spec.Env) {
      auto [name, value] = splitEnv(entry);
      if (!redactValue(name, value).second) continue;
      if (auto it = latest.find(name); it != latest.end() && it->second != value) {
        clashes.insert(name);
      }
      latest[name] = value;
    }
  }
  return clashes;
}

// Replaces secret values with variable references unless `keep_secrets` is set. If DB_PASS counts
// as a secret and clashes, the service with prefix "WEB_2" gets "DB_PASS=${WEB_2_DB_PASS}";
// without a clash every service shares "${DB_PASS}". The references are added to `refs`, which
// gathers them across calls.
std::vector<std::string> composeEnv(const std::vector<std::string>& entries, bool keep_secrets,
                                    std::string_view prefix, const std::set<std::string>& clashes,
                                    std::set<std::string>& refs) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto [name, value] = splitEnv(entry);
    if (keep_secrets || !redactValue(name, value).second) {
      out.push_back(name + "=" + Escape(value));
      continue;
    }
    std::string ref = clashes.contains(name) ? std::string(prefix) + "_" + name : name;
    // Deliberately not escaped, unlike the plain values above: compose has to substitute this
    // reference.
    out.push_back(name + "=${" + ref + "}");
    refs.insert(ref);
  }
  return out;
}

Result<ComposeExport> ComposeFromSpecs(const std::vector<RunSpec>& specs, std::string_view project,
                                       std::string_view source, bool keep_secrets,
                                       const std::vector<std::string>& given_warnings, Time now) {
  const std::string project_name = ComposeProjectName(project);
  std::vector<std::string> warnings = given_warnings;
  // Needs all specs before the first service is written, since a clash may come to light only in a
  // later one.
  const std::set<std::string> clashes = secretClashes(specs);
  std::set<std::string> used, refs;
  std::map<std::string, Node> services;
  std::map<std::string, Node> volumes, networks;

  for (const auto& spec : specs) {
    const std::string key = composeServiceKey(used, spec);
    const std::string prefix = envPrefix(key);
    Node svc = Node::Map();
    AddText(svc, "container_name", spec.Name);
    svc.Add("image", Node::Text(spec.Image));
    AddList(svc, "entrypoint", composeEscapeAll(spec.Entrypoint));
    AddList(svc, "command", composeEscapeAll(spec.Cmd));
    AddText(svc, "user", spec.User);
    AddText(svc, "working_dir", Escape(spec.WorkingDir));
    AddText(svc, "hostname", spec.Hostname);
    AddText(svc, "stop_signal", spec.StopSignal);
    // The policy is always written, with "no" standing for an empty one.
    svc.Add("restart", Node::Text(spec.RestartPolicy.empty() ? "no" : spec.RestartPolicy));
    AddList(svc, "environment", composeEnv(spec.Env, keep_secrets, prefix, clashes, refs));
    AddList(svc, "ports", spec.PortBindings);
    std::vector<std::string> expose;
    for (const auto& p : spec.ExposedPorts) {
      // TCP is the default protocol, so its suffix is dropped: "80/tcp" becomes "80", while
      // "53/udp" stays whole.
      expose.push_back(p.ends_with("/tcp") ? p.substr(0, p.size() - 4) : p);
    }
    AddList(svc, "expose", expose);
    AddList(svc, "volumes", composeEscapeAll(spec.Binds));

    for (const auto& bind : spec.Binds) {
      // A drive path such as "C:\data:/data" would be cut at its first colon, and the remaining
      // "C" would pass for a named volume.
      bool drive =
          bind.size() > 1 && std::isalpha(static_cast<unsigned char>(bind[0])) && bind[1] == ':';
      if (drive) continue;
      std::string src = bind.substr(0, bind.find(':'));
      // Keyed by name, so a volume shared by several services is declared once. The networks below
      // work the same way.
      if (isNamedVolume(src)) volumes[src] = Extern(src);
    }

    const std::string& mode = spec.NetworkMode;
    if (mode.empty() || mode == "default") {
      // compose's own default network
    } else if (mode == "bridge" || mode == "host" || mode == "none" ||
               mode.starts_with("container:") || mode.starts_with("service:")) {
      svc.Add("network_mode", Node::Text(mode));
    } else {
      Node nets = Node::Map();
      if (spec.NetworkAlias.empty()) {
        // A null value joins the network without any settings of its own.
        nets.Add(mode, Node::Null());
      } else {
        Node net = Node::Map();
        net.Add("aliases", Node::TextList(spec.NetworkAlias));
        nets.Add(mode, std::move(net));
      }
      svc.Add("networks", std::move(nets));
      networks[mode] = Extern(mode);
    }

    std::map<std::string, std::string> labels;
    for (const auto& [k, v] : spec.Labels) {
      // These labels are compose's own bookkeeping about the project that created the container;
      // compose writes new ones when it starts the service.
      if (!k.starts_with("com.docker.compose.")) labels[k] = Escape(v);
    }
    if (!labels.empty()) {
      Node l = Node::Map();
      for (const auto& [k, v] : Sorted(labels)) l.Add(k, Node::Text(v));
      svc.Add("labels", std::move(l));
    }
    // The "b" marks the figure as bytes. Zero means no limit was set, so the key is left out.
    if (spec.Memory > 0) svc.Add("mem_limit", Node::Text(std::to_string(spec.Memory) + "b"));
    if (spec.NanoCPUs > 0) {
      // Billionths of a CPU become a decimal count: 1500000000 is written as 1.5.
      svc.Add("cpus", Node::Text(decimalShortest(static_cast<double>(spec.NanoCPUs) / 1e9)));
    }
    AddBool(svc, "privileged", spec.Privileged);
    AddBool(svc, "read_only", spec.ReadOnlyRoot);
    AddBool(svc, "init", spec.Init);
    AddList(svc, "cap_add", spec.CapAdd);
    AddList(svc, "cap_drop", spec.CapDrop);
    AddList(svc, "devices", spec.Devices);

    std::map<std::string, Node> ulimits;
    for (const auto& entry : spec.Ulimits) {
      size_t eq = entry.find('=');
      // An entry is either "nproc=512", written as one number, or "nofile=1024:2048", where 1024
      // is the soft and 2048 the hard limit. One without an equals sign is skipped.
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      std::string_view value = std::string_view(entry).substr(eq + 1);
      size_t colon = value.find(':');
      if (colon == std::string_view::npos) {
        ulimits[name] = Node::Int(DecimalOrZero(value));
      } else {
        Node limit = Node::Map();
        // Keys in natural order: hard before soft.
        limit.Add("hard", Node::Int(DecimalOrZero(value.substr(colon + 1))));
        limit.Add("soft", Node::Int(DecimalOrZero(value.substr(0, colon))));
        ulimits[name] = std::move(limit);
      }
    }
    if (!ulimits.empty()) {
      Node u = Node::Map();
      for (auto& [k, v] : Sorted(ulimits)) u.Add(k, v);
      svc.Add("ulimits", std::move(u));
    }
    AddList(svc, "sysctls", spec.Sysctls);
    AddList(svc, "tmpfs", composeEscapeAll(spec.Tmpfs));
    AddList(svc, "extra_hosts", spec.ExtraHosts);
    AddList(svc, "dns", spec.DNS);
    AddList(svc, "dns_search", spec.DNSSearch);
    AddList(svc, "dns_opt", spec.DNSOptions);
    AddList(svc, "security_opt", spec.SecurityOpt);
    AddList(svc, "group_add", spec.GroupAdd);
    if (!spec.LogDriver.empty()) {
      Node logging = Node::Map();
      logging.Add("driver", Node::Text(spec.LogDriver));
      std::map<std::string, std::string> opts;
      for (const auto& o : spec.LogOpts) {
        size_t eq = o.find('=');
        // Splits at the first equals sign only, so an option's value may contain more of them.
        // Options are written only when a log driver is named.
        if (eq != std::string::npos) opts[o.substr(0, eq)] = o.substr(eq + 1);
      }
      if (!opts.empty()) {
        Node on = Node::Map();
        for (const auto& [k, v] : Sorted(opts)) on.Add(k, Node::Text(v));
        logging.Add("options", std::move(on));
      }
      svc.Add("logging", std::move(logging));
    }
    AddText(svc, "pid", spec.PidMode);
    AddText(svc, "ipc", spec.IpcMode);
    AddText(svc, "userns_mode", spec.UsernsMode);
    AddText(svc, "runtime", spec.Runtime);
    if (spec.ShmSize > 0) svc.Add("shm_size", Node::Text(std::to_string(spec.ShmSize) + "b"));

    if (spec.AutoRemove) {
      warnings.push_back(spec.Name + ": started with --rm, which compose has no setting for");
    }
    // The key is unique thanks to composeServiceKey, so no earlier service is overwritten.
    services[key] = std::move(svc);
  }
  if (services.empty()) return Fail("no containers to write");

  Node doc = Node::Map();
  doc.Add("name", Node::Text(project_name));
  Node svcs = Node::Map();
  for (auto& [k, v] : Sorted(services)) svcs.Add(k, v);
  doc.Add("services", std::move(svcs));
  if (!volumes.empty()) {
    Node v = Node::Map();
    for (auto& [k, n] : Sorted(volumes)) v.Add(k, n);
    doc.Add("volumes", std::move(v));
  }
  if (!networks.empty()) {
    Node n = Node::Map();
    for (auto& [k, e] : Sorted(networks)) n.Add(k, e);
    doc.Add("networks", std::move(n));
  }
  const std::string document = yaml::Emit(doc);

  // Gives the warnings an order that does not depend on the order of the containers. The secret
  // names come out of a set and are sorted already.
  std::sort(warnings.begin(), warnings.end());
  std::vector<std::string> secrets(refs.begin(), refs.end());

  // A zero time means the caller gave none, so the current time goes into the header.
  if (IsZero(now)) now = Now();
  std::string head;
  auto line = [&](std::string_view s) {
    head.append(s);
    head.push_back('\n');
  };
  line("# Generated by Velmora on " + HeaderTime(now));
  if (!source.empty()) line("# from the running containers on " + OneLine(source) + ".");
  line("#");
  // Remembers whether a note about secrets was written, so that the separating "#" line does not
  // appear twice in a row without one.
  bool wrote = false;
  if (keep_secrets) {
    line("# Environment values are written as the containers have them, secrets");
    line("# included: keep this file somewhere only the right people can read it.");
    wrote = true;
  } else if (!secrets.empty()) {
    line("# Values that look like credentials are left out and written as ${NAME}:");
    line("# put them in a .env file beside this one before `docker compose up`.");
    line("#   " + Join(secrets, ", "));
    wrote = true;
  }
  if (wrote) line("#");
  line("# container_name keeps each container's current name, so remove the");
  line("# original containers (docker rm, WITHOUT -v) before `docker compose up -d`.");
  line("# Volumes and networks are marked external: compose reuses the existing");
  line("# ones, and their data, instead of creating new, empty ones.");
  if (!warnings.empty()) {
    line("#");
    line("# Not carried over -- check these by hand:");
    // Only the header copy is flattened to one line; the warnings returned to the caller keep
    // their text.
    for (const auto& w : warnings) line("#   - " + OneLine(w));
  }

  ComposeExport out;
  out.YAML = head + "\n" + document;
  out.Project = project_name;
  // The moves come last because the header has already read both lists.
  out.Warnings = std::move(warnings);
  out.Secrets = std::move(secrets);
  return out;
}

}  // namespace vl::actions
