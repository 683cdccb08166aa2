/*
 * Finds the log file of a running Java or Node process from its command line and follows it over a
 * WebSocket. HandleProcessLogStream runs the request checks, reads the arguments and calls
 * localProcessLogFile, which tries logging flags first, then the environment's folders, then the
 * folders from appDirs combined with the names from appNames. The places tried are collected along
 * the way, so that a search without a result can be explained to the user. Refusals have to come
 * before the upgrade, while a plain HTTP status can still be sent.
 */
#include "api/modules/memory/process_logs.h"

#include <glob.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "api/core/exec/env.h"
#include "api/core/exec/fsguard.h"
#include "api/core/exec/service_logs.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/memory/process_labels.h"
#include "api/modules/services/logs/logstream.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "re2/re2.h"
#include "wsterm/wsterm.h"

namespace vl::modules::memory {
namespace {

// Keys whose value is the log file itself; InFold matches them in any letter case.
constexpr std::array<std::string_view, 6> kLogFileKeys = {
    "logging.file.name", "logging.file", "log.file", "log_file", "logfile", "log.file.name"};
// Keys whose value is a folder, in which localProcessLogFile still has to pick a file.
constexpr std::array<std::string_view, 7> kLogDirKeys = {
    "logging.file.path", "logging.path", "log_path", "log.path", "log_dir", "log.dir", "logs.dir"};
// Limits what a file flag can select: a value ending in .json is listed as tried but not opened.
// Extension lowers its result and keeps the dot.
constexpr std::array<std::string_view, 3> kLogExtensions = {".log", ".out", ".txt"};
// Output folders of builds; what stands before one of them on a class path is taken as the project
// folder.
constexpr std::array<std::string_view, 4> kCompiledOutput = {
    "target/classes", "build/classes/java/main", "build/classes/kotlin/main", "out/production"};
constexpr size_t kArgFileLimit = 64 << 10;

bool IsClasspathOption(std::string_view a) {
  return a == "-cp" || a == "-classpath" || a == "--class-path";
}

template <size_t N>
bool InFold(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view k) { return EqualFoldASCII(k, s); });
}

// A bare file name gives "." and a file at the root gives "/", so the result is never empty.
std::string DirOf(std::string_view path) {
  std::string p = ReplaceAll(path, "\\", "/");
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(p.substr(0, slash));
}

// Cuts at the last dot, so "app-2.1.0.jar" gives "app-2.1.0" with the version's own dots kept.
std::string Stem(std::string_view path) {
  std::string b = baseName(path);
  size_t dot = b.rfind('.');
  return dot == std::string::npos ? b : b.substr(0, dot);
}

std::string Extension(std::string_view path) {
  std::string b = baseName(path);
  size_t dot = b.rfind('.');
  return dot == std::string::npos ? "" : ToLower(b.substr(dot));
}

std::string Join2(std::string_view dir, std::string_view name) {
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// Keeps the first spelling and the order of arrival, since names are tried in that order. Blank
// names are dropped: an empty one would make the search look for ".log".
void AddName(std::vector<std::string>& names, std::string name) {
  name = std::string(TrimSpace(name));
  if (name.empty()) return;
  for (const auto& n : names) {
    if (EqualFoldASCII(n, name)) return;
  }
  names.push_back(std::move(name));
}

}  // namespace

bool isNodeExe(std::string_view arg) {
  return trimSuffixFold(ToLower(baseName(arg)), ".exe") == "node";
}

bool isJavaOrNode(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::string stem = trimSuffixFold(ToLower(baseName(args[0])), ".exe");
  return stem == "java" || stem == "javaw" || stem == "node";
}

// Splits at the first "=", so the value may hold more of them. On false, key and value are left
// untouched.
bool flagKeyValue(std::string_view arg, std::string* key, std::string* value) {
  if (!arg.starts_with("-D") && !arg.starts_with("--")) return false;
  std::string_view rest = arg.substr(2);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return false;
  *key = std::string(rest.substr(0, eq));
  *value = std::string(rest.substr(eq + 1));
  return true;
}

std::vector<std::string> classpathProjects(std::string_view classpath) {
  std::string text(classpath);
  if (classpath.starts_with("@")) {
    std::string name(Trim(classpath.substr(1), "\""));
    auto read = ReadFileLimit(name, kArgFileLimit);
    // An argument file that can't be read counts as an empty class path, and the search goes on
    // with its other folders.
    if (!read) return {};
    // Argument files may quote paths and double their backslashes; both are undone before the text
    // is split. The cut keeps the text within the limit whatever length the read returns.
    text = ReplaceAll(
        ReplaceAll(read->substr(0, std::min(read->size(), kArgFileLimit)), "\\\\", "\\"), "\"", "");
  }
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string p = cleanPath(ReplaceAll(TrimSpace(piece), "\\", "/"));
    piece.clear();
    if (p == ".") return;
    // Matching uses the lowered copy, but the cut is made in p, so the folder keeps its case:
    // "C:/p/orders/target/classes" gives "C:/p/orders". Jars and other entries add nothing.
    std::string lower = ToLower(p);
    for (std::string_view tail : kCompiledOutput) {
      std::string suffix = "/" + std::string(tail);
      if (lower.ends_with(suffix)) {
        out.push_back(p.substr(0, p.size() - suffix.size()));
        return;
      }
    }
  };
  // Both separators of class paths: ";" (Windows) and ":" (POSIX, but not a drive's colon);
  // line breaks in argument files.
  for (char c : text) {
    // A colon after a single letter belongs to a drive: "C:\a;D:\b" splits at the semicolon alone,
    // while "/p/a:/p/b" splits at its colon.
    const bool drive =
        c == ':' && piece.size() == 1 && std::isalpha(static_cast<unsigned char>(piece[0]));
    if (c == ';' || (c == ':' && !drive) || c == '\n' || c == '\r') {
      if (!TrimSpace(piece).empty()) flush();
      piece.clear();
    } else {
      piece += c;
    }
  }
  // The last entry has no separator after it and needs its own flush.
  if (!TrimSpace(piece).empty()) flush();
  return out;
}

// The order carries meaning: localProcessLogFile resolves relative flag values against the first
// folder and searches the folders in turn. Duplicates are kept.
std::vector<std::string> appDirs(const std::vector<std::string>& args) {
  std::vector<std::string> dirs;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (EqualFoldASCII(args[i], "-jar")) dirs.push_back(DirOf(args[i + 1]));
  }
  if (args.size() >= 2 && isNodeExe(args[0])) {
    for (size_t i = 1; i < args.size(); ++i) {
      // The first argument without a dash is taken as the script: "node --inspect server\index.js"
      // gives "server".
      if (!args[i].starts_with("-")) {
        dirs.push_back(DirOf(args[i]));
        break;
      }
    }
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (IsClasspathOption(args[i])) {
      for (auto& d : classpathProjects(args[i + 1])) dirs.push_back(std::move(d));
    }
  }
  return dirs;
}

// Names come in the order of preference for "<name>.log". For a jar, the name without its version
// precedes the full one; for Node, the script's folder precedes the script.
std::vector<std::string> appNames(const std::vector<std::string>& args) {
  // Removes a version at the end together with its qualifiers: "orders-service-1.4.2-SNAPSHOT"
  // becomes "orders-service". A hyphen must be followed by a digit to start the match.
  static const re2::RE2 kVersion(R"((?i)-\d+(\.\d+)*([.-][A-Za-z0-9]+)*$)");
  static const re2::RE2 kWordBreak("([a-z0-9])([A-Z])");
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (!EqualFoldASCII(args[i], "-jar")) continue;
    std::string stem = Stem(args[i + 1]);
    std::string bare = stem;
    re2::RE2::Replace(&bare, kVersion, "");
    // Without a version both names are equal, and AddName drops the second.
    AddName(names, bare);
    AddName(names, stem);
  }
  if (args.size() >= 2 && isNodeExe(args[0])) {
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].starts_with("-")) continue;
      AddName(names, baseName(DirOf(args[i])));
      AddName(names, Stem(args[i]));
      // Returning here keeps a Node command line out of the main-class search below.
      return names;
    }
    return names;
  }
  // Goes from the last argument down to index 1, leaving out the executable. A candidate needs a
  // dot and must not be an option, a path, a key=value pair or the value of a class path option.
  for (size_t i = args.size(); i-- > 1;) {
    const std::string& a = args[i];
    if (a.starts_with("-") || a.find_first_of("/\\:=") != std::string::npos ||
        a.find('.') == std::string::npos || IsClasspathOption(args[i - 1])) {
      continue;
    }
    std::string cls = a.substr(a.rfind('.') + 1);
    // "Application" has 11 letters. A class named just that becomes empty and is passed over on
    // the next line.
    if (cls.size() > 10 && cls.ends_with("Application")) cls.resize(cls.size() - 11);
    // "app.jar" after -jar also has a dot and would otherwise yield the name "jar".
    if (cls.empty() || EqualFoldASCII(cls, "jar")) continue;
    // Puts a hyphen where a small letter or digit meets a capital: "OrderService" becomes
    // "Order-Service", then "order-service".
    re2::RE2::GlobalReplace(&cls, kWordBreak, "\\1-\\2");
    AddName(names, ToLower(TrimSpace(cls)));
    break;
  }
  return names;
}

std::string newestLog(const std::string& dir) {
  glob_t g{};
  std::vector<std::string> paths;
  // A folder that is missing or has no match makes glob return non-zero, which leaves paths empty
  // and gives an empty result.
  if (glob((dir + "/*.log").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  }
  // Runs on failure too, which is why g starts zeroed.
  globfree(&g);
  if (paths.empty()) return "";
  api::core::SortLogFilesByNewest(paths);
  return paths.front();
}

// Returns at the first file found, so the list of places ends where the search stopped. With no
// file, the first member is empty and the list is complete.
std::pair<std::string, std::vector<std::string>> localProcessLogFile(
    const std::vector<std::string>& args, std::string_view root_path, std::string_view logs_path) {
  std::vector<std::string> tried;
  const std::vector<std::string> dirs = appDirs(args);
  auto resolve = [&](std::string_view value) -> std::string {
    std::string v(Trim(value, "\"'"));
    if (v.empty()) return "";
    v = ReplaceAll(v, "\\", "/");
    // A relative value is joined to the application's first folder: "logs/app.log" with "-jar
    // /srv/svc/app.jar" becomes "/srv/svc/logs/app.log". With no folder known it stays relative.
    if (!v.starts_with("/") && !dirs.empty()) v = dirs.front() + "/" + v;
    return cleanPath(v);
  };
  for (const std::string& a : args) {
    std::string key, value;
    if (!flagKeyValue(a, &key, &value)) continue;
    std::string path = resolve(value);
    if (path.empty()) continue;
    if (InFold(kLogFileKeys, key)) {
      tried.push_back(path);
      // A flag that names no usable file does not end the search; later flags and the folders
      // still get their turn.
      if (InFold(kLogExtensions, Extension(path)) && api::core::IsFile(path)) {
        return {path, tried};
      }
    } else if (InFold(kLogDirKeys, key)) {
      // spring.log, the name Spring Boot gives its log when just a folder is configured, wins over
      // a newer *.log beside it.
      std::string spring = Join2(path, "spring.log");
      tried.push_back(spring);
      tried.push_back(Join2(path, "*.log"));
      if (api::core::IsFile(spring)) return {spring, tried};
      if (std::string newest = newestLog(path); !newest.empty()) return {newest, tried};
    }
  }
  const std::vector<std::string> names = appNames(args);
  // Skipped when the environment sets neither folder.
  if (!TrimSpace(root_path).empty() || !TrimSpace(logs_path).empty()) {
    for (const std::string& name : names) {
      auto [file, places] = api::core::ResolveServiceLogFile(root_path, logs_path, name);
      tried.insert(tried.end(), places.begin(), places.end());
      if (!file.empty()) return {file, tried};
    }
  }
  for (const std::string& dir : dirs) {
    // "logs" comes before the folder itself, and within each the application's names come before
    // the newest *.log, which may belong to another program.
    for (const std::string& folder : {Join2(dir, "logs"), dir}) {
      for (const std::string& name : names) {
        std::string candidate = Join2(folder, name + ".log");
        tried.push_back(candidate);
        if (api::core::IsFile(candidate)) return {candidate, tried};
      }
      tried.push_back(Join2(folder, "*.log"));
      if (std::string newest = newestLog(folder); !newest.empty()) return {newest, tried};
    }
  }
  return {"", tried};
}

namespace {

const api::core::DesktopGate kLocalLogsGate{
    "VL_LOCALLOGS", "following logs on this machine",
    "these logs are files on the velmora's own machine, and this panel is serving a workspace over "
    "the network — that machine is shared infrastructure, not yours to read. Set VL_LOCALLOGS=1 "
    "if this is a desktop instance reached through a proxy."};

// Keeps the shared open-stream count for one follow.
struct Counted {
  // Tied to the scope, so that a failed upgrade or an early return lowers the count again.
  Counted() { services::LogStreamOpened(); }
  ~Counted() { services::LogStreamClosed(); }
};

}  // namespace

void HandleProcessLogStream(http::ResponseWriter& w, http::Request& r, const std::string& env_id,
                            const std::string& pid, const actions::Env& env) {
  if (!api::core::IsLocalEnv(env)) {
    return api::core::WriteJSONError(
        w, 400, "a process is followed only on the environment that is this machine");
  }
  // Checked before the id is even parsed, so a switched-off panel reveals nothing about the
  // machine's processes.
  if (std::string why = kLocalLogsGate.Unavailable(r); !why.empty()) {
    return api::core::RefuseRequest(w, r, why);
  }
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), id);
  // The whole text must be a positive number that fits 32 bits: "12x" stops early, "4294967296"
  // overflows, and "0" is no process to follow.
  if (pid.empty() || ec != std::errc() || end != pid.data() + pid.size() || id == 0 ||
      !IsDigits(pid)) {
    return api::core::WriteJSONError(w, 400, "invalid pid");
  }
  auto args = processCommandLine(static_cast<int>(id));
  if (!args) {
    return api::core::WriteJSONError(
        w, 404, "no readable process " + pid + " on this machine: " + args.error().message());
  }
  // Tests the arguments read just now, not a name sent by the client.
  if (!isJavaOrNode(*args)) {
    return api::core::WriteJSONError(w, 400, "process " + pid + " is not a Java or Node process");
  }
  auto [file, tried] = localProcessLogFile(*args, env.RootPath, env.LogsPath);
  // The path comes from the process's own command line: it passes the host file guard (roots,
  // deny list, links resolved) like any other file of this machine the panel shows.
  if (!file.empty() && !api::core::FsGuardCheck(w, r, file)) return;
  // Written after the guard has passed, so a refused path leaves no entry for a follow.
  api::core::AuditRequest(r, "service.logs.follow", env_id + "/pid:" + pid, "", "ok");
  // Created before the upgrade and alive until the handler returns, so it covers the whole stream.
  Counted counted;
  auto upgraded = wsterm::Upgrade(w, r);
  if (!upgraded) return;
  wsterm::Conn& conn = **upgraded;
  // The connection is already a WebSocket here, so the explanation is sent as a message and not as
  // an HTTP error.
  if (file.empty()) {
    std::string text = "No log file found for process " + pid +
                       ". It may only write to its console, which a\r\nprocess started elsewhere "
                       "does not share. Looked in:\r\n";
    for (const auto& place : tried) text += "  - " + place + "\r\n";
    text +=
        "Start it with -Dlogging.file.name=<file> (Spring Boot) or set the environment's logs "
        "path in Settings.\r\n";
    (void)conn.WriteBinary(text);
    (void)conn.Close();
    return;
  }
  api::core::LogConnOf<wsterm::Conn> logconn(conn);
  api::core::StreamLocalFileFollow(logconn, file, api::core::LogStreamLines(r));
}

}  // namespace vl::modules::memory
