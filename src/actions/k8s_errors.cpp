/*
 * Turns the text of a failed kubectl run into a failure kind and one readable line, and builds and
 * parses small listing commands. Classification is a substring search over an ordered table, while
 * the message path strips the wrapper that an SSH or local run puts around the output, then picks
 * a line. The catalog reader joins the two halves: it runs the namespace listing, classifies its
 * error, and moves on to the project listing only when the kind is forbidden.
 */
#include "actions/k8s_errors.h"

#include "actions/kubectl.h"
#include "actions/patterns.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

struct KindRow {
  std::string_view kind;
  std::vector<std::string_view> any_of;
};

// Row order decides the kind when a text matches several rows: "(Forbidden) (Unauthorized)" is
// forbidden because that row comes first. A new needle has to be weighed against the rows above
// and below it.
const std::vector<KindRow>& KindRows() {
  static const std::vector<KindRow> rows = {
      {kK8sForbidden, {"(Forbidden)", " is forbidden: "}},
      {kK8sUnauthorized,
       {"(Unauthorized)", "You must be logged in to the server", "interactive Azure sign-in"}},
      {kK8sNotFound, {"(NotFound)"}},
      {kK8sNoMetrics, {"Metrics API not available", "metrics.k8s.io"}},
      {kK8sUnsupported, {"doesn't have a resource type"}},
      {kK8sUnreachable,
       {"Unable to connect to the server", "connection refused", "no such host", "i/o timeout",
        "TLS handshake timeout", "timed out after"}},
  };
  return rows;
}

// Accepts lower-case letters, digits and inner hyphens, so "team-a" passes while "-x", "x-",
// "Upper" and names with dots fail. The empty check must come first, since front() and back() need
// a character.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!edge(s.front()) || !edge(s.back())) return false;
  for (char c : s) {
    if (!edge(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string K8sErrorKind(const Error& err) {
  const std::string& text = err.message();
  for (const auto& row : KindRows()) {
    for (auto needle : row.any_of) {
      if (text.find(needle) != std::string::npos) return std::string(row.kind);
    }
  }
  return std::string(kK8sError);
}

std::string K8sErrorKind(const std::optional<Error>& err) {
  return err ? K8sErrorKind(*err) : std::string();
}

bool IsK8sForbidden(const std::optional<Error>& err) { return K8sErrorKind(err) == kK8sForbidden; }

std::string K8sErrorMessage(const Error& err) {
  std::string_view text = TrimSpace(err.message());
  // A failed command over SSH: "remote command failed: <error> (<standard error>)".
  if (text.starts_with("remote command failed: ") && text.ends_with(")")) {
    // The first " (" is the wrapper's own; later ones, as in "Error from server (Forbidden)",
    // belong to the wrapped text and must survive.
    size_t open = text.find(" (");
    if (open != std::string_view::npos) {
      // Skips the two opening characters and drops the final ")". The length can't go below zero,
      // because that ")" lies after the "(" just found.
      text = TrimSpace(text.substr(open + 2, text.size() - 1 - (open + 2)));
    }
  }
  // A failed local command: "exit status 1: <output>".
  if (text.starts_with("exit status ")) {
    size_t i = std::string_view("exit status ").size();
    size_t digits = i;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
    // Without a digit and a colon the text stays whole, so only a complete "exit status 12:"
    // prefix is removed.
    if (digits > i && digits < text.size() && text[digits] == ':') {
      text = TrimLeft(text.substr(digits + 1), " \t\r\n\v\f");
    }
  }
  const std::vector<std::string> lines = Split(text, "\n");
  std::string_view chosen;
  std::string_view first;
  for (const auto& raw : lines) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    // Kept as the fallback for output in which no line has a known error prefix.
    if (first.empty()) first = line;
    if (line.starts_with("Error from server") || line.starts_with("error:") ||
        line.starts_with("Unable to connect")) {
      chosen = line;
      break;
    }
  }
  std::string out(chosen.empty() ? first : chosen);
  // The limit counts bytes and the ellipsis comes on top, so 300 bytes pass unchanged and 301 are
  // cut to 300 plus the ellipsis.
  if (out.size() > 300) out = out.substr(0, 300) + "\u2026";
  return out;
}

std::string K8sErrorMessage(const std::optional<Error>& err) {
  return err ? K8sErrorMessage(*err) : std::string();
}

Result<std::string> K8sContextNamespaceCommand(const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  // The empty namespace keeps the environment's own namespace out of the command, which asks for
  // the context's.
  auto p = kubectlPrefixForNamespace("", env);
  if (!p) return Fail(p.error());
  return *p + " config view --minify -o jsonpath='{.contexts[0].context.namespace}'";
}

std::string ParseK8sContextNamespace(std::string_view output) {
  std::string_view t = TrimSpace(output);
  // Searching the trimmed text keeps trailing newlines from making the last line an empty one.
  size_t nl = t.rfind('\n');
  std::string_view last = TrimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1));
  if (!validateNamespace(last)) return "";
  return std::string(last);
}

Result<std::string> K8sProjectsCommand(const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  auto p = kubectlPrefixForNamespace("", env);
  if (!p) return Fail(p.error());
  return *p +
         " get projects.project.openshift.io -o "
         "go-template='{{range .items}}{{.metadata.name}}{{println}}{{end}}'";
}

std::vector<std::string> ParseK8sNameList(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (!ValidName(line)) continue;
    if (std::find(out.begin(), out.end(), line) == out.end()) out.emplace_back(line);
  }
  return out;
}

Result<K8sNamespaceCatalog> ReadK8sNamespaceCatalog(const Runner& run, const Env& env) {
  auto cmd = K8sNamespacesCommand(env);
  if (!cmd) return Fail(cmd.error());
  RunResult first = run(*cmd);
  if (first.ok()) return K8sNamespaceCatalog{ParseK8sNameList(first.output), "namespaces"};
  if (K8sErrorKind(first.error) == kK8sForbidden) {
    if (auto projects = K8sProjectsCommand(env)) {
      RunResult second = run(*projects);
      if (second.ok()) return K8sNamespaceCatalog{ParseK8sNameList(second.output), "projects"};
    }
  }
  // The namespace listing's error is reported even if the project listing was tried and failed
  // too.
  return Fail(*first.error);
}

}  // namespace vl::actions
