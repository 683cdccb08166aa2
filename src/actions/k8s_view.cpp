/*
 * Reads deployment status or pod usage through kubectl and merges the output into rows that carry
 * their namespace. PlanK8sView checks the requested names and settles a K8sView; Read then uses
 * either one cluster-wide command or one command per namespace, spread over a few threads. The
 * command builder and row parser are passed in, so status and stats share one path. Failures are
 * recorded in the namespace entries of the result instead of being thrown or returned as an error,
 * and finished parts go out through a PartSink.
 */
#include "actions/k8s_view.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "actions/k8s_errors.h"
#include "actions/kubectl.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

using Builder = Result<std::string> (*)(std::string_view, const Env&);
using Clock = std::chrono::steady_clock;

// Names the single entry that stands for a failed cluster-wide read. The blank keeps it from
// colliding with a real namespace name.
constexpr std::string_view kAllNamespaces = "all namespaces";
// Prints one line per deployment, for example "shop/web@@2/3@@8080 9090 ". Kubernetes leaves
// readyReplicas out when it is zero, hence the explicit 0. The text goes between single quotes in
// K8sStatusCommand, so it must not contain one.
constexpr std::string_view kStatusTemplate =
    "{{range .items}}{{.metadata.namespace}}/{{.metadata.name}}@@{{if "
    ".status.readyReplicas}}{{.status.readyReplicas}}{{else}}0{{end}}/{{.spec.replicas}}@@{{range "
    ".spec.template.spec.containers}}{{range .ports}}{{.containerPort}} "
    "{{end}}{{end}}{{println}}{{end}}";

// Measured on the steady clock, so a change of the system time doesn't distort the duration.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Delivers parts one at a time, whichever thread finishes first.
class PartSink {
 public:
  // Keeps a reference to the callback, which must therefore outlive the sink; Read holds both for
  // the length of the call.
  explicit PartSink(const K8sPartFunc& fn) : fn_(fn) {}
  void Deliver(K8sReadPart part) {
    if (!fn_) return;
    // The callback runs while the lock is held. A slow callback holds up the other workers, and
    // one that calls back into the same sink would deadlock.
    std::lock_guard lock(mu_);
    fn_(part);
  }

 private:
  const K8sPartFunc& fn_;
  std::mutex mu_;
};

// Turns an empty list into "no rows", so failed and empty namespaces carry no row list in their
// part.
std::optional<std::vector<std::string>> RowsOrNull(const std::vector<std::string>& rows) {
  if (rows.empty()) return std::nullopt;
  return rows;
}

void EmitWhole(const K8sRead& r, PartSink& sink) {
  sink.Deliver({0, 1, r.Namespaces, RowsOrNull(r.Rows)});
}

K8sRead OneEntry(const K8sView& view, std::string kind, std::string message) {
  K8sRead r;
  r.Home = view.Home;
  r.Scoped = view.Scoped;
  r.All = true;
  r.Namespaces.push_back({std::string(kAllNamespaces), 0, std::move(kind), std::move(message), 0});
  return r;
}

// Runs one command per namespace on several threads, so both run and rows_of must bear being
// called at the same time. An error in one namespace stays in its entry and the others are still
// read.
K8sRead ReadEachNamespace(const K8sView& view, const Runner& run, const Env& env, Builder build,
                          const rowsFunc& rows_of, PartSink& sink) {
  K8sRead result;
  result.Home = view.Home;
  result.Scoped = view.Scoped;
  const int n = static_cast<int>(view.Namespaces.size());
  // Sized before any reference into it is taken, since growing the vector later would invalidate
  // the entries the workers hold.
  result.Namespaces.resize(view.Namespaces.size());
  std::vector<std::vector<std::string>> slots(view.Namespaces.size());
  std::vector<std::pair<int, std::string>> tasks;  // index, command
  for (int i = 0; i < n; i++) {
    K8sNamespaceRead& entry = result.Namespaces[i];
    entry.Name = view.Namespaces[i];
    auto cmd = build(entry.Name, env);
    // A command that can't be built needs no thread: its part is delivered at once and its slot
    // stays empty.
    if (!cmd) {
      entry.Error = std::string(kK8sError);
      entry.Message = cmd.error().message();
      sink.Deliver({i, n, {entry}, std::nullopt});
      continue;
    }
    tasks.emplace_back(i, std::move(*cmd));
  }

  // Each task writes only its own entry and slot; the threads are joined before the slots are
  // read, so no lock guards them.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic counter hands each task to exactly one worker; a worker ends when the counter has
    // passed the last task.
    for (size_t t = next++; t < tasks.size(); t = next++) {
      const int i = tasks[t].first;
      K8sNamespaceRead& entry = result.Namespaces[i];
      auto start = Clock::now();
      RunResult out = run(tasks[t].second);
      entry.TookMs = MillisSince(start);
      if (!out.ok()) {
        entry.Error = K8sErrorKind(out.error);
        entry.Message = K8sErrorMessage(out.error);
      } else {
        const std::set<std::string> keep = {entry.Name};
        ViewRows vr = rows_of(out.output, entry.Name, &keep);
        slots[i] = std::move(vr.rows);
        // The lookup inserts 0 when the output held no row for this namespace.
        entry.Count = vr.counts[entry.Name];
      }
      // The rows are copied into the part, because the slot is still needed for the merged result.
      sink.Deliver({i, n, {entry}, RowsOrNull(slots[i])});
    }
  };
  // No more threads than tasks are started, and none at all if no command could be built.
  const size_t workers = std::min<size_t>(kK8sReadSlots, tasks.size());
  {
    // The jthreads join when the pool goes out of scope at the closing brace, which has to happen
    // before the slots are merged.
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < workers; w++) pool.emplace_back(worker);
  }
  // Merging by slot gives the rows in the order of the namespaces, whichever thread finished
  // first.
  for (auto& slot : slots) {
    for (auto& row : slot) result.Rows.push_back(std::move(row));
  }
  return result;
}

// Tries one command for the whole cluster. If that is forbidden and fallback is set, it reads the
// listed namespaces one by one, or just the home namespace when no list is to be had. Any other
// failure becomes a single entry for all namespaces.
K8sRead ReadAllNamespaces(const K8sView& view, const Runner& run, const Env& env, Builder build,
                          const rowsFunc& rows_of, bool fallback, PartSink& sink) {
  auto cmd = build("*", env);
  if (!cmd) return OneEntry(view, std::string(kK8sError), cmd.error().message());
  RunResult out = run(*cmd);
  if (!out.ok()) {
    if (!(fallback && IsK8sForbidden(out.error))) {
      return OneEntry(view, K8sErrorKind(out.error), K8sErrorMessage(out.error));
    }
    auto catalog = ReadK8sNamespaceCatalog(run, env);
    if (!catalog || catalog->Names.empty()) {
      // Works on a copy of the view narrowed to Home. For a view from PlanK8sView Home is set
      // here, because All is chosen only for environments without their own namespace list.
      K8sView home = view;
      home.All = false;
      home.Namespaces = {view.Home};
      K8sRead r = ReadEachNamespace(home, run, env, build, rows_of, sink);
      r.All = true;
      r.Note = Sprintf(
          "This account may not read deployments across the cluster or list its namespaces, so "
          "only %q was read. Type the namespaces it was given into the Namespaces filter.",
          view.Home);
      return r;
    }
    const int listed = static_cast<int>(catalog->Names.size());
    // One command per namespace is limited to kMaxEachNamespaces; above that the user is asked to
    // choose instead.
    if (listed > kMaxEachNamespaces) {
      return OneEntry(
          view, std::string(kK8sForbidden),
          Sprintf("this account may not read deployments across the cluster, and its %d "
                  "namespaces are too many to read one at a time (at most %d); pick the ones you "
                  "need",
                  listed, kMaxEachNamespaces));
    }
    K8sView each = view;
    each.All = false;
    each.Namespaces = catalog->Names;
    K8sRead r = ReadEachNamespace(each, run, env, build, rows_of, sink);
    // ReadEachNamespace builds its result afresh, so the mark that everything was asked for is put
    // back here.
    r.All = true;
    r.Catalog = listed;
    return r;
  }
  ViewRows vr = rows_of(out.output, "*", nullptr);
  K8sRead r;
  r.Home = view.Home;
  r.Scoped = view.Scoped;
  r.All = true;
  r.Wide = true;
  // Counted before the rows are moved out on the next line.
  r.Scanned = static_cast<int>(vr.rows.size());
  r.Rows = std::move(vr.rows);
  // std::map keeps the namespaces sorted by name.
  for (const auto& [ns, count] : vr.counts) r.Namespaces.push_back({ns, count, "", "", 0});
  EmitWhole(r, sink);
  return r;
}

// Reads a given set of namespaces, either with one cluster-wide command whose rows are filtered or
// with one command each, as wideReadPays decides.
K8sRead ReadListed(const K8sView& view, const Runner& run, const Env& env, Builder build,
                   const rowsFunc& rows_of, PartSink& sink) {
  const int n = static_cast<int>(view.Namespaces.size());
  int c = view.Catalog;
  int listed = 0;
  // With an unknown cluster size, 25 or more names would choose the wide read blindly, so the
  // namespaces are counted first. With 25 names in a cluster of 60, 2 * 25 is below 60 and single
  // reads are used. Outside these limits the size could not change the decision.
  if (c == 0 && n >= 25 && n <= kMaxEachNamespaces) {
    if (auto catalog = ReadK8sNamespaceCatalog(run, env)) {
      listed = static_cast<int>(catalog->Names.size());
      if (listed > 0) c = listed;
    }
  }
  if (wideReadPays(n, c)) {
    auto cmd = build("*", env);
    if (cmd) {
      RunResult out = run(*cmd);
      K8sRead r;
      r.Home = view.Home;
      r.Scoped = view.Scoped;
      r.Catalog = listed;
      for (const auto& ns : view.Namespaces) r.Namespaces.push_back({ns, 0, "", "", 0});
      bool fall_back = false;
      if (!out.ok()) {
        if (IsK8sForbidden(out.error)) {
          // A refused wide read is no dead end while the set is small enough for single reads; a
          // larger set gets the same message in each entry.
          if (n <= kMaxEachNamespaces) {
            fall_back = true;
          } else {
            const std::string msg = Sprintf(
                "this account may not read deployments across the cluster, and %d namespaces "
                "are too many to read one at a time (at most %d); pick fewer",
                n, kMaxEachNamespaces);
            for (auto& e : r.Namespaces) {
              e.Error = std::string(kK8sForbidden);
              e.Message = msg;
            }
            return r;
          }
        } else {
          const std::string kind = K8sErrorKind(out.error);
          const std::string msg = K8sErrorMessage(out.error);
          for (auto& e : r.Namespaces) {
            e.Error = kind;
            e.Message = msg;
          }
          return r;
        }
      }
      if (!fall_back) {
        const std::set<std::string> keep(view.Namespaces.begin(), view.Namespaces.end());
        // The output is parsed twice: once for the wanted namespaces, and once without a filter so
        // that Scanned tells how many rows the wide read went through.
        ViewRows kept = rows_of(out.output, "*", &keep);
        ViewRows whole = rows_of(out.output, "*", nullptr);
        r.Rows = std::move(kept.rows);
        r.Wide = true;
        for (const auto& [_, count] : whole.counts) r.Scanned += count;
        // Namespaces without a row get 0, so each requested one keeps an entry in the order asked
        // for.
        for (auto& e : r.Namespaces) e.Count = kept.counts[e.Name];
        EmitWhole(r, sink);
        return r;
      }
    }
  }
  // Also reached when the wide command can't be built; each namespace then gets its own attempt.
  // Catalog stays 0 unless the namespaces were counted here.
  K8sRead r = ReadEachNamespace(view, run, env, build, rows_of, sink);
  r.Catalog = listed;
  return r;
}

K8sRead Read(const K8sView& view, const Runner& run, const Env& env, Builder build,
             const rowsFunc& rows_of, bool fallback, const K8sPartFunc& on_part) {
  auto start = Clock::now();
  PartSink sink(on_part);
  K8sRead r = view.All ? ReadAllNamespaces(view, run, env, build, rows_of, fallback, sink)
                       : ReadListed(view, run, env, build, rows_of, sink);
  r.TookMs = MillisSince(start);
  return r;
}

}  // namespace

// Here n is the number of namespaces wanted and c the number in the cluster, 0 if unknown. Up to 6
// are read singly. Beyond that, one wide read is chosen when at least half the cluster is wanted
// (7 of 14, but not 7 of 15), when the size is unknown and n exceeds 24, or when n is above the
// limit for single reads.
bool wideReadPays(int n, int c) {
  return n > 6 && (n > kMaxEachNamespaces || (c > 0 && 2 * n >= c) || (c == 0 && n > 24));
}

// Names in the home namespace stay bare and others become "namespace/name". With an empty Home, as
// for an environment that watches several namespaces, each name is qualified.
std::string K8sView::RowID(std::string_view ns, std::string_view name) const {
  if (!Home.empty() && ns == Home) return std::string(name);
  return std::string(ns) + "/" + std::string(name);
}

// The namespace is taken from the line itself, so the same parser serves wide and single reads.
// With Home "shop", "shop/web@@2/3@@8080" becomes "web@@2/3@@8080". Lines without "@@", or with
// nothing on one side of the slash, are skipped.
ViewRows K8sView::StatusRows(std::string_view output, std::string_view,
                             const std::set<std::string>* keep) const {
  ViewRows out;
  for (const auto& raw : Split(output, "\n")) {
    std::string_view line = raw;
    if (line.ends_with("\r")) line.remove_suffix(1);
    size_t at = line.find("@@");
    if (at == std::string_view::npos) continue;
    std::string_view id = TrimSpace(line.substr(0, at));
    size_t slash = id.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= id.size()) continue;
    std::string ns(id.substr(0, slash));
    if (keep != nullptr && !keep->contains(ns)) continue;
    out.rows.push_back(RowID(ns, id.substr(slash + 1)) + "@@" + std::string(line.substr(at + 2)));
    out.counts[ns]++;
  }
  return out;
}

// A wide read has the namespace as an extra first column, while a single read takes it from
// ns_arg. With Home "shop", the wide line "tools api-1 5m 20Mi" stays as it is and "shop web-1 5m
// 20Mi" becomes "web-1 5m 20Mi".
ViewRows K8sView::StatsRows(std::string_view output, std::string_view ns_arg,
                            const std::set<std::string>* keep) const {
  ViewRows out;
  const bool wide = ns_arg == "*";
  for (const auto& line : Split(output, "\n")) {
    std::vector<std::string> f = Fields(line);
    std::string ns;
    if (wide) {
      if (f.size() != 4) continue;
      ns = f[0];
      f.erase(f.begin());
    } else {
      if (f.size() != 3) continue;
      ns = std::string(ns_arg);
    }
    // The last column must begin with a digit, which drops headings and messages that happen to
    // have the right number of words.
    if (f[2].empty() || f[2][0] < '0' || f[2][0] > '9') continue;
    if (keep != nullptr && !keep->contains(ns)) continue;
    std::string row = Join(f, " ");
    if (Home.empty() || ns != Home) row = ns + " " + row;
    out.rows.push_back(std::move(row));
    out.counts[ns]++;
  }
  return out;
}

// True only if each namespace failed; a read with no entries does not count as failed.
bool K8sRead::Failed() const {
  if (Namespaces.empty()) return false;
  return std::all_of(Namespaces.begin(), Namespaces.end(),
                     [](const K8sNamespaceRead& e) { return !e.Error.empty(); });
}

std::string K8sRead::Summary() const {
  std::vector<const K8sNamespaceRead*> failed;
  for (const auto& e : Namespaces) {
    if (!e.Error.empty()) failed.push_back(&e);
  }
  if (failed.empty()) return "";
  // When all failures say the same, the message is given once without namespace names. Otherwise
  // each is listed as "name: message".
  bool same = std::all_of(failed.begin(), failed.end(), [&](const K8sNamespaceRead* e) {
    return e->Message == failed.front()->Message;
  });
  if (same) return failed.front()->Message;
  std::vector<std::string> parts;
  for (const auto* e : failed) parts.push_back(e->Name + ": " + e->Message);
  std::string s = Join(parts, "; ");
  if (s.size() > 600) s = s.substr(0, 600) + "\u2026";
  return s;
}

// Returns the kubectl prefix and a suffix for the end of the command. "*" uses no "-n" and adds "
// --all-namespaces"; an empty name is an error, so that a lost namespace can't silently become the
// context's default.
Result<std::pair<std::string, std::string>> k8sViewPrefix(std::string_view ns, const Env& env) {
  if (ns == "*") {
    auto p = kubectlPrefixForNamespace("", env);
    if (!p) return Fail(p.error());
    return std::make_pair(*p, std::string(" --all-namespaces"));
  }
  if (TrimSpace(ns).empty()) return Fail("no namespace given");
  auto p = kubectlPrefixForNamespace(ns, env);
  if (!p) return Fail(p.error());
  return std::make_pair(*p, std::string());
}

Result<std::string> K8sStatusCommand(std::string_view ns, const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  auto p = k8sViewPrefix(ns, env);
  if (!p) return Fail(p.error());
  return Sprintf("%s get deploy%s -o go-template='%s'", p->first, p->second, kStatusTemplate);
}

Result<std::string> K8sStatsCommand(std::string_view ns, const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  auto p = k8sViewPrefix(ns, env);
  if (!p) return Fail(p.error());
  return p->first + " top pod --no-headers" + p->second;
}

// Settles which namespaces a reading covers. Home is the one whose rows go unqualified: the
// context's namespace if the environment lists none, the listed one if there is exactly one, and
// empty if there are several.
Result<K8sView> PlanK8sView(const std::vector<std::string>& requested,
                            std::string_view context_namespace, const Env& env) {
  if (auto r = requireK8s(env); !r) return Fail(r.error());
  auto watched = k8sNamespaces(env.Namespace);
  if (!watched) return Fail(watched.error());
  K8sView view;
  view.Scoped = !watched->empty();
  if (watched->empty()) {
    std::string_view ctx = TrimSpace(context_namespace);
    view.Home = ctx.empty() ? "default" : std::string(ctx);
    if (auto r = validateNamespace(view.Home); !r) {
      return Fail(Sprintf("the kubeconfig context selects an %v", r.error()));
    }
  } else if (watched->size() == 1) {
    view.Home = watched->front();
  }

  std::vector<std::string> taken;
  for (const auto& raw : requested) {
    std::string_view name = TrimSpace(raw);
    if (name.empty()) continue;
    // "*" ends the loop at once: names before it are dropped and names after it aren't checked. In
    // an environment with its own list it means that list, not the whole cluster.
    if (name == "*") {
      if (view.Scoped) {
        view.Namespaces = *watched;
      } else {
        view.All = true;
      }
      return view;
    }
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    if (auto r = validateNamespace(name); !r) return Fail(r.error());
    taken.emplace_back(name);
  }
  // Checked after blanks and repeats are removed, so they don't count towards the limit.
  if (taken.size() > static_cast<size_t>(kMaxViewNamespaces)) {
    return Fail(Sprintf("a reading covers at most %d namespaces (got %d)", kMaxViewNamespaces,
                        taken.size()));
  }
  if (taken.empty()) {
    view.Namespaces = view.Scoped ? *watched : std::vector<std::string>{view.Home};
    return view;
  }
  // An environment with its own list can't be asked for a namespace outside it; one such name
  // fails the whole plan.
  if (view.Scoped) {
    for (const auto& ns : taken) {
      if (std::find(watched->begin(), watched->end(), ns) == watched->end()) {
        return Fail(Sprintf("environment %q does not watch namespace %q", env.ID, ns));
      }
    }
  }
  view.Namespaces = std::move(taken);
  return view;
}

K8sRead ReadK8sStatusStream(const K8sView& view, const Runner& run, const Env& env,
                            const K8sPartFunc& on_part) {
  // The lambda holds the view by reference, which is sound because Read joins its threads before
  // returning.
  rowsFunc rows = [&view](std::string_view out, std::string_view ns,
                          const std::set<std::string>* keep) {
    return view.StatusRows(out, ns, keep);
  };
  return Read(view, run, env, K8sStatusCommand, rows, true, on_part);
}

K8sRead ReadK8sStatus(const K8sView& view, const Runner& run, const Env& env) {
  return ReadK8sStatusStream(view, run, env, nullptr);
}

K8sRead ReadK8sStats(const K8sView& view, const Runner& run, const Env& env) {
  rowsFunc rows = [&view](std::string_view out, std::string_view ns,
                          const std::set<std::string>* keep) {
    return view.StatsRows(out, ns, keep);
  };
  // Without the fallback, a forbidden cluster-wide usage read is reported as a single failed
  // entry; the texts in the fallback path speak of deployments and suit the status read.
  return Read(view, run, env, K8sStatsCommand, rows, false, nullptr);
}

}  // namespace vl::actions
