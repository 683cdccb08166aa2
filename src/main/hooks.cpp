#include "main/hooks.h"

namespace vl::main::hooks {

Result<void> RunMCPBridge() { return Ok(); }
int RunStop() { return 0; }
int RunDiagnose() { return 0; }
int ManageUsers(const UserCommand&) { return 0; }
std::optional<std::pair<std::string, Error>> LoadAccountStores() { return std::nullopt; }
size_t UserCount() { return 0; }
Result<size_t> InstallTrustedProxies(const std::vector<std::string>&) { return size_t{0}; }
void SetLoopbackListener(bool) {}
void SetAssistantSelfURL(const std::string&) {}
Result<std::string> OpenAuditLog() { return std::string(); }
Result<size_t> RestoreSessions() { return size_t{0}; }
void InstallSecurity(const Run&, const std::vector<std::string>&) {}
void ExtractHelperScripts() {}
void SeedConfigDocuments() {}
void ConfigureModules(const Run&) {}
void RegisterModuleRoutes(const Run&) {}
void MountDatabaseClient(const Run&) {}
void StartBackgroundWork(const Run&) {}
http::Middleware RequestMetrics() { return nullptr; }
void OpenBrowser(const std::string&) {}
void CloseTunnelsAndForwards() {}

}  // namespace vl::main::hooks
