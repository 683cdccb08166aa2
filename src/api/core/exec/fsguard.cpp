#include "api/core/exec/fsguard.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "actions/heapdump.h"
#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::api::core {
namespace {

using auth::Role;

// Documents of the config folder that hold secrets or accounts. Their temporary copies (a
// write in progress) count as the document.
const std::set<std::string, std::less<>>& ConfigSecrets() {
  static const std::set<std::string, std::less<>> k = {"cred.key",
                                                       "vpn.json",
                                                       "users.json",
                                                       "config.json",
                                                       "known_hosts",
                                                       "tokens.json",
                                                       "dbclient.yaml",
                                                       "sessions.json",
                                                       "credentials.json",
                                                       "mobile_devices.json",
                                                       "assistant.json",
                                                       "briefing.json",
                                                       "git-account-tokens.json"};
  return k;
}

// The document a temporary file stands for: "users.json.tmp" and ".users.json.tmp<suffix>"
// (the two ways documents are replaced) give "users.json".
std::string DocumentOf(std::string_view name) {
  if (name.ends_with(".tmp") && name.size() > 4)
    return std::string(name.substr(0, name.size() - 4));
  if (name.starts_with(".")) {
    size_t tmp = name.find(".tmp", 1);
    if (tmp != std::string_view::npos) return std::string(name.substr(1, tmp - 1));
  }
  return std::string(name);
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

std::string TempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

std::string MakeAbsolute(std::string_view path) {
  if (IsAbs(path)) return std::string(path);
  return WorkingDir() + "/" + std::string(path);
}

// The path as the kernel would reach it: the longest prefix that exists with its symbolic
// links resolved, then the rest of the path cleaned.
std::string Resolve(std::string_view path) {
  std::string abs = MakeAbsolute(path);
  std::vector<std::string> parts = Split(abs, "/");
  for (size_t k = parts.size(); k > 0; k--) {
    std::string prefix = Join(std::vector<std::string>(parts.begin(), parts.begin() + k), "/");
    if (prefix.empty()) prefix = "/";
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf) == nullptr) continue;
    std::string rest = Join(std::vector<std::string>(parts.begin() + k, parts.end()), "/");
    return CleanPath(std::string(buf) + "/" + rest);
  }
  return CleanPath(abs);
}

bool UnderNormalised(const std::string& path, const std::string& root) {
  if (path == root) return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The deny rules for one spelling of a path (cleaned and absolute).
bool DeniedSpelling(const std::string& path, const std::string& base) {
  std::string name = ToLower(BaseName(path));
  std::string config = Resolve(base + "/config");
  std::string logs = Resolve(base + "/logs");
  std::string scripts = Resolve(base + "/scripts");
  // The same directories as the working directory names them, for spellings not resolved.
  auto under = [&](const std::string& resolved, const char* folder) {
    return UnderNormalised(path, resolved) || UnderNormalised(path, CleanPath(base + "/" + folder));
  };

  std::string doc = DocumentOf(name);
  if (ConfigSecrets().contains(doc)) return under(config, "config");
  if (doc == "audit.log" || (name.starts_with("audit.log.") && IsDigits(name.substr(10)))) {
    return under(logs, "logs") || under(config, "config");
  }
  if (name.starts_with("assistant-chat") && name.ends_with(".json")) return under(config, "config");
  // The audit log, the known hosts and the database client's settings where the environment
  // moved them (the last one as the client reads it: trimmed).
  for (const char* var : {"VL_AUDIT_LOG", "VL_KNOWN_HOSTS", "TSRN_CONFIG"}) {
    const char* env = std::getenv(var);
    std::string v = env != nullptr ? std::string(TrimSpace(env)) : std::string();
    if (!v.empty() && (path == Resolve(v) || path == CleanPath(MakeAbsolute(v)))) return true;
  }
  if (name.starts_with("cred_") && name.ends_with(".xml") && under(scripts, "scripts")) return true;
  if (name == ".env" || name.starts_with(".env.")) return true;
  // The known_hosts files of workspaces, and private keys written out for SSH.
  if (under(Resolve(base + "/config/known_hosts.d"), "config/known_hosts.d")) return true;
  if (name.starts_with("vl_key_")) return true;
  return false;
}

// The programs and scripts that may run below admin, by what they run.
Role ProgramRole(const std::vector<std::string>& words) {
  if (words.empty()) return Role::kAdmin;
  auto program = [](std::string w) {
    w = std::string(Trim(w, "\"'"));
    size_t slash = w.find_last_of("/\\");
    if (slash != std::string::npos) w = w.substr(slash + 1);
    if (w.ends_with(".exe")) w.resize(w.size() - 4);
    return w;
  };
  std::string prog = program(words[0]);
  std::string arg = words.size() > 1 ? words[1] : "";
  if (prog == "docker") {
    if (arg == "ps" || arg == "logs" || arg == "start" || arg == "stop" || arg == "restart") {
      return Role::kOperator;
    }
    if (arg == "rm" || arg == "run") return Role::kDeployer;
    return Role::kAdmin;
  }
  if (prog == "top" && arg == "-bn1") return Role::kOperator;
  if (prog == "taskkill" && arg == "/pid") return Role::kOperator;

  // A script runs either itself or through its interpreter (powershell -File x.ps1, sh x.sh).
  std::string script = prog;
  if (prog == "powershell" || prog == "pwsh" || prog == "sh" || prog == "bash") {
    script.clear();
    for (size_t i = 1; i < words.size(); i++) {
      if (words[i] == "-file" && i + 1 < words.size()) {
        script = program(words[i + 1]);
        break;
      }
      if (!words[i].starts_with("-")) {
        script = program(words[i]);
        break;
      }
      // Options of the interpreter that take no value are skipped; any other option (such as
      // -command) makes it run text, not a script.
      static const std::set<std::string> kFlags = {"-noprofile", "-noninteractive", "-nologo"};
      if (words[i] == "-executionpolicy" && i + 1 < words.size()) {
        i++;
        continue;
      }
      if (!kFlags.contains(words[i])) return Role::kAdmin;
    }
  }
  if (script.starts_with("zeb_tailwrap_") || script.starts_with("zeb_split_"))
    return Role::kOperator;
  static const std::map<std::string, Role, std::less<>> kScripts = {
      {"remote_fs_operations.ps1", Role::kDeployer}, {"winrm_credential.ps1", Role::kDeployer},
      {"connect_rdp.ps1", Role::kDeployer},          {"upload_file.ps1", Role::kDeployer},
      {"download_file.ps1", Role::kDeployer},        {"save_credential.ps1", Role::kAdmin}};
  if (auto it = kScripts.find(script); it != kScripts.end()) return it->second;
  return Role::kAdmin;
}

// Splits a command line into its commands at every ; & | and line break, and each command into
// words at white space. Quotes are not honoured: the shells that may run the line (sh, cmd)
// read them differently, so a separator inside quotes still starts a command here. That can
// only raise the role a line needs, never lower it.
std::vector<std::vector<std::string>> SplitCommands(std::string_view line) {
  std::vector<std::vector<std::string>> commands;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find_first_of(";&|\n\r", start);
    if (end == std::string_view::npos) end = line.size();
    auto words = Fields(line.substr(start, end - start));
    if (!words.empty()) commands.push_back(std::move(words));
    start = end + 1;
  }
  return commands;
}

// The stores this file knows itself: the custom actions' commands, which their list route shows
// to admins only, and the heap dumps of this machine, which hold everything a JVM held and whose
// routes are admin-only.
std::vector<FsStore> BuiltInStores() {
  const std::string wd = WorkingDir();
  FsStore actions{.rule = {.what = "files of the config folder",
                           .read = Role::kAdmin,
                           .feature = {},
                           .write = Role::kAdmin}};
  for (const char* name : {"custom_actions.json"}) actions.files.push_back(wd + "/config/" + name);
  FsStore dumps{
      .rule = {.what = "heap dumps", .read = Role::kAdmin, .feature = {}, .write = Role::kAdmin}};
  dumps.folders.push_back(wd + "/heapdumps");
  dumps.folders.push_back(actions::HeapDumpDir(Env{}));
  if (auto envs = LoadAllEnvs(cfgstore::DesktopStore())) {
    for (const auto& env : *envs) {
      if (IsLocalEnv(env) && !env.IsPowerShell())
        dumps.folders.push_back(actions::HeapDumpDir(env));
    }
  }
  return {std::move(actions), std::move(dumps)};
}

// Whether one spelling of a path (cleaned and absolute) lies in the store. A file counts with
// its temporary copies and SQLite's companion files.
bool InStore(const FsStore& store, const std::string& path) {
  for (const auto& folder : store.folders) {
    if (folder.empty()) continue;
    if (UnderNormalised(path, Resolve(folder)) ||
        UnderNormalised(path, CleanPath(MakeAbsolute(folder))))
      return true;
  }
  if (store.files.empty()) return false;
  // Names compare without case, as the config folder's documents always have.
  const std::string dir = DirName(path);
  std::string name = DocumentOf(ToLower(BaseName(path)));
  for (const char* companion : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(companion)) {
      name.resize(name.size() - std::string_view(companion).size());
      break;
    }
  }
  for (const auto& file : store.files) {
    if (file.empty()) continue;
    for (const std::string& spelled : {Resolve(file), CleanPath(MakeAbsolute(file))}) {
      if (DirName(spelled) == dir && ToLower(BaseName(spelled)) == name) return true;
    }
  }
  return false;
}

// The rule that asks more of a caller: the higher read role, then one that needs a feature.
bool Stricter(const FsStoreRule& a, const FsStoreRule& b) {
  if (a.read != b.read) return a.read > b.read;
  if (a.feature.empty() != b.feature.empty()) return !a.feature.empty();
  return a.write > b.write;
}

}  // namespace

std::string normalizePath(std::string_view path) { return Resolve(path); }

bool UnderRoot(std::string_view path, std::string_view root) {
  return UnderNormalised(normalizePath(path), normalizePath(root));
}

std::vector<std::string> fsAllowedRoots(cfgstore::Store& store) {
  std::vector<std::string> roots = {WorkingDir(), TempDir()};
  auto ctx = Context::Background();
  if (auto doc = store.Read(ctx, "environments.json")) {
    if (auto v = json::Parse(*doc); v && v->is_array()) {
      for (const auto& entry : v->get_array()) {
        std::string root = json::GetString(entry, "rootPath");
        if (root.empty()) continue;
        // A remote host's root path names a folder there, none of this machine's; so does the
        // root path of a target reached through a bastion, wherever the bastion is.
        Env env;
        if (!json::FromValue(entry, env) || !TrimSpace(env.TargetHost).empty() ||
            !TrimSpace(env.BastionKey).empty() || !IsThisMachine(env)) {
          continue;
        }
        roots.push_back(root);
      }
    }
  }
  if (auto doc = store.Read(ctx, "config.json")) {
    if (auto v = json::Parse(*doc); v && v->is_object()) {
      if (const json::Value* list = v->get_object().if_contains("fsAllowedRoots");
          list != nullptr && list->is_array()) {
        for (const auto& item : list->get_array()) {
          if (item.is_string() && !item.get_string().empty()) roots.emplace_back(item.get_string());
        }
      }
    }
  }
  return roots;
}

bool FsPathDenied(std::string_view path) {
  std::string base = Resolve(WorkingDir());
  // Both the path as written and the file it reaches through symbolic links are checked.
  return DeniedSpelling(CleanPath(MakeAbsolute(path)), WorkingDir()) ||
         DeniedSpelling(normalizePath(path), base);
}

std::optional<FsStoreRule> FsPathStore(std::string_view path) {
  std::vector<FsStore> stores = BuiltInStores();
  if (auto sec = CurrentSecurity()) {
    for (const auto& [module, source] : sec->FsStores) {
      for (auto& store : source()) stores.push_back(std::move(store));
    }
  }
  // Both the path as written and the file it reaches through symbolic links are judged.
  const std::string spellings[] = {CleanPath(MakeAbsolute(path)), normalizePath(path)};
  std::optional<FsStoreRule> found;
  for (const auto& store : stores) {
    if (!InStore(store, spellings[0]) && !InStore(store, spellings[1])) continue;
    if (!found || Stricter(store.rule, *found)) found = store.rule;
  }
  return found;
}

bool FsPathAdminOnly(std::string_view path) {
  auto rule = FsPathStore(path);
  return rule && rule->read >= Role::kAdmin;
}

bool FsPathAllowed(cfgstore::Store& store, std::string_view path) {
  if (FsPathDenied(path)) return false;
  const char* unrestricted = std::getenv("VL_FS_UNRESTRICTED");
  if (unrestricted != nullptr && std::string_view(unrestricted) == "1") return true;
  std::string p = normalizePath(path);
  for (const auto& root : fsAllowedRoots(store)) {
    if (UnderNormalised(p, normalizePath(root))) return true;
  }
  return false;
}

bool FsGuardCheck(http::ResponseWriter& w, http::Request& r, std::string_view path) {
  if (path.empty()) {
    WriteJSONError(w, 400, "path is required");
    return false;
  }
  if (auto rule = FsPathStore(path)) {
    auto [caller, caller_role] = RequestUser(r);
    if (auth::ParseRole(caller_role).value_or(Role::kNone) < rule->read) {
      AuditDenied(r, caller, caller_role, rule->what + " require role " + auth::String(rule->read));
      WriteJSONError(w, 403, "requires " + auth::String(rule->read) + " role");
      return false;
    }
    if (!rule->feature.empty() && !EnsureFeature(w, r, rule->feature, "reading " + rule->what)) {
      return false;
    }
  }
  auto store = Cfg(r);
  if (FsPathAllowed(*store, path)) return true;
  auto [user, role] = RequestUser(r);
  audit::Entry e;
  e.User = user;
  e.Role = role;
  e.Action = "fs.denied";
  e.Target = std::string(path);
  e.Detail = "path outside allowed roots";
  e.Result = "denied";
  AuditLog(r, std::move(e));
  WriteJSONError(w, 403, "path is outside the allowed filesystem roots");
  return false;
}

Role FsWriteRole(std::string_view path) {
  std::string p = normalizePath(path);
  std::string base = WorkingDir();
  for (const char* folder : {"config", "web", "scripts"}) {
    if (UnderNormalised(p, normalizePath(base + "/" + folder))) return Role::kAdmin;
  }
  Role need = UnderNormalised(p, normalizePath(TempDir())) ? Role::kOperator : Role::kDeployer;
  if (auto rule = FsPathStore(path)) need = std::max(need, rule->write);
  return need;
}

Role ClassifyShellCommand(std::string_view command) {
  std::string line = ToLower(command);
  // Redirections write or read files, and substitutions run programs inside words.
  if (line.find_first_of("<>`") != std::string::npos || line.find("$(") != std::string::npos) {
    return Role::kAdmin;
  }
  auto commands = SplitCommands(line);
  if (commands.empty()) return Role::kAdmin;
  Role need = Role::kNone;
  for (const auto& words : commands) need = std::max(need, ProgramRole(words));
  return need;
}

}  // namespace vl::api::core
