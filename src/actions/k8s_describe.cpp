/*
 * Builds kubectl command lines, masks describe text, and turns Deployment and Secret JSON into
 * lists that a caller can show. The command builders return text or an error and run nothing;
 * ReadK8sSecretValues runs commands through the Runner it is given. ParseK8sSecretUses decodes a
 * Deployment into small mirror structs and flattens them into uses, and K8sSecretNames reduces
 * those to the kind of name list ReadK8sSecretValues takes. There each name passes through
 * K8sGetSecretCommand, the runner, ParseK8sSecretValues and decodeK8sSecretValue. Nothing is
 * remembered from one call to the next.
 */
#include "actions/k8s_describe.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "actions/inspect.h"
#include "actions/k8s_errors.h"
#include "actions/kubectl.h"
#include "actions/patterns.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

using json::Field;

// Shared by three places that refer to a Secret through a "name" field: imagePullSecrets,
// envFrom's secretRef and a projected source. A Secret volume spells the field "secretName", so it
// needs SSecretVolume instead.
struct SName {
  std::string name;
  static constexpr auto JsonFields() { return std::make_tuple(Field("name", &SName::name)); }
};
struct SSecretVolume {
  std::string secretName;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("secretName", &SSecretVolume::secretName));
  }
};
// A source of another kind, such as a config map, leaves secret unset and is passed over later.
struct SProjectedSource {
  std::optional<SName> secret;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("secret", &SProjectedSource::secret));
  }
};
struct SProjected {
  std::vector<SProjectedSource> sources;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("sources", &SProjected::sources));
  }
};
// Both kinds are optional, so a volume backed by something else decodes with neither set and
// yields no Secret names.
struct SVolume {
  std::string name;
  std::optional<SSecretVolume> secret;
  std::optional<SProjected> projected;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &SVolume::name), Field("secret", &SVolume::secret),
                           Field("projected", &SVolume::projected));
  }
};
struct SKeyRef {
  std::string name, key;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &SKeyRef::name), Field("key", &SKeyRef::key));
  }
};
struct SValueFrom {
  std::optional<SKeyRef> secretKeyRef;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("secretKeyRef", &SValueFrom::secretKeyRef));
  }
};
// A variable's literal "value" is deliberately absent from the fields, so plain values are not
// carried into the decoded document.
struct SEnv {
  std::string name;
  std::optional<SValueFrom> valueFrom;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &SEnv::name), Field("valueFrom", &SEnv::valueFrom));
  }
};
struct SEnvFrom {
  std::string prefix;
  std::optional<SName> secretRef;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("prefix", &SEnvFrom::prefix),
                           Field("secretRef", &SEnvFrom::secretRef));
  }
};
struct SMount {
  std::string name, mountPath;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &SMount::name), Field("mountPath", &SMount::mountPath));
  }
};
struct k8sSecretContainer {
  std::string name;
  std::vector<SEnv> env;
  std::vector<SEnvFrom> envFrom;
  std::vector<SMount> volumeMounts;
  static constexpr auto JsonFields() {
    using C = k8sSecretContainer;
    return std::make_tuple(Field("name", &C::name), Field("env", &C::env),
                           Field("envFrom", &C::envFrom), Field("volumeMounts", &C::volumeMounts));
  }
};
// Init containers are a separate list in Kubernetes, with the same shape, so both lists share one
// element type and one walk.
struct SPodSpec {
  std::vector<SName> imagePullSecrets;
  std::vector<SVolume> volumes;
  std::vector<k8sSecretContainer> initContainers, containers;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("imagePullSecrets", &SPodSpec::imagePullSecrets),
                           Field("volumes", &SPodSpec::volumes),
                           Field("initContainers", &SPodSpec::initContainers),
                           Field("containers", &SPodSpec::containers));
  }
};
struct STemplate {
  SPodSpec spec;
  static constexpr auto JsonFields() { return std::make_tuple(Field("spec", &STemplate::spec)); }
};
struct SDeploySpec {
  // Named tmpl because template is a C++ keyword; the JSON key is still "template".
  STemplate tmpl;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("template", &SDeploySpec::tmpl));
  }
};
struct k8sSecretDoc {
  SDeploySpec spec;
  static constexpr auto JsonFields() { return std::make_tuple(Field("spec", &k8sSecretDoc::spec)); }
};

struct SecretDoc {
  std::string type;
  // Values stay in base64 here. The ordered map is what makes the parsed keys come out ascending,
  // whatever their order in the JSON.
  std::map<std::string, std::string> data;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("type", &SecretDoc::type), Field("data", &SecretDoc::data));
  }
};

// One JSON value that fills the JSON part of the output.
template <class T>
Result<void> DecodeWhole(std::string_view output, T& out) {
  // Bad syntax and a field of the wrong type both come back as an error, and callers put their own
  // prefix before it. Output holding two JSON values, such as {"spec":{}} {"second":1}, is refused
  // too.
  auto v = json::Parse(jsonBody(output));
  if (!v) return Fail(v.error());
  return json::FromValue(*v, out);
}

bool IsBlankText(std::string_view s) { return TrimSpace(s).empty(); }

// Counts bytes, not columns: a tab is one, the same as a space. Indents are therefore comparable
// only between lines that are indented in the same style.
size_t IndentOf(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) n++;
  return n;
}

}  // namespace

Result<std::string> K8sDescribeDeploymentCommand(std::string_view ns, std::string_view name,
                                                 const Env& env) {
  // The environment type is checked before the arguments, so a call for a docker environment
  // reports that mismatch even when the namespace or name is bad as well.
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  if (TrimSpace(ns).empty()) return Fail("no namespace given");
  // The length is tested apart from the pattern: 253 characters may pass, 254 do not. The
  // namespace's own form is checked afterwards, by kubectlPrefixForNamespace.
  if (name.size() > 253 || !re2::RE2::PartialMatch(name, detail::P().namespace_name)) {
    return Fail(Sprintf("invalid deployment name %q", name));
  }
  auto p = kubectlPrefixForNamespace(ns, env);
  if (!p) return Fail(p.error());
  return *p + " describe deployment/" + std::string(name);
}

Result<std::string> K8sDescribePodsCommand(std::string_view ns, std::string_view selector,
                                           const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  if (TrimSpace(selector).empty()) {
    return Fail(
        "the deployment has no plain label selector to find its pods by, so they are not "
        "described here");
  }
  // The selector ends up between single quotes in the command, so the list admits neither a quote
  // nor a space. "app=shop,tier=web" passes, "a=b;rm" stops at the semicolon, and a set expression
  // such as "tier in (a,b)" stops at its first space.
  for (char c : selector) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '/' || c == '=' || c == ',' || c == '-';
    if (!ok) return Fail(Sprintf("invalid label selector %q", selector));
  }
  // A selector that begins with "-" could only be mistaken for an option.
  if (selector.starts_with("-")) return Fail(Sprintf("invalid label selector %q", selector));
  if (TrimSpace(ns).empty()) return Fail("no namespace given");
  auto p = kubectlPrefixForNamespace(ns, env);
  if (!p) return Fail(p.error());
  return *p + " describe pods -l '" + std::string(selector) + "'";
}

Result<std::string> K8sGetSecretCommand(std::string_view ns, std::string_view name,
                                        const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  if (TrimSpace(ns).empty()) return Fail("no namespace given");
  if (name.size() > 253 || !re2::RE2::PartialMatch(name, detail::P().secret_name)) {
    return Fail(Sprintf("invalid secret name %q", name));
  }
  auto p = kubectlPrefixForNamespace(ns, env);
  if (!p) return Fail(p.error());
  return *p + " get secret/" + std::string(name) + " -o json";
}

// Walks the lines once with two pieces of state: the indent of the open "Environment:" line and,
// after a masked variable, that variable's indent. With PRIVATE_KEY at indent 6, following lines
// at indent 21 are continuations and are masked whole; the next variable, at 6 again, ends the
// value and is judged by itself. Lines are changed in place, so their number and order stay the
// same.
std::pair<std::string, bool> RedactDescribe(std::string_view text) {
  std::vector<std::string> lines = Split(text, "\n");
  std::optional<size_t> block_indent, value_indent;
  bool changed = false;
  for (auto& line : lines) {
    std::string_view body = line;
    size_t crs = 0;
    // Carriage returns are taken off before matching and counted, so that a rewritten line can get
    // the same number back.
    while (body.ends_with("\r")) {
      body.remove_suffix(1);
      crs++;
    }
    const size_t indent = IndentOf(body);
    if (block_indent) {
      if (IsBlankText(body)) {
        // A blank line inside a masked value that spans several lines keeps the block open.
        if (value_indent) continue;
        block_indent.reset();
        continue;
      }
      // A line no deeper than the heading ends the block but is not skipped: it falls through to
      // the heading test below, because it may itself be the next "Environment:".
      if (indent <= *block_indent) {
        block_indent.reset();
        value_indent.reset();
      } else {
        // The changed flag needs no update here, since value_indent is set only after a masked
        // variable has already set it.
        if (value_indent && indent > *value_indent) {
          line = std::string(body.substr(0, indent)) + std::string(kMask) + std::string(crs, '\r');
          continue;
        }
        // Any line that reaches this point ends the previous value. Without the reset, deeper
        // lines after an unmasked variable would be masked as if they belonged to the earlier one.
        value_indent.reset();
        std::string lead, name, sep, value;
        if (!re2::RE2::PartialMatch(body, detail::P().describe_var, &lead, &name, &sep, &value)) {
          continue;
        }
        if (value.starts_with("<set to ") || value.starts_with("(")) continue;
        auto [masked_value, masked] = redactValue(name, TrimSpace(value));
        if (!masked) continue;
        line = lead + name + ":" + sep + masked_value + std::string(crs, '\r');
        changed = true;
        // Remembers the variable's own indent rather than the value's column, so a continuation
        // counts as soon as it is deeper than the name.
        value_indent = lead.size();
        continue;
      }
    }
    if (TrimSpace(body) == "Environment:") {
      block_indent = indent;
      value_indent.reset();
    }
  }
  return {Join(lines, "\n"), changed};
}

Result<std::vector<K8sSecretUse>> ParseK8sSecretUses(std::string_view deployment_json) {
  k8sSecretDoc doc;
  if (auto r = DecodeWhole(deployment_json, doc); !r) {
    return Fail(Sprintf("could not read the deployment: %v", r.error()));
  }
  const SPodSpec& spec = doc.spec.tmpl.spec;
  std::map<std::string, std::vector<std::string>> volume_secrets;
  for (const auto& v : spec.volumes) {
    // Indexing creates an entry even for a volume without Secrets. Its empty list gives no uses
    // when the volume is mounted or left over.
    std::vector<std::string>& secrets = volume_secrets[v.name];
    if (v.secret && !v.secret->secretName.empty()) secrets.push_back(v.secret->secretName);
    if (v.projected) {
      for (const auto& src : v.projected->sources) {
        if (src.secret && !src.secret->name.empty()) secrets.push_back(src.secret->name);
      }
    }
  }
  std::vector<K8sSecretUse> uses;
  // Names of volumes mounted by at least one container, init containers included; the leftover
  // loop further down reads it.
  std::set<std::string> mounted;
  auto walk = [&](const std::vector<k8sSecretContainer>& containers) {
    for (const auto& c : containers) {
      for (const auto& e : c.env) {
        // The checks run left to right because each dereference depends on the one before. A
        // reference with an empty name is dropped, as it points to no Secret.
        if (e.valueFrom && e.valueFrom->secretKeyRef && !e.valueFrom->secretKeyRef->name.empty()) {
          uses.push_back({e.valueFrom->secretKeyRef->name, c.name, "env",
                          e.name + " from key " + e.valueFrom->secretKeyRef->key});
        }
      }
      for (const auto& ef : c.envFrom) {
        if (ef.secretRef && !ef.secretRef->name.empty()) {
          std::string detail = "every key as a variable";
          if (!ef.prefix.empty()) detail += ", prefixed " + ef.prefix;
          uses.push_back({ef.secretRef->name, c.name, "envFrom", detail});
        }
      }
      for (const auto& m : c.volumeMounts) {
        auto it = volume_secrets.find(m.name);
        if (it == volume_secrets.end()) continue;
        // A projected volume can combine several Secrets, so one mount may give several uses with
        // the same path, for example tok-a and tok-b under /var/run/tokens.
        for (const auto& s : it->second) {
          uses.push_back(
              {s, c.name, "volume", "files under " + m.mountPath + " (volume " + m.name + ")"});
        }
        mounted.insert(m.name);
      }
    }
  };
  // Both walks must finish before the loop over the volumes, or a volume mounted only by a later
  // container would be reported as not mounted.
  walk(spec.initContainers);
  walk(spec.containers);
  for (const auto& v : spec.volumes) {
    if (mounted.contains(v.name)) continue;
    for (const auto& s : volume_secrets[v.name]) {
      uses.push_back({s, "", "volume", "volume " + v.name + ", not mounted"});
    }
  }
  for (const auto& p : spec.imagePullSecrets) {
    if (!p.name.empty()) uses.push_back({p.name, "", "imagePull", "registry login for the images"});
  }
  // Compares all four fields, so the result does not depend on the order of containers in the
  // JSON. An empty Container sorts first within its Secret.
  std::stable_sort(uses.begin(), uses.end(), [](const K8sSecretUse& a, const K8sSecretUse& b) {
    return std::tie(a.Secret, a.Container, a.How, a.Detail) <
           std::tie(b.Secret, b.Container, b.How, b.Detail);
  });
  return uses;
}

// Works on uses in any order, because duplicates are looked up in the names collected so far and
// the sort comes last.
std::vector<std::string> K8sSecretNames(const std::vector<K8sSecretUse>& uses) {
  std::vector<std::string> names;
  for (const auto& u : uses) {
    if (!u.Secret.empty() && std::find(names.begin(), names.end(), u.Secret) == names.end()) {
      names.push_back(u.Secret);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool secretIsText(std::string_view bytes) {
  if (!ValidUTF8(bytes)) return false;
  // The bytes must be unsigned. Where char is signed, the bytes of an accented letter would be
  // negative, satisfy c <= 8 and make valid text look binary.
  for (unsigned char c : bytes) {
    if (c <= 8 || c == 11 || c == 12 || (c >= 14 && c <= 31) || c == 127) return false;
  }
  return true;
}

// Has no error return: a value that cannot be shown still yields an entry with its key, a size and
// the reason in Omitted, so one bad key does not hide the others.
K8sSecretValue decodeK8sSecretValue(std::string_view key, std::string_view stored) {
  K8sSecretValue v;
  v.Key = std::string(key);
  auto decoded = Base64Decode(stored);
  if (!decoded) {
    v.Size = static_cast<int64_t>(stored.size());
    v.Omitted = "the stored value is not valid base64";
    return v;
  }
  v.Size = static_cast<int64_t>(decoded->size());
  // Decided before the size test, so that a value too large to show still reports whether it is
  // binary.
  const bool text = secretIsText(*decoded);
  // The limit applies to the decoded bytes and is inclusive: 65536 are shown, 65537 are not.
  if (decoded->size() > kMaxSecretValueBytes) {
    v.Binary = !text;
    v.Omitted = Sprintf("too large to show here (%d bytes)", decoded->size());
    return v;
  }
  if (text) {
    v.Value = std::move(*decoded);
  } else {
    // Raw bytes that are not text could not go into a JSON string unchanged, so the stored base64
    // is passed on and Binary tells the reader how to take it.
    v.Value = std::string(stored);
    v.Binary = true;
  }
  return v;
}

Result<ParsedSecret> ParseK8sSecretValues(std::string_view secret_json) {
  SecretDoc doc;
  if (auto r = DecodeWhole(secret_json, doc); !r) {
    return Fail(Sprintf("could not read the secret: %v", r.error()));
  }
  ParsedSecret out;
  out.Type = doc.type;
  for (const auto& [k, stored] : doc.data) out.Keys.push_back(decodeK8sSecretValue(k, stored));
  return out;
}

// Returns one entry per name, in the order given, so a caller can match results to names by
// position.
std::vector<K8sSecretValues> ReadK8sSecretValues(const Runner& run, std::string_view ns,
                                                 const std::vector<std::string>& names,
                                                 const Env& env) {
  std::vector<K8sSecretValues> out;
  // Empty while reading may go on. Once set, it becomes the error of each later entry, and it is
  // tested before the limit, so those entries show the real cause rather than the limit text.
  std::string stop;
  for (size_t i = 0; i < names.size(); i++) {
    K8sSecretValues v;
    v.Secret = names[i];
    if (!stop.empty()) {
      v.Error = stop;
    } else if (i >= static_cast<size_t>(kMaxRevealSecrets)) {
      v.Error = Sprintf("not read: one reveal reads at most %d Secrets", kMaxRevealSecrets);
    } else if (auto cmd = K8sGetSecretCommand(ns, names[i], env); !cmd) {
      // A name that is refused here runs no command but still takes up one of the 20 places, since
      // the limit goes by position.
      v.Error = cmd.error().message();
    } else {
      RunResult r = run(*cmd);
      if (!r.ok()) {
        v.Error = K8sErrorMessage(r.error);
        // Other failures, such as a forbidden or missing Secret, concern that one name, so the
        // loop goes on to the next.
        const std::string kind = K8sErrorKind(r.error);
        // One reveal starts at most one failing command of these kinds.
        if (kind == kK8sUnauthorized || kind == kK8sUnreachable) stop = v.Error;
      } else if (auto parsed = ParseK8sSecretValues(r.output); !parsed) {
        v.Error = parsed.error().message();
      } else {
        v.Type = parsed->Type;
        v.Keys = std::move(parsed->Keys);
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace vl::actions
