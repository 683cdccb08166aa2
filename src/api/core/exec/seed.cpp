#include "api/core/exec/seed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/core/exec/env.h"
#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "cfgstore/store.h"

namespace vl::api::core {
namespace {

std::string Encode(const json::Value& v) { return json::WriteIndent(v) + "\n"; }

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
  o["rootPath"] = WorkingDir();
  o["type"] = kLocalType;
  return o;
}

void seed(std::string_view name, const json::Value& value) {
  auto& store = cfgstore::DesktopStore();
  auto existing = store.Read(Context::Background(), name);
  if (existing || !existing.error().Is(cfgstore::ErrNotFound())) return;
  std::string data = Encode(value);
  if (auto w = store.Write(Context::Background(), name, data); !w) {
    log::Printf("WARNING: could not create %s: %v", name, w.error());
    return;
  }
  log::Printf("Created %s (first run)", name);
}

void seedFromExample(std::string_view name, std::string_view example, const json::Value& def) {
  auto& store = cfgstore::DesktopStore();
  auto existing = store.Read(Context::Background(), name);
  if (existing || !existing.error().Is(cfgstore::ErrNotFound())) return;
  if (auto ex = store.Read(Context::Background(), example); ex && json::Parse(*ex)) {
    if (store.Write(Context::Background(), name, *ex)) {
      log::Printf("Created %s from %s (first run)", name, example);
      return;
    }
  }
  seed(name, def);
}

void EnsureConfigFiles() {
  for (const char* dir : {"config", "logs"}) {
    if (auto r = MkdirAll(dir, 0755); !r) {
      log::Printf("WARNING: could not create %s/: %v", dir, r.error());
    }
  }
  seed("config.json", DefaultConfig());
  // config.json holds client secrets and the Apple key: readable by the panel's account only,
  // also when an older copy was left readable by others.
  struct stat st;
  if (::stat("config/config.json", &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod("config/config.json", st.st_mode & 0700) != 0) {
    log::Printf("WARNING: could not make config/config.json private: %v",
                Error::FromErrno("chmod", errno).message());
  }
  seed("services.json", ServicesWithDefault());
  json::Array envs;
  envs.push_back(DefaultLocalEnv());
  seed("environments.json", envs);
  seedFromExample("custom_actions.json", "custom_actions.example.json", json::Array());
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
