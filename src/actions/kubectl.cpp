/*
 * Turns an action name, an environment and its options into the text of a kubectl command line for
 * a shell; nothing is run here. BuildKubectlCommand checks the environment first, then the action,
 * then the workload references, and hands the checked references to a builder for the chosen
 * action. Each command starts with the prefix from kubectlPrefixForNamespace, which is where
 * namespace, kubeconfig path and context are checked before they enter the text. The first failed
 * check ends the call with its error, so a caller never gets part of a command.
 */
#include "actions/kubectl.h"

#include "actions/docker.h"
#include "actions/patterns.h"
#include "actions/shellquote.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

constexpr size_t kMaxNameLen = 253;
// Limit for a whole reference before it is cut at the slash; each half is then held to kMaxNameLen
// on its own.
constexpr size_t kMaxRefLen = 506;
// Used only by the second check, on the bare name. The check of the whole reference has a shorter
// message, so the wording tells which of the two refused.
constexpr std::string_view kWorkloadNameError =
    "invalid kubernetes workload name %q (lowercase letters, digits and '-' only)";

// Expects text that is already trimmed and not empty. PartialMatch accepts a match anywhere in the
// text, so only anchors in the pattern make this a check of the whole context.
Result<void> validateContext(std::string_view ctx) {
  if (ctx.size() > kMaxNameLen || !re2::RE2::PartialMatch(ctx, detail::P().context_name)) {
    return Fail(Sprintf("invalid kubeconfig context %q", ctx));
  }
  return Ok();
}

// The path is written between single quotes, so spaces and '$' may stay, but a quote would end the
// quoted word early and a line break would split the command line.
Result<void> validateKubeconfigPath(std::string_view path) {
  if (HasSingleQuote(path) || path.find_first_of("\r\n") != std::string_view::npos) {
    return Fail("invalid kubeconfig path");
  }
  return Ok();
}

// Wraps the one name in a list to reuse validateNames. A list with no usable name is an error
// there, so front() has an element once the check has passed.
Result<std::string> validateWorkloadName(std::string_view name) {
  auto r = validateNames({std::string(name)}, detail::P().namespace_name, kMaxNameLen,
                         kWorkloadNameError);
  if (!r) return Fail(r.error());
  return r->front();
}

// One group of workloads that share a namespace, in the order the namespace first occurs.
struct Group {
  std::string ns;
  std::vector<std::string> names;
};

// The linear search keeps the groups in order of first occurrence. billing/web, shop/cart,
// billing/api become billing with web and api, then shop with cart. A name given twice stays
// twice.
std::vector<Group> GroupByNamespace(const std::vector<workloadRef>& refs) {
  std::vector<Group> groups;
  for (const auto& r : refs) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.ns == r.Namespace; });
    if (it == groups.end()) {
      groups.push_back({r.Namespace, {}});
      // push_back may have moved the elements, so the iterator is taken again from the vector.
      it = groups.end() - 1;
    }
    it->names.push_back(r.Name);
  }
  return groups;
}

// One command per group: `format` gets the group's prefix and its "deploy/<name>" list.
Result<std::string> PerGroup(
    const std::vector<workloadRef>& refs, const Env& env,
    const std::function<std::string(const std::string&, const std::string&)>& build) {
  std::vector<std::string> cmds;
  for (const auto& g : GroupByNamespace(refs)) {
    auto p = kubectlPrefixForNamespace(g.ns, env);
    // One refused prefix drops the commands already built, so a request is never carried out for
    // only some of its groups because of a bad name.
    if (!p) return Fail(p.error());
    std::vector<std::string> deploys;
    for (const auto& n : g.names) deploys.push_back("deploy/" + n);
    cmds.push_back(build(*p, Join(deploys, " ")));
  }
  // With " ; " a later group still runs when an earlier one failed, and the exit status is that of
  // the last command.
  return Join(cmds, " ; ");
}

// Stop remembers the replica count in the annotation before scaling to 0. A deployment that is
// already at 0 keeps the count remembered when it was stopped (writing 0 would make a later start
// bring up one replica instead of the old count), and a count that cannot be read stops nothing:
// scaling without remembering would lose the count for good.
std::string StopOne(const std::string& p, const std::string& n, const Env& env) {
  const std::string key(kPreviousReplicasAnnotation);
  // The single quotes keep the braces of the template away from both kinds of shell.
  const std::string read = p + " get deploy/" + n + " -o go-template='{{.spec.replicas}}'";
  const std::string scale = p + " scale deploy/" + n + " --replicas=0";
  const std::string refusal =
      "cannot read the replica count of deploy/" + n + ", so it was not stopped";
  // PowerShell has no exit status in its conditions here, so $LASTEXITCODE is tested after the
  // read and again after the annotate. A failed annotate therefore leaves the deployment running.
  if (env.IsPowerShell()) {
    return "$n=(" + read + "); if ($LASTEXITCODE -eq 0) { if (\"$n\" -notmatch '^[0-9]+$') { " +
           "Write-Error '" + refusal + "' } elseif (\"$n\" -match '^0+$') { " + scale +
           " } else { " + p + " annotate deploy/" + n + " " + key +
           "=$n --overwrite | Out-Null; if ($LASTEXITCODE -eq 0) { " + scale + " } } }";
  }
  // The && skips the whole case when the read fails. An empty or non-digit answer prints the
  // refusal and ends in false, so the status is non-zero too. With a count of 3 the order is
  // annotate =3, then scale to 0, and the scale runs only if the annotate worked.
  return "n=$(" + read + ") && case \"$n\" in ''|*[!0-9]*) echo \"" + refusal +
         "\" >&2 ; false ;; 0) " + scale + " ;; *) " + p + " annotate deploy/" + n + " " + key +
         "=\"$n\" --overwrite >/dev/null && " + scale + " ;; esac";
}

std::string StartOne(const std::string& p, const std::string& n, const Env& env) {
  // The jsonpath holds single quotes around the annotation key, so the argument as a whole goes in
  // double quotes.
  const std::string r =
      "-o \"jsonpath={.metadata.annotations['" + std::string(kPreviousReplicasAnnotation) + "']}\"";
  if (env.IsPowerShell()) {
    return Sprintf(
        "$n=(%s get deploy/%s %s); if ($n -notmatch '^[1-9][0-9]*$') { $n=1 }; %s scale "
        "deploy/%s --replicas=$n",
        p, n, r, p, n);
  }
  // The read is followed by ';' and its error output is discarded, so only the text it printed
  // counts. An empty answer, one with a non-digit, or 0 becomes 1; a remembered 4 scales to 4. The
  // annotation itself is left in place.
  return Sprintf(
      "n=$(%s get deploy/%s %s 2>/dev/null) ; case \"$n\" in ''|*[!0-9]*|0) n=1 ;; esac ; %s "
      "scale deploy/%s --replicas=\"$n\"",
      p, n, r, p, n);
}

// Stop and start need a count per deployment, so names cannot share one command as in PerGroup.
// All the commands use the same shell variable n, which works because they run one after another
// and each assigns it before reading it.
Result<std::string> EachWorkload(const std::vector<workloadRef>& refs, const Env& env,
                                 std::string (*one)(const std::string&, const std::string&,
                                                    const Env&)) {
  std::vector<std::string> cmds;
  for (const auto& ref : refs) {
    auto p = kubectlPrefixForNamespace(ref.Namespace, env);
    if (!p) return Fail(p.error());
    cmds.push_back(one(*p, ref.Name, env));
  }
  return Join(cmds, " ; ");
}

Result<std::string> SetEnv(const workloadRef& ref, const Env& env, const CommandOptions& opts) {
  // Comes first, so a request without changes or with a bad variable name is refused before any
  // text is built.
  if (auto v = opts.Env.Validate(); !v) return Fail(v.error());
  auto p = kubectlPrefixForNamespace(ref.Namespace, env);
  if (!p) return Fail(p.error());
  std::string container;
  if (!opts.Container.empty()) {
    // The container name is written unquoted and is not trimmed, so a leading space is refused as
    // well.
    if (!re2::RE2::PartialMatch(opts.Container, detail::P().container_name)) {
      return Fail(Sprintf("invalid container name %q", opts.Container));
    }
    container = "--containers=" + opts.Container + " ";
  }
  std::vector<std::string> assignments;
  for (const auto& [name, value] : opts.Env.Set) {
    // Values are free text, so the whole name=value word is quoted for the environment's shell.
    assignments.push_back(quoteFor(name + "=" + value, env));
  }
  // Sorted in a copy, since the options are const; the same set of names then gives the same
  // command whatever order it came in.
  std::vector<std::string> removed = opts.Env.Unset;
  std::sort(removed.begin(), removed.end());
  // A trailing '-' is how kubectl set env removes a variable: C becomes the word 'C-'.
  for (const auto& name : removed) assignments.push_back(quoteFor(name + "-", env));
  return Sprintf("%s set env deploy/%s %s%s", *p, ref.Name, container, Join(assignments, " "));
}

}  // namespace

Result<void> requireK8s(const Env& env) {
  if (env.Type != "k8s") {
    return Fail(Sprintf("environment %q is %q, not a kubernetes environment", env.ID, env.Type));
  }
  return Ok();
}

// Judges the trimmed text but does not hand it back, so a caller that writes the namespace has to
// trim it again, as kubectlPrefixForNamespace does.
Result<void> validateNamespace(std::string_view ns) {
  std::string_view t = TrimSpace(ns);
  if (t.empty()) return Ok();
  if (t.size() > kMaxNameLen || !re2::RE2::PartialMatch(t, detail::P().namespace_name)) {
    return Fail(Sprintf("invalid namespace %q", t));
  }
  return Ok();
}

Result<std::vector<std::string>> k8sNamespaces(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last piece is cut too; the size test comes first and
  // keeps list[i] in range at that step.
  for (size_t i = 0; i <= list.size(); i++) {
    if (i < list.size() && list[i] != ',' && list[i] != '\n' && list[i] != '\r') continue;
    std::string_view piece = TrimSpace(list.substr(start, i - start));
    start = i + 1;
    // "\r\n" counts as two separators and leaves an empty piece between them, which is dropped
    // here. validateNamespace would accept it as "no namespace".
    if (piece.empty()) continue;
    if (auto r = validateNamespace(piece); !r) return Fail(r.error());
    if (std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
  }
  return out;
}

Result<std::vector<std::string>> EnvNamespaces(const Env& env) {
  return k8sNamespaces(env.Namespace);
}

Result<std::string> kubectlPrefixForNamespace(std::string_view ns, const Env& env) {
  // When several parts are bad, the error names the first in this order: namespace, kubeconfig,
  // context.
  if (auto r = validateNamespace(ns); !r) return Fail(r.error());
  std::string prefix = "kubectl";
  std::string_view kubeconfig = TrimSpace(env.Kubeconfig);
  if (!kubeconfig.empty()) {
    if (auto r = validateKubeconfigPath(kubeconfig); !r) return Fail(r.error());
    prefix += " --kubeconfig='" + std::string(kubeconfig) + "'";
  }
  std::string_view ctx = TrimSpace(env.Context);
  if (!ctx.empty()) {
    if (auto r = validateContext(ctx); !r) return Fail(r.error());
    prefix += " --context=" + std::string(ctx);
  }
  std::string_view t = TrimSpace(ns);
  if (!t.empty()) prefix += " -n " + std::string(t);
  return prefix;
}

Result<std::string> kubectlPrefix(const Env& env) {
  // The whole list is checked although only its first entry is used, so "billing,SHOP" fails.
  auto ns = EnvNamespaces(env);
  if (!ns) return Fail(ns.error());
  return kubectlPrefixForNamespace(ns->empty() ? "" : ns->front(), env);
}

Result<std::vector<workloadRef>> validateWorkloadRefs(const std::vector<std::string>& names,
                                                      std::string_view default_namespace) {
  // Checks the references as a whole, before the split. Duplicates are kept, so callers that need
  // exactly one workload count a repeated name twice.
  auto cleaned = validateNames(names, detail::P().workload_ref, kMaxRefLen,
                               "invalid kubernetes workload name %q");
  if (!cleaned) return Fail(cleaned.error());
  std::vector<workloadRef> refs;
  for (const auto& name : *cleaned) {
    size_t slash = name.find('/');
    if (slash == std::string::npos) {
      auto n = validateWorkloadName(name);
      if (!n) return Fail(n.error());
      // The default namespace is stored without a check here; it is checked when the prefix for
      // this reference is built.
      refs.push_back({std::string(default_namespace), *n});
      continue;
    }
    std::vector<std::string> parts = Split(name, "/");
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
      return Fail(Sprintf("invalid kubernetes workload name %q", name));
    }
    if (auto r = validateNamespace(parts[0]); !r) return Fail(r.error());
    auto n = validateWorkloadName(parts[1]);
    if (!n) return Fail(n.error());
    refs.push_back({parts[0], *n});
  }
  return refs;
}

Result<std::string> BuildKubectlCommand(std::string_view action, const Env& env,
                                        const CommandOptions& opts) {
  auto namespaces = EnvNamespaces(env);
  if (!namespaces) return Fail(namespaces.error());
  const std::string home = namespaces->empty() ? "" : namespaces->front();
  // Built for every action, even those that go on to use another prefix, so a bad kubeconfig or
  // context is reported before an unknown action.
  auto prefix = kubectlPrefixForNamespace(home, env);
  if (!prefix) return Fail(prefix.error());

  // Handled before the references are checked, because this action takes no workloads and an empty
  // list would be refused.
  if (action == "service.stats") {
    // For two or more namespaces a single query reads the whole cluster, so its rows can include
    // namespaces outside the list. That prefix is built without -n.
    if (namespaces->size() < 2) return *prefix + " top pod --no-headers";
    auto all = kubectlPrefixForNamespace("", env);
    if (!all) return Fail(all.error());
    return *all + " top pod --no-headers --all-namespaces";
  }
  if (action == "system.metrics") {
    return Fail(Sprintf("host metrics are not available for kubernetes environment %q", env.ID));
  }
  // A new action needs both an entry here and a branch below: whatever passes this test and
  // matches no branch ends up in SetEnv. Testing it before the references lets an unknown action
  // be reported ahead of missing services.
  const bool known = action == "service.logs" || action == "service.inspect" ||
                     action == "service.restart" || action == "service.remove" ||
                     action == "service.scale" || action == "service.stop" ||
                     action == "service.start" || action == "service.setenv";
  if (!known) return Fail(Sprintf("unknown action %q", action));

  auto refs = validateWorkloadRefs(opts.Services, home);
  if (!refs) return Fail(refs.error());

  // The message must hold exactly one %d, for the count. On success the result is the prefix for
  // the workload's own namespace, not the environment's default.
  auto single = [&](std::string_view message) -> Result<std::string> {
    if (refs->size() != 1) return Fail(Sprintf(message, refs->size()));
    return kubectlPrefixForNamespace(refs->front().Namespace, env);
  };

  if (action == "service.logs") {
    auto p = single("kubernetes logs address one workload at a time (got %d)");
    if (!p) return p;
    const std::string follow = opts.Follow ? "--follow " : "";
    const std::string& n = refs->front().Name;
    // Without --tail kubectl prints the log from its beginning, so Lines is ignored here.
    if (opts.WholeLog) return Sprintf("%s logs %sdeploy/%s", *p, follow, n);
    return Sprintf("%s logs %s--tail=%d deploy/%s", *p, follow, EffectiveLines(opts.Lines), n);
  }
  if (action == "service.inspect") {
    auto p = single("inspect reads one workload at a time (got %d)");
    if (!p) return p;
    return Sprintf("%s get deploy/%s -o json", *p, refs->front().Name);
  }
  if (action == "service.restart") {
    return PerGroup(*refs, env, [](const std::string& p, const std::string& w) {
      return p + " rollout restart " + w;
    });
  }
  if (action == "service.remove") {
    return PerGroup(*refs, env,
                    [](const std::string& p, const std::string& w) { return p + " delete " + w; });
  }
  if (action == "service.scale") {
    if (opts.Replicas < 0 || opts.Replicas > kMaxReplicas) {
      return Fail(
          Sprintf("replicas must be between 0 and %d (got %d)", kMaxReplicas, opts.Replicas));
    }
    // Scaling to 0 takes the same path as a stop, so the count is remembered and a later start can
    // restore it.
    if (opts.Replicas == 0) return EachWorkload(*refs, env, StopOne);
    const int count = opts.Replicas;
    return PerGroup(*refs, env, [count](const std::string& p, const std::string& w) {
      return Sprintf("%s scale %s --replicas=%d", p, w, count);
    });
  }
  if (action == "service.stop") return EachWorkload(*refs, env, StopOne);
  if (action == "service.start") return EachWorkload(*refs, env, StartOne);
  // service.setenv
  if (refs->size() != 1) {
    return Fail(
        Sprintf("environment changes address one workload at a time (got %d)", refs->size()));
  }
  return SetEnv(refs->front(), env, opts);
}

Result<std::string> BuildServiceCommand(std::string_view action, const Env& env,
                                        const CommandOptions& opts) {
  if (env.Type == "k8s") return BuildKubectlCommand(action, env, opts);
  return BuildDockerCommand(action, env, opts);
}

Result<std::string> K8sExecCommand(std::string_view workload, const Env& env) {
  auto namespaces = EnvNamespaces(env);
  if (!namespaces) return Fail(namespaces.error());
  // A one-element list gives exactly one reference or an error, so front() below is valid.
  auto refs =
      validateWorkloadRefs({std::string(workload)}, namespaces->empty() ? "" : namespaces->front());
  if (!refs) return Fail(refs.error());
  auto p = kubectlPrefixForNamespace(refs->front().Namespace, env);
  if (!p) return Fail(p.error());
  return Sprintf("%s exec -it deploy/%s -- /bin/sh", *p, refs->front().Name);
}

Result<std::string> K8sTestCommand(const Env& env) {
  auto p = kubectlPrefix(env);
  if (!p) return Fail(p.error());
  // The deployments are listed only if the version call succeeded, so status 0 means that both
  // calls worked.
  return *p + " version -o yaml && " + *p + " get deploy -o name";
}

Result<std::string> K8sNamespacesCommand(const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  // Namespaces belong to the cluster, so no -n is written and the environment's own namespace list
  // is not even checked.
  auto p = kubectlPrefixForNamespace("", env);
  if (!p) return Fail(p.error());
  return *p +
         " get namespaces -o go-template='{{range .items}}{{.metadata.name}}{{println}}{{end}}'";
}

}  // namespace vl::actions
