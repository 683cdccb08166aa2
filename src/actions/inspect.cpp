/*
 * Turns the JSON printed by docker inspect or by kubectl for a deployment into one common
 * Inspection. ParseInspection picks the parser; each cuts off leading text, decodes the JSON into
 * small structs that mirror the tool's own member names, and then copies and sorts the parts into
 * Container records. Parsing keeps literal environment values as they came. Redact is a separate
 * step that returns a masked copy, so a caller who wants masked values must ask for it.
 */
#include "actions/inspect.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include "actions/patterns.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

using json::Field;

// ---- docker inspect ---------------------------------------------------------------------------

struct DHealth {
  std::string Status;
  static constexpr auto JsonFields() { return std::make_tuple(Field("Status", &DHealth::Status)); }
};
// Health is optional because Docker leaves it out for a container without a health check. The
// parser then leaves the health text unset.
struct DState {
  std::string Status;
  std::string StartedAt;
  std::optional<DHealth> Health;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Status", &DState::Status), Field("StartedAt", &DState::StartedAt),
                           Field("Health", &DState::Health));
  }
};
struct DConfig {
  std::string User;
  // Env entries arrive as single "NAME=value" strings, which splitEnv takes apart later.
  std::vector<std::string> Env, Cmd, Entrypoint;
  // This Image is the name the container was started with, while the Image of DDoc is the id it
  // resolved to.
  std::string Image, WorkingDir;
  std::map<std::string, std::string> Labels;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("User", &DConfig::User), Field("Env", &DConfig::Env), Field("Cmd", &DConfig::Cmd),
        Field("Entrypoint", &DConfig::Entrypoint), Field("Image", &DConfig::Image),
        Field("WorkingDir", &DConfig::WorkingDir), Field("Labels", &DConfig::Labels));
  }
};
// An empty name and "no" both mean that Docker will not restart the container.
struct DRestart {
  std::string Name;
  int64_t MaximumRetryCount = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Name", &DRestart::Name),
                           Field("MaximumRetryCount", &DRestart::MaximumRetryCount));
  }
};
struct DHostConfig {
  DRestart RestartPolicy;
  // Memory values are bytes and NanoCpus are billionths of a CPU. Zero means that no limit was
  // set, and Docker writes -1 for unlimited swap.
  int64_t Memory = 0, MemorySwap = 0, NanoCpus = 0, CpuShares = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("RestartPolicy", &DHostConfig::RestartPolicy), Field("Memory", &DHostConfig::Memory),
        Field("MemorySwap", &DHostConfig::MemorySwap), Field("NanoCpus", &DHostConfig::NanoCpus),
        Field("CpuShares", &DHostConfig::CpuShares));
  }
};
// Name is filled for named volumes. For a bind mount only Source tells where the data is.
struct DMount {
  std::string Type, Name, Source, Destination;
  bool RW = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Type", &DMount::Type), Field("Name", &DMount::Name),
                           Field("Source", &DMount::Source),
                           Field("Destination", &DMount::Destination), Field("RW", &DMount::RW));
  }
};
// Docker writes the host port as a string, so it stays text here.
struct DBinding {
  std::string HostIp, HostPort;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("HostIp", &DBinding::HostIp),
                           Field("HostPort", &DBinding::HostPort));
  }
};
struct DNetwork {
  std::string IPAddress;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("IPAddress", &DNetwork::IPAddress));
  }
};
struct DNetworkSettings {
  // Keys look like "8080/tcp". An empty list marks a port that is exposed but not published.
  std::map<std::string, std::vector<DBinding>> Ports;
  std::string IPAddress;
  // The map orders networks by name, which fixes both the order of the names shown and which
  // address is picked first.
  std::map<std::string, DNetwork> Networks;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("Ports", &DNetworkSettings::Ports),
                           Field("IPAddress", &DNetworkSettings::IPAddress),
                           Field("Networks", &DNetworkSettings::Networks));
  }
};
// docker inspect prints an array of these objects, even for a single container.
struct DDoc {
  std::string Name, Created, Image;
  DState State;
  int64_t RestartCount = 0;
  DConfig Config;
  DHostConfig HostConfig;
  std::vector<DMount> Mounts;
  DNetworkSettings NetworkSettings;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("Name", &DDoc::Name), Field("Created", &DDoc::Created), Field("Image", &DDoc::Image),
        Field("State", &DDoc::State), Field("RestartCount", &DDoc::RestartCount),
        Field("Config", &DDoc::Config), Field("HostConfig", &DDoc::HostConfig),
        Field("Mounts", &DDoc::Mounts), Field("NetworkSettings", &DDoc::NetworkSettings));
  }
};

// ---- kubectl get deploy -o json ---------------------------------------------------------------

struct KKeyRef {
  std::string name, key;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &KKeyRef::name), Field("key", &KKeyRef::key));
  }
};
struct KFieldRef {
  std::string fieldPath;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("fieldPath", &KFieldRef::fieldPath));
  }
};
struct KResourceRef {
  std::string resource;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("resource", &KResourceRef::resource));
  }
};
// At most one of these is expected to be set, which is why they are optional: the one present says
// where the value comes from.
struct KValueFrom {
  std::optional<KKeyRef> secretKeyRef, configMapKeyRef;
  std::optional<KFieldRef> fieldRef;
  std::optional<KResourceRef> resourceFieldRef;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("secretKeyRef", &KValueFrom::secretKeyRef),
                           Field("configMapKeyRef", &KValueFrom::configMapKeyRef),
                           Field("fieldRef", &KValueFrom::fieldRef),
                           Field("resourceFieldRef", &KValueFrom::resourceFieldRef));
  }
};
// A variable has either a literal value or a valueFrom reference, so value is empty for referenced
// ones.
struct KEnv {
  std::string name, value;
  std::optional<KValueFrom> valueFrom;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &KEnv::name), Field("value", &KEnv::value),
                           Field("valueFrom", &KEnv::valueFrom));
  }
};
struct KNameRef {
  std::string name;
  static constexpr auto JsonFields() { return std::make_tuple(Field("name", &KNameRef::name)); }
};
// Imports a whole secret or config map at once; the deployment does not list the keys it holds.
struct KEnvFrom {
  std::optional<KNameRef> secretRef, configMapRef;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("secretRef", &KEnvFrom::secretRef),
                           Field("configMapRef", &KEnvFrom::configMapRef));
  }
};
struct KPort {
  std::string name;
  int64_t containerPort = 0, hostPort = 0;
  std::string protocol;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("name", &KPort::name), Field("containerPort", &KPort::containerPort),
        Field("hostPort", &KPort::hostPort), Field("protocol", &KPort::protocol));
  }
};
// The name refers to an entry in the pod's volumes, and that entry holds the real source.
struct KVolumeMount {
  std::string name, mountPath, subPath;
  bool readOnly = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("name", &KVolumeMount::name), Field("mountPath", &KVolumeMount::mountPath),
        Field("subPath", &KVolumeMount::subPath), Field("readOnly", &KVolumeMount::readOnly));
  }
};
struct KResources {
  // Quantities such as "500m" or "1Gi" stay text and are shown as the cluster wrote them.
  std::map<std::string, std::string> limits, requests;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("limits", &KResources::limits),
                           Field("requests", &KResources::requests));
  }
};
struct KContainer {
  std::string name, image;
  std::vector<std::string> command, args;
  std::string workingDir;
  std::vector<KPort> ports;
  std::vector<KEnv> env;
  std::vector<KEnvFrom> envFrom;
  std::vector<KVolumeMount> volumeMounts;
  KResources resources;
  static constexpr auto JsonFields() {
    using C = KContainer;
    return std::make_tuple(
        Field("name", &C::name), Field("image", &C::image), Field("command", &C::command),
        Field("args", &C::args), Field("workingDir", &C::workingDir), Field("ports", &C::ports),
        Field("env", &C::env), Field("envFrom", &C::envFrom),
        Field("volumeMounts", &C::volumeMounts), Field("resources", &C::resources));
  }
};
struct KPodSpec {
  std::vector<KContainer> containers;
  // Volumes stay raw JSON because their kind is given by which member is present, not by a field
  // with a fixed name. readVolume sorts that out.
  std::vector<json::Value> volumes;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("containers", &KPodSpec::containers),
                           Field("volumes", &KPodSpec::volumes));
  }
};
struct KTemplate {
  KPodSpec spec;
  static constexpr auto JsonFields() { return std::make_tuple(Field("spec", &KTemplate::spec)); }
};
struct KSelector {
  std::map<std::string, std::string> matchLabels;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("matchLabels", &KSelector::matchLabels));
  }
};
struct KDeploySpec {
  // A missing count is kept apart from an explicit 0 at this point; ParseK8sInspect later treats
  // both as 0.
  std::optional<int64_t> replicas;
  KSelector selector;
  // "template" is a C++ keyword, so the member has another name and Field supplies the JSON one.
  // The same goes for ns in KMeta.
  KTemplate tmpl;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("replicas", &KDeploySpec::replicas),
                           Field("selector", &KDeploySpec::selector),
                           Field("template", &KDeploySpec::tmpl));
  }
};
struct KMeta {
  std::string name, ns;
  std::map<std::string, std::string> labels;
  std::string creationTimestamp;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &KMeta::name), Field("namespace", &KMeta::ns),
                           Field("labels", &KMeta::labels),
                           Field("creationTimestamp", &KMeta::creationTimestamp));
  }
};
struct KStatus {
  // Kubernetes leaves this member out while no pod is ready, so the default of 0 carries meaning.
  int64_t readyReplicas = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("readyReplicas", &KStatus::readyReplicas));
  }
};
struct KDeploy {
  KMeta metadata;
  KDeploySpec spec;
  KStatus status;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("metadata", &KDeploy::metadata), Field("spec", &KDeploy::spec),
                           Field("status", &KDeploy::status));
  }
};

// Compared with whole words from envTokens, so entries must be lower case and free of punctuation.
// API_KEY is caught through "key", while MONKEY stays one word and is not. The set is built once,
// on first use.
const std::set<std::string, std::less<>>& SecretWords() {
  static const std::set<std::string, std::less<>> words = {
      "password", "passwd", "pwd",        "pass",       "passphrase",  "secret", "secrets",
      "token",    "apikey", "jwt",        "credential", "credentials", "cred",   "creds",
      "key",      "keys",   "privatekey", "salt",       "signature",   "dsn",    "otp"};
  return words;
}

// Tells names that point at a secret, such as DB_PASSWORD_FILE, from names that hold one.
bool IsPathWord(std::string_view w) {
  return w == "file" || w == "path" || w == "dir" || w == "directory" || w == "location";
}

// A stable sort keeps mounts with the same destination in the order the tool listed them.
void SortMounts(std::vector<Mount>& mounts) {
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const Mount& a, const Mount& b) { return a.Destination < b.Destination; });
}

}  // namespace

// Skips warnings or other text printed ahead of the first bracket or brace. The result is a view
// into output, so that text must outlive it, and an empty view means that no JSON was found.
std::string_view jsonBody(std::string_view output) {
  size_t at = output.find_first_of("[{");
  if (at == std::string_view::npos) return {};
  return TrimSpace(output.substr(at));
}

std::vector<std::string> envTokens(std::string_view name) {
  std::string spaced(name);
  // The split at changes of case has to come before lowering, which would wipe out those
  // boundaries.
  re2::RE2::GlobalReplace(&spaced, detail::P().env_camel, "\\1 \\2");
  std::string lower = ToLower(spaced);
  std::vector<std::string> words;
  std::string cur;
  for (char c : lower) {
    // Any other byte ends a word, including the bytes of non-ASCII letters. "DB_PASSWORD" gives
    // "db" and "password".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is cleared before the next word begins.
      cur.clear();
    }
  }
  // The last word has no separator after it and would be lost without this line.
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Decides by the name first and by the value second. The flag tells whether something was masked,
// so the caller need not compare texts.
std::pair<std::string, bool> redactValue(std::string_view name, std::string_view value) {
  // An empty value stays empty, which lets a reader see that a secret was not set instead of a
  // mask that suggests one.
  if (value.empty()) return {std::string(value), false};
  std::vector<std::string> words = envTokens(name);
  bool secret = std::any_of(words.begin(), words.end(),
                            [](const std::string& w) { return SecretWords().contains(w); });
  if (secret) {
    // DB_PASSWORD_FILE with a path as its value stays readable, since the path is not the secret.
    // Both conditions must hold: the same name with a value that does not look like a path is
    // masked.
    if (!words.empty() && IsPathWord(words.back()) &&
        re2::RE2::PartialMatch(value, detail::P().path_value)) {
      return {std::string(value), false};
    }
    return {std::string(kMask), true};
  }
  std::string out(value);
  // The name looked harmless, but the value may be a URL with a password inside. Groups 1 and 3
  // are put back around the mask, so the rest of the URL stays readable. RE2 gives backslashes a
  // meaning in this text, so kMask must not contain one.
  const std::string rewrite = "\\1" + std::string(kMask) + "\\3";
  if (re2::RE2::GlobalReplace(&out, detail::P().url_password, rewrite) > 0) return {out, true};
  return {std::string(value), false};
}

// Cuts at the first "=", so "OPTS=-Da=b" gives "OPTS" and "-Da=b". An entry without "=" becomes a
// name with an empty value.
std::pair<std::string, std::string> splitEnv(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return {std::string(entry), ""};
  return {std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

// No sort is needed, because a std::map is already walked in key order.
std::vector<KV> sortedKV(const std::map<std::string, std::string>& m) {
  std::vector<KV> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back({k, v});
  return out;
}

// Stable, so repeated names keep their given order. An opening bracket sorts before letters and
// digits in ASCII, which puts the "(all keys)" rows ahead of ordinary names.
void sortEnv(std::vector<EnvVar>& env) {
  std::stable_sort(env.begin(), env.end(),
                   [](const EnvVar& a, const EnvVar& b) { return a.Name < b.Name; });
}

// Gives 8080 for "8080/tcp" and also for plain "8080". Text that is empty, too large or not wholly
// a number gives 0, so a range such as "8000-8010/tcp" sorts ahead of the real ports.
int64_t portNum(std::string_view text) {
  std::string_view num = text.substr(0, text.find('/'));
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || ptr != num.data() + num.size()) return 0;
  return n;
}

// Takes 1610612736 through K and M to G, where the whole quotient is 1, and prints "1.5 GiB".
// Values below 1024, negative ones included, are printed as plain bytes.
std::string humanBytes(int64_t n) {
  if (n < 1024) return Sprintf("%d B", n);
  static const char kUnits[] = "KMGTPE";
  int64_t unit = 1024;
  int letter = 0;
  // The bound on letter keeps the index inside kUnits and stops unit at 2^60, which still fits in
  // 64 bits.
  while (n / unit >= 1024 && letter < 5) {
    unit *= 1024;
    letter++;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g %ciB", static_cast<double>(n) / static_cast<double>(unit),
                kUnits[letter]);
  return buf;
}

std::string decimalShortest(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Finds the kind of a volume by looking for known members. A value that is not an object returns
// without a name, and ParseK8sInspect then leaves it out.
VolumeInfo readVolume(const json::Value& raw) {
  VolumeInfo info;
  if (!raw.is_object()) return info;
  const json::Object& o = raw.get_object();
  if (auto* n = o.if_contains("name"); n && n->is_string())
    info.Name = std::string(n->get_string());
  // Links the JSON member to the type shown and to the nested member that names the source.
  struct Kind {
    const char* member;
    const char* type;
    const char* source;  // nullptr: no source
  };
  static const Kind kinds[] = {
      {"configMap", "configMap", "name"},
      {"secret", "secret", "secretName"},
      {"persistentVolumeClaim", "pvc", "claimName"},
      {"hostPath", "hostPath", "path"},
      {"emptyDir", "emptyDir", nullptr},
      {"projected", "projected", nullptr},
      {"downwardAPI", "downwardAPI", nullptr},
      {"nfs", "nfs", "server"},
  };
  for (const auto& k : kinds) {
    const json::Value* nested = o.if_contains(k.member);
    // The first table entry found in the object wins, so table order would matter if two members
    // were present.
    if (nested == nullptr) continue;
    info.Type = k.type;
    // A persistentVolumeClaim with claimName "data-0" gives type "pvc" and source "data-0". If the
    // nested member is missing, Source stays empty and the mount shows the volume's name instead.
    if (k.source != nullptr && nested->is_object()) {
      if (auto* s = nested->get_object().if_contains(k.source); s && s->is_string()) {
        info.Source = std::string(s->get_string());
      }
    }
    return info;
  }
  // A kind that the table does not list, such as csi, still gets a general type.
  info.Type = "volume";
  return info;
}

// Accepts "name" or "prefix/name", as in "app.kubernetes.io/name", with at most 253 characters
// before the first slash and 63 after it.
bool validLabelKey(std::string_view key) {
  std::string_view name = key;
  size_t slash = key.find('/');
  if (slash != std::string_view::npos) {
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    // A key such as "/app" has a slash but no prefix and is refused, unlike plain "app".
    if (prefix.empty() || prefix.size() > 253 ||
        !re2::RE2::PartialMatch(prefix, detail::P().label_prefix)) {
      return false;
    }
  }
  // PartialMatch is content with a match anywhere in the text, so the whole name is covered only
  // as long as the pattern carries its own anchors.
  return !name.empty() && name.size() <= 63 && re2::RE2::PartialMatch(name, detail::P().label_name);
}

// Builds text such as "app=api,tier=web" in key order. The flag is needed because an empty map
// gives an empty selector that is still valid.
std::pair<std::string, bool> k8sLabelSelector(const std::map<std::string, std::string>& labels) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : labels) {
    if (!validLabelKey(k) || v.size() > 63 || !re2::RE2::PartialMatch(v, detail::P().label_value)) {
      // One bad pair drops the whole selector. Leaving out just that pair would give a wider
      // selector that matches pods of other workloads.
      return {"", false};
    }
    parts.push_back(k + "=" + v);
  }
  return {Join(parts, ","), true};
}

Result<Inspection> ParseInspection(std::string_view output, bool kubernetes) {
  return kubernetes ? ParseK8sInspect(output) : ParseDockerInspect(output);
}

// Fails with separate messages for output without JSON, JSON that cannot be read, and an empty
// array. On success the result holds exactly one Container.
Result<Inspection> ParseDockerInspect(std::string_view output) {
  std::string_view body = jsonBody(output);
  if (body.empty()) {
    return Fail("no inspect output \u2014 the container may not exist on this host");
  }
  std::vector<DDoc> docs;
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(Sprintf("could not read docker inspect output: %v", parsed.error()));
  if (auto r = json::FromValue(*parsed, docs); !r) {
    return Fail(Sprintf("could not read docker inspect output: %v", r.error()));
  }
  // Docker prints "[]" when nothing matches, which is valid JSON and so gets past the checks
  // above.
  if (docs.empty()) return Fail("no such container on this host");
  const DDoc& d = docs.front();

  Inspection in;
  in.Kind = "container";
  // Docker puts a slash before container names, so "/api" becomes "api".
  in.Name = d.Name.starts_with("/") ? d.Name.substr(1) : d.Name;
  in.State = d.State.Status;
  if (d.State.Health) in.Health = d.State.Health->Status;
  in.Created = d.Created;
  in.Started = d.State.StartedAt;
  in.Labels = sortedKV(d.Config.Labels);
  in.RestartCount = d.RestartCount;
  const auto& rp = d.HostConfig.RestartPolicy;
  // The field stays empty for the policy "no". "on-failure" with a count of 3 reads "on-failure
  // (max 3)".
  if (!rp.Name.empty() && rp.Name != "no") {
    in.RestartPolicy = rp.Name;
    if (rp.MaximumRetryCount > 0) in.RestartPolicy += Sprintf(" (max %d)", rp.MaximumRetryCount);
  }
  for (const auto& [name, _] : d.NetworkSettings.Networks) in.Networks.push_back(name);

  Container c;
  c.Name = in.Name;
  c.Image = d.Config.Image;
  c.ImageID = d.Image;
  c.Entrypoint = d.Config.Entrypoint;
  c.Cmd = d.Config.Cmd;
  c.WorkingDir = d.Config.WorkingDir;
  c.User = d.Config.User;
  for (const auto& e : d.Config.Env) {
    auto [name, value] = splitEnv(e);
    // Docker shows final values without their origin, so From stays empty and Secret stays false
    // until Redact looks at the name and value.
    c.Env.push_back({name, value, false, ""});
  }
  sortEnv(c.Env);

  c.IP = d.NetworkSettings.IPAddress;
  // The top-level address is empty for a container on user-defined networks only. The first
  // network by name that has an address is used then.
  if (c.IP.empty()) {
    for (const auto& [_, net] : d.NetworkSettings.Networks) {
      if (!net.IPAddress.empty()) {
        c.IP = net.IPAddress;
        break;
      }
    }
  }

  for (const auto& [key, bindings] : d.NetworkSettings.Ports) {
    // An exposed port without a binding still gets a row, with an empty host side.
    if (bindings.empty()) {
      c.Ports.push_back({key, "", ""});
      continue;
    }
    for (const auto& b : bindings) {
      std::string host = b.HostPort;
      if (!b.HostIp.empty() && b.HostIp != "0.0.0.0" && b.HostIp != "::") {
        host = b.HostIp + ":" + b.HostPort;
      }
      // The IPv4 and IPv6 bindings of one published port are one row.
      bool seen = std::any_of(c.Ports.begin(), c.Ports.end(),
                              [&](const Port& p) { return p.Container == key && p.Host == host; });
      if (!seen) c.Ports.push_back({key, host, ""});
    }
  }
  // Sorts by number first, so 80/tcp comes before 443/tcp, which plain text order would reverse.
  // The texts break ties, for example between 53/tcp and 53/udp.
  std::sort(c.Ports.begin(), c.Ports.end(), [](const Port& a, const Port& b) {
    auto ka = std::make_tuple(portNum(a.Container), std::string_view(a.Container),
                              std::string_view(a.Host));
    auto kb = std::make_tuple(portNum(b.Container), std::string_view(b.Container),
                              std::string_view(b.Host));
    return ka < kb;
  });

  for (const auto& m : d.Mounts) {
    Mount out;
    out.Type = m.Type;
    // The source of a named volume is a path in Docker's own storage, so the name is shown in its
    // place.
    out.Source = (m.Type == "volume" && !m.Name.empty()) ? m.Name : m.Source;
    out.Destination = m.Destination;
    out.Mode = m.RW ? "rw" : "ro";
    c.Mounts.push_back(std::move(out));
  }
  SortMounts(c.Mounts);

  const auto& hc = d.HostConfig;
  // Only positive values become rows, which leaves out both 0 for unset and -1 for unlimited swap.
  if (hc.Memory > 0) c.Resources.push_back({"memory", humanBytes(hc.Memory)});
  if (hc.MemorySwap > 0) c.Resources.push_back({"memory+swap", humanBytes(hc.MemorySwap)});
  if (hc.NanoCpus > 0) {
    // 1500000000 billionths become "1.5".
    c.Resources.push_back({"cpus", decimalShortest(static_cast<double>(hc.NanoCpus) / 1e9)});
  }
  if (hc.CpuShares > 0) c.Resources.push_back({"cpu shares", std::to_string(hc.CpuShares)});

  in.Containers.push_back(std::move(c));
  return in;
}

// Follows the same steps as the Docker parser, but one deployment can give several containers, and
// replicas, selector and volumes come on top.
Result<Inspection> ParseK8sInspect(std::string_view output) {
  std::string_view body = jsonBody(output);
  if (body.empty()) {
    return Fail("no inspect output \u2014 the workload may not exist in this namespace");
  }
  KDeploy d;
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(Sprintf("could not read kubectl output: %v", parsed.error()));
  if (auto r = json::FromValue(*parsed, d); !r) {
    return Fail(Sprintf("could not read kubectl output: %v", r.error()));
  }
  // An object without a name, such as "{}", decodes without an error, so the name is what proves
  // that a deployment was found.
  if (d.metadata.name.empty()) return Fail("no such deployment in this namespace");

  Inspection in;
  in.Kind = "deployment";
  in.Name = d.metadata.name;
  in.Namespace = d.metadata.ns;
  in.Created = d.metadata.creationTimestamp;
  const int64_t desired = d.spec.replicas.value_or(0);
  const int64_t ready = d.status.readyReplicas;
  in.Replicas = Sprintf("%d/%d", ready, desired);
  in.Labels = sortedKV(d.metadata.labels);
  // When a label does not pass the checks, Selector stays empty and the rest of the inspection
  // goes on.
  if (auto [sel, ok] = k8sLabelSelector(d.spec.selector.matchLabels); ok) in.Selector = sel;
  // Zero has to be tested first: with 0 ready and 0 desired the next test is false, and the state
  // would read "running". With 1 of 3 ready it is "not fully ready".
  if (desired == 0) {
    in.State = "scaled to zero";
  } else if (ready < desired) {
    in.State = "not fully ready";
  } else {
    in.State = "running";
  }

  // Volumes belong to the pod and mounts refer to them by name, so the index is built before the
  // containers are read.
  std::map<std::string, VolumeInfo> volumes;
  for (const auto& raw : d.spec.tmpl.spec.volumes) {
    VolumeInfo v = readVolume(raw);
    if (!v.Name.empty()) volumes[v.Name] = v;
  }

  for (const auto& kc : d.spec.tmpl.spec.containers) {
    Container c;
    c.Name = kc.name;
    c.Image = kc.image;
    c.Entrypoint = kc.command;
    c.Cmd = kc.args;
    c.WorkingDir = kc.workingDir;
    for (const auto& e : kc.env) {
      EnvVar v{e.name, e.value, false, ""};
      if (e.valueFrom) {
        const auto& f = *e.valueFrom;
        // Only the reference is known here. The value stays empty, but the row is marked secret at
        // once because its source is a secret.
        if (f.secretKeyRef) {
          v.From = "secret " + f.secretKeyRef->name + "/" + f.secretKeyRef->key;
          v.Secret = true;
        } else if (f.configMapKeyRef) {
          v.From = "configMap " + f.configMapKeyRef->name + "/" + f.configMapKeyRef->key;
        } else if (f.fieldRef) {
          v.From = "field " + f.fieldRef->fieldPath;
        } else if (f.resourceFieldRef) {
          v.From = "resource " + f.resourceFieldRef->resource;
        }
      }
      c.Env.push_back(std::move(v));
    }
    for (const auto& ef : kc.envFrom) {
      if (ef.secretRef) {
        // One row stands for the whole import, as the key names cannot be read from the
        // deployment.
        c.Env.push_back({"(all keys)", "", true, "secret " + ef.secretRef->name});
      } else if (ef.configMapRef) {
        c.Env.push_back({"(all keys)", "", false, "configMap " + ef.configMapRef->name});
      }
    }
    sortEnv(c.Env);

    for (const auto& p : kc.ports) {
      Port out;
      // Kubernetes treats a missing protocol as TCP and writes it in capitals. Lower case gives
      // "8080/tcp", the same form as Docker's ports.
      std::string proto = p.protocol.empty() ? "tcp" : ToLower(p.protocol);
      out.Container = Sprintf("%d/%s", p.containerPort, proto);
      if (p.hostPort > 0) out.Host = std::to_string(p.hostPort);
      out.Name = p.name;
      c.Ports.push_back(std::move(out));
    }

    for (const auto& vm : kc.volumeMounts) {
      VolumeInfo vol;
      // A mount whose volume was not found keeps an empty VolumeInfo, and the lines below then
      // show "volume" and the mount's own name.
      if (auto it = volumes.find(vm.name); it != volumes.end()) vol = it->second;
      Mount m;
      m.Destination = vm.mountPath;
      m.Type = vol.Type.empty() ? "volume" : vol.Type;
      m.Source = vol.Source.empty() ? vm.name : vol.Source;
      // With a sub path of "conf" the source reads like "data-0 [conf]", since only that part of
      // the volume is mounted.
      if (!vm.subPath.empty()) m.Source += " [" + vm.subPath + "]";
      m.Mode = vm.readOnly ? "ro" : "rw";
      c.Mounts.push_back(std::move(m));
    }
    SortMounts(c.Mounts);

    // The prefix keeps a limit and a request for the same resource apart, as in "limit cpu" and
    // "request cpu".
    for (const auto& [k, v] : kc.resources.limits) c.Resources.push_back({"limit " + k, v});
    for (const auto& [k, v] : kc.resources.requests) c.Resources.push_back({"request " + k, v});
    in.Containers.push_back(std::move(c));
  }
  return in;
}

// Masks environment values on a copy, so the inspection it is called on keeps the real ones.
Inspection Inspection::Redact() const {
  Inspection copy = *this;
  for (auto& c : copy.Containers) {
    for (auto& e : c.Env) {
      auto [v, masked] = redactValue(e.Name, e.Value);
      e.Value = std::move(v);
      // Secret is only ever switched on here, so rows marked by the Kubernetes parser stay marked.
      // Such a row has an empty value, is not masked, and does not set Redacted by itself.
      if (masked) {
        e.Secret = true;
        copy.Redacted = true;
      }
    }
  }
  return copy;
}

}  // namespace vl::actions
