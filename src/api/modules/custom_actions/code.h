// Code actions and the language runtimes they need: the runner that builds and runs a snippet
// on the panel's machine or sends a run script over SSH (WinRM has no runner here), the pins of
// toolchains.json, and the toolchain routes that detect a target's installations and pin one
// program per language.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "api/modules/custom_actions/custom_actions.h"
#include "api/modules/custom_actions/process.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "cfgstore/store.h"
#include "coderun/lang.h"

namespace vl::modules::custom_actions {

inline constexpr std::string_view kToolchainsDoc = "toolchains.json";

// The pinned program of one target and language.
struct ToolchainPin {
  std::string Path;
  std::string Version;
  std::string CheckedAt;
  std::string By;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("path", &ToolchainPin::Path),
                           Field("version", &ToolchainPin::Version, kOmitEmpty),
                           Field("checkedAt", &ToolchainPin::CheckedAt, kOmitEmpty),
                           Field("by", &ToolchainPin::By, kOmitEmpty));
  }
};
// Target key ("panel" or an environment id) to language id to pin.
using Toolchains = std::map<std::string, std::map<std::string, ToolchainPin>>;

// The document of the store; missing or malformed reads as empty, one that cannot be read is an
// error (and nothing is saved over it).
Result<Toolchains> loadToolchainsIn(const Context& ctx, cfgstore::Store& store);
// Writes it whole (two-space indentation, final line feed); the store's error.
Result<void> writeToolchains(const Context& ctx, cfgstore::Store& store, const Toolchains& doc);

// The code branch of every run (installed as the module's code runner). `refuse_this_machine`
// is the request's mark for the environment's record (Env::RefuseThisMachine).
RunOutcome execCode(const std::shared_ptr<cfgstore::Store>& store, std::string_view target,
                    const OutWriter& out, const CustomAction& action, std::string* exe,
                    bool refuse_this_machine = false);
// A run on the panel's machine in a private folder (0700, removed on every way out).
RunOutcome runCodeLocal(std::string_view pinned, const OutWriter& out, const CustomAction& action,
                        const coderun::Lang& lang, std::string* exe);
// The POSIX run script over the environment's SSH connection.
RunOutcome runCodeSSH(const std::shared_ptr<cfgstore::Store>& store, std::string_view pinned,
                      const OutWriter& out, const CustomAction& action, const coderun::Lang& lang,
                      const actions::Env& env, std::string* exe);

// The language's program on the panel's PATH; empty when none.
std::string findLocalProgram(const coderun::Lang& lang);
Error localToolError(std::string_view pinned, const coderun::Lang& lang);
// Removes the folder and what it holds (links are removed, never followed), retrying a few
// times; a final failure is ignored.
void removeWorkDir(const std::string& dir);

// Runs the probe or check script on the target itself: (output, error). What the toolchain
// routes use unless their deps give another runner.
std::pair<std::string, std::optional<Error>> runToolchainProbe(
    const std::shared_ptr<cfgstore::Store>& store, const std::string& posix,
    const std::string& powershell, const toolchainTarget& target);

void handleToolchains(http::ResponseWriter& w, http::Request& r);
void handleToolchainsDetect(const Deps& deps, http::ResponseWriter& w, http::Request& r);
void handleToolchainsSave(const Deps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::custom_actions
