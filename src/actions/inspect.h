// Service inspection: the output of `service.inspect` (`docker inspect` of one container, or one
// deployment read with kubectl) becomes one engine-neutral record, `Inspection`, and credential-
// like environment values are masked in it before it leaves the panel. Also the parsing and
// masking helpers the other parsers of this package share (jsonBody, decodeFirstJSON,
// redactValue, humanBytes, ...). Everything here is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::actions {

// Eight BULLET characters (U+2022): what a masked value is shown as.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct KV {
  std::string Key;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("key", &KV::Key), json::Field("value", &KV::Value));
  }
  bool operator==(const KV&) const = default;
};

struct EnvVar {
  std::string Name;
  std::string Value;  // empty for a value taken from elsewhere
  bool Secret = false;
  std::string From;  // Kubernetes: "secret <name>/<key>", "configMap <name>/<key>", ...
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &EnvVar::Name), Field("value", &EnvVar::Value),
                           Field("secret", &EnvVar::Secret, json::kOmitEmpty),
                           Field("from", &EnvVar::From, json::kOmitEmpty));
  }
  bool operator==(const EnvVar&) const = default;
};

struct Port {
  std::string Container;  // container port and protocol, such as 8080/tcp
  std::string Host;       // the published host port, "addr:port" when not for all addresses
  std::string Name;       // Kubernetes: the port's name
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("container", &Port::Container),
                           Field("host", &Port::Host, json::kOmitEmpty),
                           Field("name", &Port::Name, json::kOmitEmpty));
  }
  bool operator==(const Port&) const = default;
};

struct Mount {
  std::string Type;
  std::string Source;
  std::string Destination;
  std::string Mode;  // "rw" or "ro"
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("type", &Mount::Type), Field("source", &Mount::Source, json::kOmitEmpty),
        Field("destination", &Mount::Destination), Field("mode", &Mount::Mode, json::kOmitEmpty));
  }
  bool operator==(const Mount&) const = default;
};

// One pod of a deployment (the pods reader makes the rows).
struct PodInfo {
  std::string Name;
  std::string Status;
  std::string Ready;  // such as 1/1
  int64_t Restarts = 0;
  std::string Started;
  std::string Node;
  std::string IP;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &PodInfo::Name), Field("status", &PodInfo::Status),
                           Field("ready", &PodInfo::Ready), Field("restarts", &PodInfo::Restarts),
                           Field("started", &PodInfo::Started, kOmitEmpty),
                           Field("node", &PodInfo::Node, kOmitEmpty),
                           Field("ip", &PodInfo::IP, kOmitEmpty));
  }
  bool operator==(const PodInfo&) const = default;
};

struct Container {
  std::string Name;
  std::string Image;
  std::string ImageID;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string WorkingDir;
  std::string User;
  std::vector<EnvVar> Env;
  std::string IP;
  std::vector<Port> Ports;
  std::vector<Mount> Mounts;
  std::vector<KV> Resources;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("name", &Container::Name), Field("image", &Container::Image),
        Field("imageId", &Container::ImageID, kOmitEmpty),
        Field("entrypoint", &Container::Entrypoint, kOmitEmpty),
        Field("cmd", &Container::Cmd, kOmitEmpty),
        Field("workingDir", &Container::WorkingDir, kOmitEmpty),
        Field("user", &Container::User, kOmitEmpty), Field("env", &Container::Env, kOmitEmpty),
        Field("ip", &Container::IP, kOmitEmpty), Field("ports", &Container::Ports, kOmitEmpty),
        Field("mounts", &Container::Mounts, kOmitEmpty),
        Field("resources", &Container::Resources, kOmitEmpty));
  }
  bool operator==(const Container&) const = default;
};

struct Inspection {
  std::string Name;
  std::string Kind;  // "container" or "deployment"
  std::string Namespace;
  std::string State;
  std::string Health;
  std::string Created;
  std::string Started;
  std::string Replicas;  // Kubernetes: "ready/desired"
  std::optional<int64_t> RestartCount;
  std::string RestartPolicy;
  std::vector<std::string> Networks;
  std::vector<KV> Labels;
  std::vector<Container> Containers;  // always written
  std::string Selector;
  std::vector<PodInfo> Pods;
  std::string PodsError;
  bool Redacted = false;  // always written

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using I = Inspection;
    return std::make_tuple(
        Field("name", &I::Name), Field("kind", &I::Kind),
        Field("namespace", &I::Namespace, kOmitEmpty), Field("state", &I::State, kOmitEmpty),
        Field("health", &I::Health, kOmitEmpty), Field("created", &I::Created, kOmitEmpty),
        Field("started", &I::Started, kOmitEmpty), Field("replicas", &I::Replicas, kOmitEmpty),
        Field("restartCount", &I::RestartCount, kOmitEmpty),
        Field("restartPolicy", &I::RestartPolicy, kOmitEmpty),
        Field("networks", &I::Networks, kOmitEmpty), Field("labels", &I::Labels, kOmitEmpty),
        Field("containers", &I::Containers), Field("selector", &I::Selector, kOmitEmpty),
        Field("pods", &I::Pods, kOmitEmpty), Field("podsError", &I::PodsError, kOmitEmpty),
        Field("redacted", &I::Redacted));
  }

  // A copy with every credential-like environment value masked; this inspection is unchanged.
  // `Redacted` of the copy is set when at least one value was masked (and never cleared).
  Inspection Redact() const;

  bool operator==(const Inspection&) const = default;
};

// ParseK8sInspect when `kubernetes` is set, else ParseDockerInspect; the caller decides from the
// runtime, the output is never examined for it.
Result<Inspection> ParseInspection(std::string_view output, bool kubernetes);
Result<Inspection> ParseDockerInspect(std::string_view output);
Result<Inspection> ParseK8sInspect(std::string_view output);

// The text from the first "[" or "{" to the end, trimmed; empty when there is none. Text that a
// shell or sudo printed before the JSON is skipped; nothing after it is cut.
std::string_view jsonBody(std::string_view output);

// Decodes the first JSON value of the output's JSON part into `target` (member names without
// regard to case, unknown members ignored, whatever follows the first value ignored). "no JSON
// in the output" when there is none.
template <class T>
Result<void> decodeFirstJSON(std::string_view output, T& target) {
  std::string_view body = jsonBody(output);
  if (body.empty()) return Fail("no JSON in the output");
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error());
  return json::FromValue(v->value, target);
}

// The value as shown to users: masked whole when a word of the name marks a secret (unless the
// name ends in a path word and the value is a path), or with the password of every URL masked;
// the flag tells whether anything was masked.
std::pair<std::string, bool> redactValue(std::string_view name, std::string_view value);
// The words of a variable name: camel case and separators split, lower case.
std::vector<std::string> envTokens(std::string_view name);
// The entry split at its first "=" (no "=": the whole entry is the name).
std::pair<std::string, std::string> splitEnv(std::string_view entry);
// The map's keys in ascending byte order, each with its value.
std::vector<KV> sortedKV(const std::map<std::string, std::string>& m);
// Stable sort by name in ascending byte order.
void sortEnv(std::vector<EnvVar>& env);
// The decimal number before the first "/", 0 when it is not a number.
int64_t portNum(std::string_view text);
// "512 B", "1.5 KiB", "256 MiB", "953.7 MiB".
std::string humanBytes(int64_t n);
// A number in the shortest plain decimal form that reads back to the same value (1.5, 2, 0.25).
std::string decimalShortest(double v);

// The name, volume kind and source of one pod volume (three empty texts when it is no object).
struct VolumeInfo {
  std::string Name, Type, Source;
  bool operator==(const VolumeInfo&) const = default;
};
VolumeInfo readVolume(const json::Value& raw);

// The deployment's matchLabels as "k=v,k2=v2" (keys ascending), and whether a plain selector
// could be formed (false, with an empty text, when a key or value breaks the label rules).
std::pair<std::string, bool> k8sLabelSelector(const std::map<std::string, std::string>& labels);
// Whether the label key obeys the Kubernetes key rules (optional DNS prefix, "/", name).
bool validLabelKey(std::string_view key);

}  // namespace vl::actions
