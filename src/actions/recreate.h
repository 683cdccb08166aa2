// A container's environment variables are changed by replacing the container: it is removed and
// started again with the same settings and the new values. This file reads `docker inspect` (and
// `docker image inspect` of its image) into a `RunSpec`, the `docker run` settings that rebuild
// the container, lists what such a rebuild cannot carry over, writes the remove and run commands,
// and masks secret-looking values in a written run line. Everything here is pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/actions.h"

namespace vl::actions {

// The `docker run` settings of one container (never written as JSON).
struct RunSpec {
  std::string Name;
  std::string Image;
  std::vector<std::string> Env;  // "NAME=value", as the container has them
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string User;
  std::string WorkingDir;
  std::string Hostname;
  std::string StopSignal;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> PortBindings;  // such as 8080:80/tcp, sorted
  std::vector<std::string> ExposedPorts;  // exposed but not published, sorted
  std::vector<std::string> Binds;         // -v entries, anonymous volumes included, sorted
  std::string RestartPolicy;              // such as always or on-failure:5
  std::string NetworkMode;
  std::vector<std::string> NetworkAlias;
  int64_t Memory = 0;
  int64_t NanoCPUs = 0;
  bool Privileged = false;
  bool ReadOnlyRoot = false;
  bool AutoRemove = false;
  std::vector<std::string> CapAdd;
  std::vector<std::string> CapDrop;
  std::vector<std::string> Devices;
  std::vector<std::string> Ulimits;
  std::vector<std::string> Sysctls;
  std::vector<std::string> Tmpfs;
  std::vector<std::string> ExtraHosts;
  std::vector<std::string> DNS;
  std::vector<std::string> DNSSearch;
  std::vector<std::string> DNSOptions;
  std::vector<std::string> SecurityOpt;
  std::vector<std::string> GroupAdd;
  std::string LogDriver;
  std::vector<std::string> LogOpts;
  std::string PidMode;
  std::string IpcMode;
  std::string UsernsMode;
  std::string Runtime;
  int64_t ShmSize = 0;
  bool Init = false;

  bool operator==(const RunSpec&) const = default;
};

struct ParsedRunSpec {
  RunSpec Spec;
  // The settings a recreate would lose; empty means it is safe.
  std::vector<std::string> Warnings;
};

// Builds the spec from `docker inspect` of the container and `docker image inspect` of its image.
// The image output may be empty or unreadable: then nothing is compared with the image (more
// settings are carried, never fewer).
Result<ParsedRunSpec> ParseRunSpec(std::string_view inspect_output, std::string_view image_output);

// "docker image inspect '<image>'" for the image the inspected container came from.
Result<std::string> BuildDockerImageInspect(std::string_view inspect_output, const Env& env);

struct RecreateCommands {
  std::string Remove;
  std::string Run;
};
// The commands that remove the container and start it again from the spec; every value is
// quoted for the environment's shell.
Result<RecreateCommands> DockerRecreate(const Env& env, const RunSpec& spec);

// The command with the values of secret-looking `-e 'NAME=value'` arguments masked.
std::string RedactEnvArgs(std::string_view command);

}  // namespace vl::actions
