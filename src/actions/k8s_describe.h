// What `kubectl describe` says about a deployment and its pods, with every environment value that
// looks secret masked; which Secrets the deployment uses and how (variables, files, image
// pulling); and, for an administrator's reveal, the decoded values of those Secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "actions/actions.h"

namespace vl::actions {

// The most Secrets one reveal reads, and the largest value it shows.
inline constexpr int kMaxRevealSecrets = 20;
inline constexpr size_t kMaxSecretValueBytes = 65536;

struct K8sSecretUse {
  std::string Secret;
  std::string Container;  // empty for an unmounted volume and for image pulling
  std::string How;        // "env", "envFrom", "volume" or "imagePull"
  std::string Detail;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("secret", &K8sSecretUse::Secret),
                           Field("container", &K8sSecretUse::Container, kOmitEmpty),
                           Field("how", &K8sSecretUse::How),
                           Field("detail", &K8sSecretUse::Detail, kOmitEmpty));
  }
  bool operator==(const K8sSecretUse&) const = default;
};

struct K8sSecretValue {
  std::string Key;
  std::string Value;  // the decoded text, or the stored base64 text for binary content
  bool Binary = false;
  int64_t Size = 0;  // of the decoded content (of the stored text when it is not base64)
  std::string Omitted;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("key", &K8sSecretValue::Key), Field("value", &K8sSecretValue::Value, kOmitEmpty),
        Field("binary", &K8sSecretValue::Binary, kOmitEmpty), Field("size", &K8sSecretValue::Size),
        Field("omitted", &K8sSecretValue::Omitted, kOmitEmpty));
  }
  bool operator==(const K8sSecretValue&) const = default;
};

struct K8sSecretValues {
  std::string Secret;
  std::string Type;
  std::vector<K8sSecretValue> Keys;  // sorted by key
  std::string Error;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("secret", &K8sSecretValues::Secret),
                           Field("type", &K8sSecretValues::Type, kOmitEmpty),
                           Field("keys", &K8sSecretValues::Keys, kOmitEmpty),
                           Field("error", &K8sSecretValues::Error, kOmitEmpty));
  }
  bool operator==(const K8sSecretValues&) const = default;
};

// The describe answer.
struct K8sDescribe {
  std::string Name;
  std::string Namespace;
  std::string Deployment;  // the deployment describe
  std::string Pods;        // the pod describe
  std::string PodsError;
  std::vector<K8sSecretUse> Secrets;
  bool Redacted = false;
  std::vector<K8sSecretValues> SecretValues;  // after a reveal
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using D = K8sDescribe;
    return std::make_tuple(
        Field("name", &D::Name), Field("namespace", &D::Namespace),
        Field("deployment", &D::Deployment), Field("pods", &D::Pods, kOmitEmpty),
        Field("podsError", &D::PodsError, kOmitEmpty), Field("secrets", &D::Secrets, kOmitEmpty),
        Field("redacted", &D::Redacted), Field("secretValues", &D::SecretValues, kOmitEmpty));
  }
};

Result<std::string> K8sDescribeDeploymentCommand(std::string_view ns, std::string_view name,
                                                 const Env& env);
Result<std::string> K8sDescribePodsCommand(std::string_view ns, std::string_view selector,
                                           const Env& env);
Result<std::string> K8sGetSecretCommand(std::string_view ns, std::string_view name, const Env& env);

// The describe text with the secret-looking values of its "Environment:" blocks masked, and
// whether anything was masked.
std::pair<std::string, bool> RedactDescribe(std::string_view text);

// The deployment's Secret uses, sorted by secret, container, kind and detail.
Result<std::vector<K8sSecretUse>> ParseK8sSecretUses(std::string_view deployment_json);
// The distinct non-empty Secret names of the uses, ascending.
std::vector<std::string> K8sSecretNames(const std::vector<K8sSecretUse>& uses);

// Reads the Secrets one after the other (at most 20); never fails as a whole: each carries its
// own error, and after an authorisation failure or an unreachable cluster the rest are not tried.
std::vector<K8sSecretValues> ReadK8sSecretValues(const Runner& run, std::string_view ns,
                                                 const std::vector<std::string>& names,
                                                 const Env& env);
struct ParsedSecret {
  std::string Type;
  std::vector<K8sSecretValue> Keys;
};
Result<ParsedSecret> ParseK8sSecretValues(std::string_view secret_json);
// One stored (base64) value as shown.
K8sSecretValue decodeK8sSecretValue(std::string_view key, std::string_view stored);
// Valid UTF-8 without control characters other than tab, line feed and carriage return.
bool secretIsText(std::string_view bytes);

}  // namespace vl::actions
