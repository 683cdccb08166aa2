// Following the log of a Java or Node process of the panel's own machine: the file it writes is
// worked out from its command line (logging flags, the application's folders and names, the
// environment's log folders), checked by the host file guard, and streamed over the log
// WebSocket; when none is found the places looked are listed instead.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::memory {

// The first argument names java, javaw or node (any case, any folder, ".exe" optional).
bool isJavaOrNode(const std::vector<std::string>& args);
bool isNodeExe(std::string_view arg);
// "-Dkey=value" or "--key=value" → key and value; false without "=".
bool flagKeyValue(std::string_view arg, std::string* key, std::string* value);
// The folders of the application, in the order they are searched.
std::vector<std::string> appDirs(const std::vector<std::string>& args);
// The project folders behind compiled classes on a classpath ("@file" reads an argument file).
std::vector<std::string> classpathProjects(std::string_view classpath);
// The application's names (jar with and without its version, Node folder and script, main class).
std::vector<std::string> appNames(const std::vector<std::string>& args);
// The most recently changed *.log of a folder, or empty.
std::string newestLog(const std::string& dir);
// The log file of a command line (empty when none) and the places looked, in order.
std::pair<std::string, std::vector<std::string>> localProcessLogFile(
    const std::vector<std::string>& args, std::string_view root_path, std::string_view logs_path);

// The follower that the log stream route hands a request with a "pid" to.
void HandleProcessLogStream(http::ResponseWriter& w, http::Request& r, const std::string& env_id,
                            const std::string& pid, const actions::Env& env);

}  // namespace vl::modules::memory
