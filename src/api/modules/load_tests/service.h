// The native engine's service: saved suites, the start procedure shared by the run route, the
// schedules and the after-deploy hooks, and the helpers the result routes read run folders with.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/modules/load_tests/load_tests.h"
#include "api/modules/load_tests/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "cfgstore/store.h"
#include "loadgen/engine.h"
#include "loadgen/suite.h"

namespace vl::modules::load_tests {

// Suite names become part of run ids: letters, digits, "_" and "." stay, the rest becomes "_";
// "_" trimmed; "suite" for nothing left (or only dots); at most 60 characters.
std::string safeRunName(std::string_view name);
bool validRunID(std::string_view id);

// The registry's handle on a native run.
class nativeProc : public loadProc {
 public:
  nativeProc(std::shared_ptr<loadgen::Run> run, std::string dir)
      : run(std::move(run)), Dir(std::move(dir)) {}
  std::unique_ptr<ConsoleWriter> Console() override;
  Result<void> Stop() override;
  Result<void> Wait() override;
  std::optional<std::string> Verdict() override;

  std::shared_ptr<loadgen::Run> run;
  std::string Dir;
};

struct loadStart {
  std::string Scope;
  std::shared_ptr<cfgstore::Store> Store;
  loadgen::Suite Suite;
  std::string Trigger;
  std::string User;
  std::string Role;
  std::string Remote;
  http::Request* Request = nullptr;
  // What the run's virtual users may reach of this machine: the caller's for a run from the
  // page, the saver's for a scheduled one; none unless said.
  Context Reach = Context::Background();
};

// Why a start failed: the limit (409), an engine failure (500) or the suite (400).
struct StartError {
  enum Kind { kBusy, kCouldNotStart, kInvalid } kind = kInvalid;
  std::string message;
};

std::expected<RunPtr, StartError> startLoadRun(const Deps& d, loadStart in);

// The baselines of a scope: suite name to run id.
std::string baselinesPath(std::string_view scope);
std::map<std::string, std::string> loadBaselines(std::string_view scope);
Result<void> saveBaselines(std::string_view scope, const std::map<std::string, std::string>& m);

// Masks the secret-looking variables and credential headers of a suites document.
std::string maskSuiteSecrets(std::string_view doc);
// Puts the stored values back where a saved suite still holds the mask.
void keepMaskedSecrets(std::vector<loadgen::Suite>& incoming,
                       const std::vector<loadgen::Suite>& stored);
inline constexpr std::string_view kMask = "****";

}  // namespace vl::modules::load_tests
