#include "main/hooks.h"

#include "main/diagnose.h"
#include "main/main_stop.h"
#include "main/scripts.h"
#include "main/settings.h"
#include "platform/browser.h"

namespace vl::main::hooks {

Result<void> RunMCPBridge() { return Ok(); }
int RunStop() { return runStop(); }
namespace {
// The -addr value, or what it defaults to when start-up has not passed it on.
std::string listen_addr;
}  // namespace
void RememberListenAddress(const std::string& addr) { listen_addr = addr; }
int RunDiagnose() {
  std::string addr = listen_addr;
  if (addr.empty()) addr = Getenv("VL_ADDR").empty() ? "localhost:8099" : Getenv("VL_ADDR");
  return runDiagnose(addr);
}
int ManageUsers(const UserCommand&) { return 0; }
std::optional<std::pair<std::string, Error>> LoadAccountStores() { return std::nullopt; }
size_t UserCount() { return 0; }
Result<size_t> InstallTrustedProxies(const std::vector<std::string>&) { return size_t{0}; }
void SetLoopbackListener(bool) {}
void SetAssistantSelfURL(const std::string&) {}
Result<std::string> OpenAuditLog() { return std::string(); }
Result<size_t> RestoreSessions() { return size_t{0}; }
void InstallSecurity(const Run&, const std::vector<std::string>&) {}
void ExtractHelperScripts() { extractScriptsIfNeeded(); }
void SeedConfigDocuments() {}
void ConfigureModules(const Run&) {}
void RegisterModuleRoutes(const Run&) {}
void MountDatabaseClient(const Run&) {}
void StartBackgroundWork(const Run&) {}
http::Middleware RequestMetrics() { return nullptr; }
void OpenBrowser(const std::string& url) { platform::OpenBrowser(url); }
void CloseTunnelsAndForwards() {}

}  // namespace vl::main::hooks
