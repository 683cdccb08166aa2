/*
 * Builds the shell text that captures, lists, fetches and deletes JVM heap dumps, and that
 * installs the jattach helper on a host; nothing is run here. A name made by NewHeapDumpName
 * carries label, optional pid and UTC stamp, which HeapDumpBelongsTo and HeapDumpTakenAt read
 * back. HeapDumpDir and JattachHostPath fix the locations that the builders share. A POSIX capture
 * is a list of steps joined with "; " that hand data on in shell variables: $d and $f for the
 * target, $rss for the size check, $o for tool output. Its outcome is told by VL_ markers,
 * kDumpExistsMarker and exit codes.
 */
#include "actions/heapdump.h"

#include <fmt/format.h>

#include <chrono>

#include "actions/kubectl.h"
#include "actions/shellquote.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

constexpr std::string_view kDefaultDumpDir = "/var/tmp/velmora-heapdumps";
// Keeps generated names well inside ValidHeapDumpName's limit: 40 bytes of label, a dash, up to 10
// pid digits, a dash and a 15-byte stamp make 67, against the 121 allowed before the suffix.
constexpr size_t kMaxLabelBytes = 40;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// An empty type counts as POSIX here, and the type alone doesn't settle the shell, so callers test
// IsPowerShell as well.
bool IsPosixKind(const Env& env) {
  return env.Type.empty() || env.Type == "linux" || env.Type == "docker" || env.Type == "k8s";
}

// The trailing space lets the result stand directly before a command; without sudo it vanishes.
std::string SudoPrefix(const Env& env) { return env.Sudo ? "sudo " : ""; }

// "20060102-150405" → time, or nullopt when the text is not a real UTC time or one a Time cannot
// hold (nanoseconds in 64 bits: about 1677 to 2262), so that the dump list orders such a name by
// its file time.
std::optional<Time> ParseStamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return std::nullopt;
  // Does no checking of its own, so it may run only after the loop below has proved that the
  // characters are digits.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !IsDigit(s[i])) return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(4, 2))),
                     day(static_cast<unsigned>(num(6, 2)))};
  int h = num(9, 2), m = num(11, 2), sec = num(13, 2);
  // ok() refuses dates that don't exist, such as 20240230, which have the right shape. A leap
  // second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  // Whole seconds fit in 64 bits for every four-digit year; nanoseconds do not.
  const int64_t secs = duration_cast<seconds>(sys_days(ymd).time_since_epoch()).count() +
                       int64_t{h} * 3600 + int64_t{m} * 60 + sec;
  const Time t = FromUnix(secs);
  // FromUnix saturates outside the range, and no whole second is either end of it.
  if (t == Time::min() || t == Time::max()) return std::nullopt;
  return t;
}

std::string Stamp(Time at) {
  using namespace std::chrono;
  // floor rounds towards the past, so the split also holds before 1970: one second before the
  // epoch becomes 19691231-235959, where truncation would give a negative time of day. Fractions
  // of a second are dropped.
  auto secs = floor<seconds>(at);
  auto day_start = floor<days>(secs);
  year_month_day ymd{day_start};
  hh_mm_ss hms{secs - day_start};
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The rest after a label: "([0-9]+-)?[0-9]{8}-[0-9]{6}\.hprof".
bool IsStampRest(std::string_view rest) {
  if (!rest.ends_with(".hprof")) return false;
  rest.remove_suffix(6);
  if (rest.size() < 15) return false;
  // The stamp is cut from the end because its length is fixed and the pid's is not:
  // "4242-20240131-120000" gives the stamp "20240131-120000" and leaves "4242-". Only the shape
  // counts, so an impossible date still matches here; ParseStamp is the one that refuses it.
  std::string_view stamp = rest.substr(rest.size() - 15);
  if (!AllDigits(stamp.substr(0, 8)) || stamp[8] != '-' || !AllDigits(stamp.substr(9))) {
    return false;
  }
  std::string_view pid = rest.substr(0, rest.size() - 15);
  if (pid.empty()) return true;
  return pid.back() == '-' && AllDigits(pid.substr(0, pid.size() - 1));
}

// The opening steps of every POSIX capture: the private dump folder and the refusal of a file
// that already exists.
std::vector<std::string> FolderPrelude(const Env& env, const std::string& name,
                                       const std::string& s) {
  // Every step runs in one shell, so an exit here ends the whole capture. The name goes between
  // double quotes unescaped, so callers must have passed it through ValidHeapDumpName. mkdir -p
  // leaves the mode of an existing folder alone, hence the later chmod, which waits until link and
  // owner are checked because chmod follows links. $o starts empty, ready for later steps to
  // collect tool output in.
  return {
      "d=" + PosixQuote(HeapDumpDir(env)),
      "f=\"$d/" + name + "\"",
      "o=''",
      // The folder is private to whoever takes dumps: a link or somebody else's folder at a
      // predictable path is never written into.
      "me=$(" + s + "id -u)",
      s + "mkdir -p -m 0700 \"$d\" || exit 1",
      "if [ -L \"$d\" ] || [ \"$(" + s +
          "stat -c %u \"$d\")\" != \"$me\" ]; then echo \"the dump folder $d is a link or "
          "belongs to another user, so no dump is written there\"; exit 1; fi",
      s + "chmod 0700 \"$d\" || exit 1",
      "if " + s + "test -e \"$f\"; then echo \"" + std::string(kDumpExistsMarker) +
          " $f\"; exit 9; fi",
  };
}

// The free-space check against a resident size in KiB held in $rss.
constexpr std::string_view kSpaceCheck =
    "avail=$(df -Pk \"$d\" | awk 'NR==2{print $4}'); if [ -z \"$avail\" ] || [ \"$avail\" -le "
    "\"$rss\" ]; then echo \"VL_NOSPACE avail=${avail}K need=${rss}K\"; exit 3; fi";

// Finds the JVM inside a container: the first that `jcmd -l` lists, else the first process
// whose command line mentions java; leaves its id in $p.
constexpr std::string_view kFindJvm =
    "p=$(jcmd -l 2>/dev/null | awk '!/jdk.jcmd/ && $1 ~ /^[0-9]+$/ {print $1; exit}'); if [ -z "
    "\"$p\" ]; then for x in /proc/[0-9]*; do if tr '\\0' ' ' < $x/cmdline 2>/dev/null | grep -q "
    "java; then p=${x#/proc/}; break; fi; done; fi";

// Inside a container: the JVM's resident size in KiB, or nothing when there is no JVM.
std::string RssProbe() {
  // Prints nothing when $p is empty, and the callers then skip the space check instead of failing
  // the capture.
  return std::string(kFindJvm) + "; [ -n \"$p\" ] && awk '/^VmRSS:/{print $2}' /proc/$p/status";
}

// The file decides, not the exit code of a tool: a missing or empty $f means that no attempt
// worked, and $o is printed after the marker so that the tools' own messages reach the caller.
// Otherwise the last line gives the size in bytes.
std::string FinalSteps(const std::string& s) {
  return "if [ ! -s \"$f\" ]; then echo VL_NOJVM; printf '%s\\n' \"$o\"; exit 5; fi; echo "
         "\"VL_SIZE $(" +
         s + "stat -c %s \"$f\")\"";
}

}  // namespace

// Tries jcmd, then jmap, then jattach; the chain of || moves on both when a tool is absent and
// when it fails. A tool beside the running java binary comes first: /opt/jdk/bin/java makes $jd
// /opt/jdk/bin. The PATH is the last resort. The path is inserted unquoted, so it must hold no
// spaces or shell characters; the callers here pass "/tmp/" plus a checked name. Exit 5 means no
// JVM and exit 6 no tool.
std::string heapDumpInnerScript(std::string_view path) {
  const std::string p(path);
  return std::string(kFindJvm) +
         "; if [ -z \"$p\" ]; then echo 'no JVM found inside: jcmd -l listed none and no java "
         "process is in /proc'; exit 5; fi; e=$(readlink -f /proc/$p/exe); jd=${e%/java}; jc=''; "
         "for c in \"$jd/jcmd\" ${JAVA_HOME:+\"$JAVA_HOME/bin/jcmd\"}; do [ -x \"$c\" ] && { "
         "jc=$c; "
         "break; }; done; [ -z \"$jc\" ] && command -v jcmd >/dev/null 2>&1 && jc=jcmd; jm=''; for "
         "c "
         "in \"$jd/jmap\" ${JAVA_HOME:+\"$JAVA_HOME/bin/jmap\"}; do [ -x \"$c\" ] && { jm=$c; "
         "break; "
         "}; done; [ -z \"$jm\" ] && command -v jmap >/dev/null 2>&1 && jm=jmap; ja=''; for c in "
         "\"$jd/jattach\" /usr/bin/jattach /usr/local/bin/jattach /opt/jattach; do [ -x \"$c\" ] "
         "&& { "
         "ja=$c; break; }; done; [ -z \"$ja\" ] && command -v jattach >/dev/null 2>&1 && "
         "ja=jattach; "
         "if [ -z \"$jc$jm$ja\" ]; then echo \"no jcmd, jmap or jattach in this image. java is at "
         "$jd "
         "(holding: $(ls \"$jd\" 2>/dev/null | tr '\\n' ' ')). An image with only a Java runtime "
         "still reports a JDK version in JAVA_VERSION but carries none of these tools. Use a JDK "
         "image, drop jattach into the image (on the PATH or beside java), or start the JVM with "
         "-XX:+HeapDumpOnOutOfMemoryError and -XX:HeapDumpPath=... so that it writes its own "
         "dump.\"; exit 6; fi; { [ -n \"$jc\" ] && \"$jc\" $p GC.heap_dump " +
         p + "; } || { [ -n \"$jm\" ] && \"$jm\" -dump:format=b,file=" + p +
         " $p; } || { [ -n \"$ja\" ] && \"$ja\" $p dumpheap " + p + "; }";
}

// The fallback for an image without a working dump tool: copies the host's jattach into the
// container, runs it there and removes it again, whatever came of the run. $VL_JATTACH wins over
// the installed copy at JattachHostPath, then come two usual folders and the PATH. Results are
// appended to $o, so the messages of the earlier attempt survive. The sudo argument is a prefix
// that is empty or ends in a space.
std::string containerJattachAttempt(std::string_view sudo, std::string_view container,
                                    std::string_view path, const Env& env) {
  const std::string s(sudo), c(container), p(path);
  // Quoted below as a single argument of sh -c, so $x and $p expand in the container's shell and
  // not on the host. It looks for the JVM through /proc alone, since this image may have no jcmd.
  // Exit 7 ends only that inner shell.
  const std::string inside =
      "chmod +x /tmp/.vl-jattach; p=''; for x in /proc/[0-9]*; do if tr '\\0' ' ' < $x/cmdline "
      "2>/dev/null | grep -q java; then p=${x#/proc/}; break; fi; done; [ -z \"$p\" ] && exit 7; "
      "/tmp/.vl-jattach $p dumpheap " +
      p;
  return "ja=''; for c in \"$VL_JATTACH\" " + PosixQuote(JattachHostPath(env)) +
         " /usr/local/bin/jattach /usr/bin/jattach; do [ -n \"$c\" ] && [ -x \"$c\" ] && { "
         "ja=$c; break; }; done; [ -z \"$ja\" ] && ja=$(command -v jattach 2>/dev/null); if [ -z "
         "\"$ja\" ]; then o=\"$o; the image has no dump tool and no jattach was found on this host "
         "(VL_NOJATTACH)\"; else " +
         s + "docker cp \"$ja\" " + c + ":/tmp/.vl-jattach >/dev/null 2>&1; o=\"$o$(" + s +
         "docker exec " + c + " sh -c " + PosixQuote(inside) + " 2>&1)\"; " + s + "docker exec " +
         c + " rm -f /tmp/.vl-jattach >/dev/null 2>&1; fi";
}

// The builders below put names into shell text, partly without escaping, and rely on this
// character set. A letter or digit in front keeps a name from being taken for an option or a
// hidden file.
bool ValidHeapDumpName(std::string_view name) {
  if (!name.ends_with(".hprof")) return false;
  std::string_view base = name.substr(0, name.size() - 6);
  if (base.empty() || base.size() > 121 || !IsAlnum(base[0])) return false;
  for (char c : base) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  // Searches the whole name, not just the base, so "a..hprof" is refused although its base "a."
  // has a single dot.
  return name.find("..") == std::string_view::npos;
}

// Each run of other characters becomes one dash, and dashes and dots are then stripped from both
// ends: "my app (v2)" turns into "my-app-v2-" and then "my-app-v2". Bytes are judged one by one,
// so a multi-byte letter also ends up as a single dash.
std::string sanitizeDumpLabel(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : TrimSpace(text)) {
    if (IsAlnum(c) || c == '.' || c == '_' || c == '-') {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of("-.");
  // Nothing but dashes and dots, or no text at all, still needs a label, since a name must not
  // start with the separator.
  if (b == std::string::npos) return "process";
  size_t e = out.find_last_not_of("-.");
  out = out.substr(b, e - b + 1);
  // The cut comes after the stripping, so a long label can end in a dash. Names still match their
  // label, because HeapDumpBelongsTo repeats the same steps.
  if (out.size() > kMaxLabelBytes) out.resize(kMaxLabelBytes);
  return out;
}

// Gives "api-4242-20240131-120000.hprof", or "api-20240131-120000.hprof" when pid is zero or
// negative. Two dumps of one label and pid within a second get the same name, and the capture
// script then refuses the second while the first file exists.
std::string NewHeapDumpName(std::string_view label, int pid, Time at) {
  std::string l = sanitizeDumpLabel(label);
  if (pid > 0) return fmt::format("{}-{}-{}.hprof", l, pid, Stamp(at));
  return fmt::format("{}-{}.hprof", l, Stamp(at));
}

// Takes the raw label and sanitizes it as NewHeapDumpName does. A prefix match alone would be too
// wide: "api" would also claim "api-worker-20240131-120000.hprof", which fails here because
// "worker-" is not a pid.
bool HeapDumpBelongsTo(std::string_view name, std::string_view label) {
  std::string prefix = sanitizeDumpLabel(label) + "-";
  if (!name.starts_with(prefix)) return false;
  return IsStampRest(name.substr(prefix.size()));
}

std::optional<Time> HeapDumpTakenAt(std::string_view name) {
  // The first "([0-9]{8}-[0-9]{6})\.hprof$" match: the stamp sits right before the suffix.
  if (!name.ends_with(".hprof") || name.size() < 21) return std::nullopt;
  // 21 is the 15-byte stamp plus the 6 bytes of ".hprof". Whatever stands before the stamp is
  // ignored, so the label need not be known.
  std::string_view stamp = name.substr(name.size() - 21, 15);
  if (!AllDigits(stamp.substr(0, 8)) || stamp[8] != '-' || !AllDigits(stamp.substr(9))) {
    return std::nullopt;
  }
  return ParseStamp(stamp);
}

std::string HeapDumpDir(const Env& env) {
  std::string root(TrimSpace(env.RootPath));
  // Tested before trailing separators are stripped, so a root of "/" doesn't fall back to the
  // default folder but gives "/heapdumps".
  if (root.empty()) return std::string(kDefaultDumpDir);
  if (env.IsPowerShell()) {
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    return root + "\\heapdumps";
  }
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/heapdumps";
}

// The tool lives beside the dump folder, not in it: "/srv/app/heapdumps" leads to
// "/srv/app/tools/jattach". The install command writes to this path and containerJattachAttempt
// looks there, so both must keep using this function.
std::string JattachHostPath(const Env& env) {
  const char sep = env.IsPowerShell() ? '\\' : '/';
  std::string dir = HeapDumpDir(env);
  size_t at = dir.rfind(sep);
  // With the dump folder directly under the root, as in "/heapdumps", there is no parent name to
  // cut back to, and the tool goes to "/heapdumps/tools/jattach".
  std::string parent = (at == std::string::npos || at == 0) ? dir : dir.substr(0, at);
  return parent + sep + "tools" + sep + "jattach";
}

// On a POSIX host this goes from the least to the most general attempt: checks, then jcmd inside
// the container for docker, then the host's JDK tools as the owner of the process. Each attempt
// aims at the same $f, and the later one runs only while $f is missing or empty.
Result<std::string> BuildHeapDumpCaptureCommand(int pid, std::string_view name, const Env& env) {
  if (env.Type == "k8s") {
    return Fail(Sprintf(
        "environment %q is a kubernetes cluster: its JVMs run in pods, so a dump is taken from "
        "the workload rather than by host pid",
        env.ID));
  }
  // Refuses pid 1 along with zero and negative numbers.
  if (pid < 2) return Fail(Sprintf("invalid process id %d", pid));
  if (!ValidHeapDumpName(name)) return Fail(Sprintf("invalid heap dump name %q", name));
  const std::string n(name);
  if (env.IsPowerShell()) {
    // Doubled braces are fmt's escape for literal ones. The name can stand in single quotes
    // because a valid one contains no quote. jmap runs only if jcmd left no file.
    return fmt::format(
        "$d = {d}; $f = Join-Path $d '{n}'; New-Item -ItemType Directory -Force -Path $d | "
        "Out-Null; if (Test-Path -LiteralPath $f) {{ Write-Output \"{x} $f\"; exit 9 }}; "
        "jcmd {p} GC.heap_dump $f; if (-not (Test-Path -LiteralPath $f)) {{ jmap "
        "\"-dump:format=b,file=$f\" {p} }}; if (-not (Test-Path -LiteralPath $f)) {{ "
        "Write-Output 'VL_NOJVM'; exit 5 }}; Write-Output (\"VL_SIZE \" + (Get-Item "
        "-LiteralPath $f).Length)",
        fmt::arg("d", PowerShellQuote(HeapDumpDir(env))), fmt::arg("n", n),
        fmt::arg("x", kDumpExistsMarker), fmt::arg("p", pid));
  }
  // Narrower than IsPosixKind, which lets k8s through; clusters and PowerShell hosts have already
  // been dealt with above.
  if (env.Type != "" && env.Type != "linux" && env.Type != "docker") {
    return Fail(
        Sprintf("capturing a heap dump on environment %q is supported on linux/docker hosts, on a "
                "kubernetes workload and on this machine, but not on a remote windows host",
                env.ID));
  }
  const std::string s = SudoPrefix(env);
  std::vector<std::string> steps = FolderPrelude(env, n, s);
  // ps and df -Pk both count in KiB, so the numbers compare directly, and free space equal to the
  // resident size is already too little. A vanished process leaves $rss empty and must stop the
  // script before that comparison. The last NSpid field is the pid in the innermost namespace, the
  // one that tools inside the container know. The 64 hex digits in cgroup are the container id.
  for (std::string step : std::initializer_list<std::string>{
           fmt::format("rss=$(ps -o rss= -p {} | tr -d ' ')", pid),
           "if [ -z \"$rss\" ]; then echo VL_NOPROC; exit 4; fi",
           "avail=$(df -Pk \"$d\" | awk 'NR==2{print $4}')",
           "if [ -z \"$avail\" ] || [ \"$avail\" -le \"$rss\" ]; then echo \"VL_NOSPACE "
           "avail=${avail}K need=${rss}K\"; exit 3; fi",
           fmt::format("nspid=$(awk '/^NSpid:/{{print $NF}}' /proc/{}/status 2>/dev/null)", pid),
           fmt::format("cid=$(grep -oE '[0-9a-f]{{64}}' /proc/{}/cgroup 2>/dev/null | head -n 1)",
                       pid),
       }) {
    // The loop variable is a copy, since the elements of an initializer_list are const; the copy
    // can be moved.
    steps.push_back(std::move(step));
  }
  if (env.Type == "docker") {
    // Runs only when the process has a container id and a different pid inside. A container that
    // shares the host's PID namespace shows equal pids and is left to the host tools below. The
    // copy in the container's /tmp is removed even if docker cp failed.
    steps.push_back(fmt::format(
        "if [ -n \"$cid\" ] && [ -n \"$nspid\" ] && [ \"$nspid\" != \"{p}\" ]; then o=$({s}docker "
        "exec $cid jcmd $nspid GC.heap_dump /tmp/{n} 2>&1); {s}docker cp $cid:/tmp/{n} \"$f\" "
        ">/dev/null 2>&1; {s}docker exec $cid rm -f /tmp/{n} >/dev/null 2>&1; fi",
        fmt::arg("p", pid), fmt::arg("s", s), fmt::arg("n", n)));
  }
  // The JDK's attach mechanism wants the JVM's own user, and a dump taken as root would be
  // root's file: the tools run as the process's owner, writing into a folder of that owner
  // from which the file is moved into the dump folder.
  steps.push_back(fmt::format("u=$(stat -c %u /proc/{})", pid));
  // With -n, sudo fails instead of waiting for a password, and "#" marks the user as a numeric id.
  // When the shell already runs as the owner, no sudo is needed.
  steps.push_back(
      "as_owner() { if [ \"$u\" = \"$(id -u)\" ]; then \"$@\"; else sudo -n -u \"#$u\" \"$@\"; "
      "fi; }");
  // An assignment from $(...) takes the exit status of the command inside, so jmap runs exactly
  // when jcmd fails, and $o keeps the output of both. Tools beside the JVM's own java replace the
  // ones on the PATH when they exist. If mktemp fails, nothing is tried and the final step reports
  // it.
  steps.push_back(fmt::format(
      "if [ ! -s \"$f\" ]; then x=$({s}readlink -f /proc/{p}/exe); jd=${{x%/java}}; jc=jcmd; "
      "jm=jmap; [ -x \"$jd/jcmd\" ] && jc=\"$jd/jcmd\"; [ -x \"$jd/jmap\" ] && jm=\"$jd/jmap\"; "
      "t=$(as_owner mktemp -d) && {{ o=\"$o$(as_owner \"$jc\" {p} GC.heap_dump \"$t/{n}\" 2>&1)\" "
      "|| o=\"$o$(as_owner \"$jm\" -dump:format=b,file=\"$t/{n}\" {p} 2>&1)\"; {s}mv \"$t/{n}\" "
      "\"$f\" >/dev/null 2>&1; as_owner rm -rf \"$t\"; }}; fi",
      fmt::arg("s", s), fmt::arg("p", pid), fmt::arg("n", n)));
  // Only adds an explanation to $o and doesn't stop the script; FinalSteps prints it. For docker
  // the attempt from inside has already been made.
  if (env.Type != "docker") {
    steps.push_back(fmt::format(
        "if [ ! -s \"$f\" ] && [ -n \"$nspid\" ] && [ \"$nspid\" != \"{p}\" ]; then o=\"$o (pid "
        "{p} runs in its own PID namespace, i.e. inside a container: the JDK attaches from "
        "inside, so take this dump from the service's Memory tab)\"; fi",
        fmt::arg("p", pid)));
  }
  steps.push_back(FinalSteps(s));
  // Joined with "; ", not "&&": a failed attempt must not keep the next one from running, so only
  // an explicit exit ends the script.
  return Join(steps, "; ");
}

// The dump is written to /tmp inside the container or pod, copied out to $f and then deleted
// inside. The same inner script serves kubectl, docker from a POSIX shell and docker from
// PowerShell; only the quoting and the way of copying differ.
Result<std::string> BuildServiceHeapDumpCaptureCommand(std::string_view service,
                                                       std::string_view name, const Env& env) {
  const std::string svc(TrimSpace(service));
  if (svc.empty()) return Fail("no service named");
  if (!ValidHeapDumpName(name)) return Fail(Sprintf("invalid heap dump name %q", name));
  const std::string n(name), in_path = "/tmp/" + n;
  const std::string inner = heapDumpInnerScript(in_path);
  if (env.Type == "k8s") {
    if (env.IsPowerShell()) {
      return Fail(Sprintf(
          "capturing a heap dump from a cluster needs a POSIX host to copy the file through, and "
          "kubectl for environment %q runs on this Windows machine",
          env.ID));
    }
    auto namespaces = EnvNamespaces(env);
    if (!namespaces) return std::unexpected(namespaces.error());
    auto refs = validateWorkloadRefs({svc}, namespaces->empty() ? "" : namespaces->front());
    if (!refs) return std::unexpected(refs.error());
    auto prefix = kubectlPrefixForNamespace(refs->front().Namespace, env);
    if (!prefix) return std::unexpected(prefix.error());
    // The "--" ends kubectl's own options, so that what follows is passed on as the command to
    // run.
    const std::string exec = *prefix + " exec deploy/" + refs->front().Name + " -- ";
    // The empty prefix means no sudo: in this branch the folder, the copy and the final check all
    // belong to the user who runs kubectl.
    std::vector<std::string> steps = FolderPrelude(env, n, "");
    // tr strips spaces and carriage returns, which would otherwise break the numeric comparison
    // with $avail.
    steps.push_back("rss=$(" + exec + "sh -c " + PosixQuote(RssProbe()) +
                    " 2>/dev/null | tr -d ' \\r')");
    steps.push_back("if [ -n \"$rss\" ]; then " + std::string(kSpaceCheck) + "; fi");
    // An exit in the inner script ends only the pod's shell. Its message lands in $o, and the
    // steps below still run.
    steps.push_back("o=$(" + exec + "sh -c " + PosixQuote(inner) + " 2>&1)");
    // The bytes come over standard output, so errors are discarded to keep them out of the file. A
    // failed cat leaves $f empty, which FinalSteps reports as no dump.
    steps.push_back(exec + "cat " + in_path + " > \"$f\" 2>/dev/null");
    steps.push_back(exec + "rm -f " + in_path + " >/dev/null 2>&1");
    steps.push_back(FinalSteps(""));
    return Join(steps, "; ");
  }
  if (env.Type != "docker") {
    return Fail(Sprintf(
        "a heap dump for a service on environment %q is taken by process id from the memory "
        "table, because its services are not containers",
        env.ID));
  }
  auto names = validateServiceNames({svc});
  if (!names) return std::unexpected(names.error());
  const std::string ctr = names->front();
  if (env.IsPowerShell()) {
    // A shorter course than the POSIX one: no space check and no jattach attempt. PowerShellQuote
    // has to keep the inner script's $ variables from being expanded by PowerShell before docker
    // passes them on.
    return "$d = " + PowerShellQuote(HeapDumpDir(env)) + "; $f = Join-Path $d '" + n +
           "'; New-Item -ItemType Directory -Force -Path $d | Out-Null; if (Test-Path "
           "-LiteralPath $f) { Write-Output \"" +
           std::string(kDumpExistsMarker) + " $f\"; exit 9 }; docker exec " + ctr + " sh -c " +
           PowerShellQuote(inner) + "; docker cp " + ctr + ":" + in_path + " $f; docker exec " +
           ctr + " rm -f " + in_path +
           "; if (-not (Test-Path -LiteralPath $f)) { Write-Output 'VL_NOJVM'; exit 5 }; "
           "Write-Output (\"VL_SIZE \" + (Get-Item -LiteralPath $f).Length)";
  }
  const std::string s = SudoPrefix(env);
  std::vector<std::string> steps = FolderPrelude(env, n, s);
  steps.push_back("rss=$(" + s + "docker exec " + ctr + " sh -c " + PosixQuote(RssProbe()) +
                  " 2>/dev/null | tr -d ' \\r')");
  steps.push_back("if [ -n \"$rss\" ]; then " + std::string(kSpaceCheck) + "; fi");
  steps.push_back("o=$(" + s + "docker exec " + ctr + " sh -c " + PosixQuote(inner) + " 2>&1)");
  // Asks the container whether a non-empty dump exists rather than trusting the tools' exit codes.
  // The jattach attempt writes to the same path, so the copy below serves either case.
  steps.push_back("if ! " + s + "docker exec " + ctr + " test -s " + in_path + "; then " +
                  containerJattachAttempt(s, ctr, in_path, env) + "; fi");
  // Copy errors join $o, because a failed copy leaves $f missing and FinalSteps then prints them.
  steps.push_back("o=\"$o$(" + s + "docker cp " + ctr + ":" + in_path + " \"$f\" 2>&1)\"");
  steps.push_back(s + "docker exec " + ctr + " rm -f " + in_path + " >/dev/null 2>&1");
  steps.push_back(FinalSteps(s));
  return Join(steps, "; ");
}

Result<std::string> BuildHostArchCommand(const Env& env) {
  if (!IsPosixKind(env) || env.IsPowerShell()) {
    return Fail(Sprintf("environment %q is not a POSIX host", env.ID));
  }
  return std::string("uname -m");
}

// The caller has to feed the binary as base64 text on standard input of this command; the checksum
// is that of the decoded bytes.
Result<std::string> BuildJattachInstallCommand(std::string_view sha256_hex, const Env& env) {
  if (!IsPosixKind(env) || env.IsPowerShell()) {
    return Fail(
        Sprintf("environment %q is not a POSIX host, so it has no jattach to install", env.ID));
  }
  // Upper-case digits are refused because sha256sum prints lower case and the script compares the
  // two as text. An empty checksum fails on its length.
  bool hex = sha256_hex.size() == 64;
  for (char c : sha256_hex) hex = hex && (IsDigit(c) || (c >= 'a' && c <= 'f'));
  if (!hex) return Fail("no jattach binary to install");
  const std::string s = SudoPrefix(env);
  const std::string t = PosixQuote(JattachHostPath(env));
  const std::string part = PosixQuote(JattachHostPath(env) + ".part");
  // The order protects the final path: the data goes to a ".part" file, is checked and made
  // executable, and only then is moved into place. The file is written by a shell started under
  // sudo, since a plain redirection would be opened without it. The pipeline reports the status of
  // that writing shell, so a failed decode shows up as a checksum mismatch.
  return Join(
      {
          s + "mkdir -p \"$(dirname " + t + ")\" || exit 1",
          "command -v base64 >/dev/null 2>&1 || { echo VL_NOBASE64; exit 8; }",
          "base64 -d | " + s + "sh -c 'cat > \"$1\"' sh " + part +
              " || { echo VL_NOBASE64; exit 8; }",
          "h=$(" + s + "sha256sum " + part + " | awk '{print $1}')",
          "if [ \"$h\" != \"" + std::string(sha256_hex) + "\" ]; then " + s + "rm -f " + part +
              "; echo \"" + std::string(kBadChecksumMarker) + " $h\"; exit 8; fi",
          s + "chmod 0755 " + part + " || exit 1",
          s + "mv " + part + " " + t + " || exit 1",
          "echo \"VL_SIZE $(" + s + "stat -c %s " + t + ")\"",
      },
      "; ");
}

// Both shells print one "name|size|seconds since 1970" line per dump, so a single reader can parse
// them; a change must be made to both.
Result<std::string> BuildHeapDumpListCommand(const Env& env) {
  if (env.IsPowerShell()) {
    return "$d = " + PowerShellQuote(HeapDumpDir(env)) +
           "; if (Test-Path -LiteralPath $d) { Get-ChildItem -LiteralPath $d -Filter *.hprof "
           "-File | ForEach-Object { '{0}|{1}|{2}' -f $_.Name, $_.Length, "
           "[DateTimeOffset]::new($_.LastWriteTimeUtc).ToUnixTimeSeconds() } }";
  }
  if (!IsPosixKind(env)) return Fail(Sprintf("environment %q keeps no heap dumps", env.ID));
  // The folder is quoted but "*.hprof" is not, or the shell would not expand it. Without a match
  // the pattern stays as literal text, which the -e test skips. A failing stat yields 0, so the
  // line keeps its three fields.
  return "for f in " + PosixQuote(HeapDumpDir(env)) +
         "/*.hprof; do [ -e \"$f\" ] || continue; s=$(stat -c %s \"$f\" 2>/dev/null || echo 0); "
         "m=$(stat -c %Y \"$f\" 2>/dev/null || echo 0); echo \"$(basename \"$f\")|$s|$m\"; done";
}

Result<std::string> BuildHeapDumpFetchCommand(std::string_view name, const Env& env) {
  if (!ValidHeapDumpName(name)) return Fail(Sprintf("invalid heap dump name %q", name));
  // Listing and deleting have a PowerShell form, but fetching does not.
  if (env.IsPowerShell() || !IsPosixKind(env)) {
    return Fail(Sprintf("heap dumps for environment %q are not read with a shell command", env.ID));
  }
  const std::string path = PosixQuote(HeapDumpDir(env) + "/" + std::string(name));
  const std::string s = SudoPrefix(env);
  // gzip -1 favours speed over size. The output is either compressed or raw, and the script prints
  // no marker to say which, so the reader has to tell from the bytes.
  return "if command -v gzip >/dev/null 2>&1; then " + s + "gzip -1 -c " + path + "; else " + s +
         "cat " + path + "; fi";
}

Result<std::string> BuildHeapDumpDeleteCommand(std::string_view name, const Env& env) {
  if (!ValidHeapDumpName(name)) return Fail(Sprintf("invalid heap dump name %q", name));
  if (env.IsPowerShell()) {
    return "Remove-Item -Force -LiteralPath " +
           PowerShellQuote(HeapDumpDir(env) + "\\" + std::string(name));
  }
  if (!IsPosixKind(env)) return Fail(Sprintf("environment %q keeps no heap dumps", env.ID));
  // rm -f also succeeds when the file is already gone, so a repeated delete is no error on a POSIX
  // host.
  return SudoPrefix(env) + "rm -f " + PosixQuote(HeapDumpDir(env) + "/" + std::string(name));
}

}  // namespace vl::actions
