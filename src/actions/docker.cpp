/*
 * Builds the shell line for an action on a Docker or POSIX host, and shortens the status rows that
 * such a line prints. BuildDockerCommand checks the environment type, answers the actions that
 * read no service names, and only then validates names and puts them into a docker command.
 * CompactDockerStatus reads the rows of the `service.status` format and leaves the labels field to
 * composeLabels. The "@@" in that format string is also what the row parser splits on, so the two
 * must change together.
 */
#include "actions/docker.h"

#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

// sudo covers a single command, so HostMetrics repeats this prefix for each tool it joins with
// ";".
std::string Prefix(const Env& env) { return env.Sudo ? "sudo " : ""; }

std::string HostMetrics(const Env& env, const CommandOptions& opts) {
  const std::string p = Prefix(env);
  std::string cmd = p + "date +'%Y-%m-%d %H:%M:%S %Z' ; " + p + "top -bn1 | grep 'Cpu(s)' ; " + p +
                    "free -m ; " + p + "df -h /";
  if (opts.Uptime) cmd += " ; " + p + "cat /proc/uptime";
  if (opts.Load) cmd += " ; " + p + "cat /proc/loadavg";
  if (opts.Net) {
    // The counters in /proc/net/dev only add up, so one reading gives no rate. Two are taken a
    // second apart, each after its own marker line so the output can be split; the command takes
    // at least that second longer.
    cmd += " ; echo VL_NET1 ; " + p + "cat /proc/net/dev" + " ; sleep 1 ; echo VL_NET2 ; " + p +
           "cat /proc/net/dev";
  }
  return cmd;
}

}  // namespace

Result<std::string> BuildDockerCommand(std::string_view action, const Env& env,
                                       const CommandOptions& opts) {
  // The comparison is case-sensitive: "Docker" is refused.
  if (!(env.Type.empty() || env.Type == "linux" || env.Type == "docker")) {
    return Fail(Sprintf("action %q is only supported on docker/linux environments (env %q is %q)",
                        action, env.ID, env.Type));
  }
  const std::string p = Prefix(env);
  // This action and the next two do not look at `opts.Services`, so even an invalid name there
  // causes no error.
  if (action == "service.status") {
    return p + "docker ps -a --format '{{.Names}}@@{{.State}}@@{{.Ports}}@@{{.Labels}}'";
  }
  if (action == "service.stats") {
    return p +
           "docker stats --no-stream --format "
           "'{{.Name}}@@{{.MemUsage}}@@{{.MemPerc}}@@{{.CPUPerc}}'";
  }
  if (action == "system.metrics") {
    if (env.IsPowerShell()) {
      return Fail(Sprintf(
          "host metrics for environment %q are read with POSIX tools (top, free, df) and this "
          "panel runs on Windows; the containers themselves are unaffected",
          env.ID));
    }
    return HostMetrics(env, opts);
  }
  if (action == "service.scale") {
    return Fail(
        "a container runs one copy of itself, so it has no replica count to set; scaling is for "
        "a Kubernetes deployment");
  }
  const bool reads_names = action == "service.logs" || action == "service.start" ||
                           action == "service.stop" || action == "service.restart" ||
                           action == "service.remove" || action == "service.inspect";
  // Comes before the name check, so an unknown action is reported as such whatever names came with
  // it.
  if (!reads_names) return Fail(Sprintf("unknown action %q", action));

  // The names are joined into the line without quotes, so they must go through this check first,
  // and the joined text must come from its result, not from `opts.Services`.
  auto names = validateServiceNames(opts.Services);
  if (!names) return Fail(names.error());
  const std::string joined = Join(*names, " ");
  if (action == "service.logs") {
    // docker logs replays the container's error output on stderr; the redirection puts both
    // streams into one. `opts.Lines` has no effect here.
    if (opts.WholeLog) return Sprintf("%sdocker logs %s 2>&1", p, joined);
    return Sprintf("%sdocker logs --tail %d %s", p, EffectiveLines(opts.Lines), joined);
  }
  if (action == "service.remove") return Sprintf("%sdocker rm -f %s", p, joined);
  if (action == "service.inspect") {
    // Counts the names that came back from validation, not the ones passed in.
    if (names->size() != 1) {
      return Fail(Sprintf("inspect reads one service at a time (got %d)", names->size()));
    }
    return Sprintf("%sdocker inspect %s", p, joined);
  }
  // start, stop, restart: the docker verb is the action without "service.".
  return Sprintf("%sdocker %s %s", p, action.substr(std::string_view("service.").size()), joined);
}

bool looksLikeLabelKey(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::pair<std::string, std::string> composeLabels(std::string_view labels) {
  std::string project, folder;
  bool collecting = false;
  std::string key, value;
  // Stores the label gathered so far if it is one of the two wanted. It runs when the next label
  // starts, so a repeated key overwrites the earlier value.
  auto finish = [&] {
    if (!collecting) return;
    if (key == "com.docker.compose.project") {
      project = std::string(TrimSpace(value));
    } else if (key == "com.docker.compose.project.working_dir") {
      folder = std::string(TrimSpace(value));
    }
  };
  for (const auto& piece : Split(labels, ",")) {
    size_t eq = piece.find('=');
    // A piece whose text before the first "=" is not a possible key continues the previous value.
    // "dir=/srv/a,b" splits into "dir=/srv/a" and "b", and the "b" is put back with its comma.
    if (eq != std::string::npos && looksLikeLabelKey(std::string_view(piece).substr(0, eq))) {
      finish();
      collecting = true;
      key = std::string(TrimSpace(std::string_view(piece).substr(0, eq)));
      value = piece.substr(eq + 1);
    } else if (collecting) {
      // A value may itself hold commas: the piece belongs to the label before it.
      value += ",";
      value += piece;
    }
  }
  // The last label has no successor to trigger this.
  finish();
  // A "@@" inside a value would add a field to the row, so it is removed.
  return {ReplaceAll(project, "@@", ""), ReplaceAll(folder, "@@", "")};
}

std::string CompactDockerStatus(std::string_view output) {
  std::vector<std::string> lines = Split(output, "\n");
  for (auto& line : lines) {
    // Taken off so it does not end up in the labels, and put back at the end so the row keeps its
    // line ending.
    bool cr = !line.empty() && line.back() == '\r';
    std::string_view body(line);
    if (cr) body.remove_suffix(1);
    // At most four fields: the labels field keeps the rest of the line.
    std::vector<std::string_view> fields;
    std::string_view rest = body;
    while (fields.size() < 3) {
      size_t at = rest.find("@@");
      if (at == std::string_view::npos) break;
      fields.push_back(rest.substr(0, at));
      rest = rest.substr(at + 2);
    }
    // "b@@x" yields a single field before the separators run out, and the line stays untouched.
    if (fields.size() < 3) continue;
    fields.push_back(rest);
    auto [project, folder] = composeLabels(fields[3]);
    std::string out = std::string(fields[0]) + "@@" + std::string(fields[1]) + "@@" +
                      std::string(fields[2]) + "@@" + project + "@@" + folder;
    if (cr) out.push_back('\r');
    // The fields are views into `line`, so the new row has to be complete before it replaces the
    // old one.
    line = std::move(out);
  }
  return Join(lines, "\n");
}

}  // namespace vl::actions
