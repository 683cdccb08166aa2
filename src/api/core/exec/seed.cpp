/*
 * Builds the default configuration documents and writes those that a data folder lacks. At
 * start-up EnsureConfigFiles creates the folders, collects the missing documents, writes them in
 * one batch and then tightens the mode of the settings file. The single-document functions follow
 * the same rule, that only a document reported as not found is written. WorkspaceDefaults shares
 * the builders but writes nothing: it returns the encoded texts to its caller. Failures end up in
 * the log and do not interrupt the remaining steps.
 */
#include "api/core/exec/seed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "api/core/exec/env.h"
#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "cfgstore/store.h"

namespace vl::api::core {
namespace {

std::string Encode(const json::Value& v) { return json::WriteIndent(v) + "\n"; }

// Gives an empty string when the directory cannot be determined or its path does not fit the
// buffer, so the local environment is still written, with an empty rootPath.
std::string WorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Keys are inserted in alphabetical order: every object built here is written that way.
json::Object Action(std::string_view id, std::string_view name, std::string_view command,
                    int timeout_sec) {
  json::Object o;
  o["command"] = command;
  o["commandLinux"] = command;
  o["id"] = id;
  o["minRole"] = "viewer";
  o["name"] = name;
  o["target"] = "env";
  o["timeoutSec"] = timeout_sec;
  return o;
}

// These go to new workspaces only; the first start of the desktop store writes an empty list or
// the example instead. Each command just reports on the machine, in line with the viewer role that
// Action sets.
json::Array defaultWorkspaceActions() {
  json::Array a;
  a.push_back(Action("disk-usage", "Disk Usage", "df -h", 30));
  a.push_back(Action("memory-usage", "Memory Usage", "free -h", 30));
  a.push_back(Action("top-processes-by-memory", "Top Processes by Memory",
                     "ps aux --sort=-%mem | head -15", 60));
  a.push_back(Action("listening-ports", "Listening Ports", "ss -tuln", 30));
  a.push_back(Action("uptime-and-load", "Uptime & Load", "uptime", 30));
  a.push_back(Action("recent-system-errors", "Recent System Errors",
                     "journalctl -p 3 -n 15 --no-pager 2>/dev/null || dmesg | tail -15", 90));
  a.push_back(Action(
      "docker-containers", "Docker Containers",
      R"(docker ps -a --format "table {{.Names}}\t{{.State}}\t{{.Status}}\t{{.Ports}}")", 60));
  return a;
}

// Missing, as opposed to unreadable: an existing document is never touched.
bool missing(cfgstore::Store& store, std::string_view name) {
  // Any other read error counts as existing, so a document that is present but unreadable is not
  // overwritten.
  auto existing = store.Read(Context::Background(), name);
  return !existing && existing.error().Is(cfgstore::ErrNotFound());
}

// The desktop store starts with an empty "default" list, whereas a new workspace gets an object
// without keys.
json::Object ServicesWithDefault() {
  json::Object o;
  o["default"] = json::Array();
  return o;
}

}  // namespace

json::Object DefaultConfig() {
  json::Object o;
  o["appTitle"] = "Velmora";
  o["healthCheckUrls"] = json::Array();
  o["lastEnvironment"] = "local";
  o["logLines"] = 100;
  o["metricsDashEnabled"] = true;
  o["metricsEnabled"] = true;
  o["startupEnv"] = "__last__";
  o["subtitle"] = "Unified dashboard for artifacts and background services";
  o["theme"] = "theme-dark";
  return o;
}

json::Object DefaultLocalEnv() {
  json::Object o;
  o["host"] = "localhost";
  o["id"] = "local";
  o["name"] = "Local (this machine)";
  // Taken when the function is called, so it is the directory the process is in at that moment.
  o["rootPath"] = WorkingDir();
  o["type"] = kLocalType;
  return o;
}

void seed(std::string_view name, const json::Value& value) {
  auto& store = cfgstore::DesktopStore();
  if (!missing(store, name)) return;
  std::string data = Encode(value);
  if (auto w = store.Write(Context::Background(), name, data); !w) {
    log::Printf("WARNING: could not create %s: %v", name, w.error());
    return;
  }
  log::Printf("Created %s (first run)", name);
}

void seedFromExample(std::string_view name, std::string_view example, const json::Value& def) {
  auto& store = cfgstore::DesktopStore();
  if (!missing(store, name)) return;
  // Parsing is only a check; the original text is stored, so its spacing and line ends survive. A
  // failed write falls through to the default below.
  if (auto ex = store.Read(Context::Background(), example); ex && json::Parse(*ex)) {
    if (store.Write(Context::Background(), name, *ex)) {
      log::Printf("Created %s from %s (first run)", name, example);
      return;
    }
  }
  seed(name, def);
}

void EnsureConfigFiles() {
  // A folder that cannot be created is logged and the loop goes on, so a bad logs path does not
  // prevent config from being made.
  for (const char* dir : {"config", "logs"}) {
    if (auto r = MkdirAll(dir, 0755); !r) {
      log::Printf("WARNING: could not create %s/: %v", dir, r.error());
    }
  }
  // The missing documents are written as one batch: a fresh data folder waits for one flush to
  // disk instead of four before the panel answers.
  auto& store = cfgstore::DesktopStore();
  std::vector<cfgstore::DocumentWrite> docs;
  // Runs parallel to docs: notes[i] names the example that docs[i] was copied from, or is empty
  // for a built-in default. Adding through the lambda below keeps the two in step.
  std::vector<std::string> notes;
  auto add = [&](std::string_view name, std::string data, std::string note) {
    docs.push_back({std::string(name), std::move(data)});
    notes.push_back(std::move(note));
  };
  constexpr std::string_view kActions = "custom_actions.json";
  constexpr std::string_view kActionsExample = "custom_actions.example.json";
  if (missing(store, "config.json")) add("config.json", Encode(DefaultConfig()), "");
  if (missing(store, "services.json")) add("services.json", Encode(ServicesWithDefault()), "");
  if (missing(store, "environments.json")) {
    json::Array envs;
    envs.push_back(DefaultLocalEnv());
    add("environments.json", Encode(envs), "");
  }
  bool from_example = false;
  if (missing(store, kActions)) {
    auto ex = store.Read(Context::Background(), kActionsExample);
    // Must be settled before the text is moved out of ex in the next statement. An absent or
    // invalid example leads to an empty array.
    from_example = ex && json::Parse(*ex);
    add(kActions, from_example ? std::move(*ex) : Encode(json::Array()),
        from_example ? std::string(kActionsExample) : "");
  }
  auto written = store.WriteAll(Context::Background(), docs);
  // Results are matched by position, so one failed document is reported without affecting the
  // others.
  for (size_t i = 0; i < docs.size(); i++) {
    const std::string& name = docs[i].name;
    if (written[i] && !notes[i].empty()) {
      log::Printf("Created %s from %s (first run)", name, notes[i]);
    } else if (written[i]) {
      log::Printf("Created %s (first run)", name);
    } else if (!notes[i].empty()) {
      // The example could not be copied: the empty default takes its place.
      seed(name, json::Array());
    } else {
      log::Printf("WARNING: could not create %s: %v", name, written[i].error());
    }
  }
  // config.json holds client secrets and the Apple key: readable by the panel's account only,
  // also when an older copy was left readable by others.
  struct stat st;
  // Comes after the batch so that a config.json created just now is covered too. Example: 0644 &
  // 077 is 044, so the mode becomes 0644 & 0700 = 0600; a file already at 0600 is left alone. The
  // path is relative to the working directory.
  if (::stat("config/config.json", &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod("config/config.json", st.st_mode & 0700) != 0) {
    log::Printf("WARNING: could not make config/config.json private: %v",
                Error::FromErrno("chmod", errno).message());
  }
}

std::map<std::string, std::string> WorkspaceDefaults() {
  std::map<std::string, std::string> out;
  out["config.json"] = Encode(DefaultConfig());
  out["services.json"] = Encode(json::Object());
  out["environments.json"] = Encode(json::Array());
  out["custom_actions.json"] = Encode(defaultWorkspaceActions());
  return out;
}

}  // namespace vl::api::core
