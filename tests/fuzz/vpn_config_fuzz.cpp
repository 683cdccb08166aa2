// config/vpn.json, the custom VPN commands: any file content loads or fails cleanly; a loaded
// list is ordered by name without regard to case, becomes a client whose states are the three
// known ones, and deleting its first profile leaves a file that loads with fewer profiles.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "fuzz_check.h"
#include "vpnclient/vpnclient.h"

using namespace vl;
using namespace vl::vpnclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file lives under the working directory: a folder of this run's own, removed at the end
  // (run.sh gives the corpus and artifact folders as absolute paths).
  static bool moved = [] {
    static char dir[] = "/tmp/vl-fuzz-vpn-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return false;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return MkdirAll("config", 0755).has_value();
  }();
  if (!moved) return 0;
  std::string_view text = fuzz::Text(data, size);
  if (!WriteFile(std::string(kCustomFile), text)) return 0;
  auto list = LoadCustomProfiles();
  if (!list) return 0;
  for (size_t i = 1; i < list->size(); ++i) {
    FUZZ_CHECK(ToLower((*list)[i - 1].Name) <= ToLower((*list)[i].Name), "file", text);
  }
  Result<std::vector<adapter>> adapters = std::vector<adapter>{
      {"TAP-Windows Adapter V9", "Office", true, false}, {"WireGuard Tunnel", "wg0", false, false}};
  auto client = customClient(adapters);
  FUZZ_CHECK(client.has_value() == !list->empty(), "file", text);
  if (!client) return 0;
  FUZZ_CHECK(client->Profiles.size() == list->size(), "file", text);
  for (const auto& p : client->Profiles) {
    FUZZ_CHECK(p.State == "connected" || p.State == "disconnected" || p.State == "unknown", "file",
               text, "state", p.State);
  }
  const std::string first = (*list)[0].ID.empty() ? (*list)[0].Name : (*list)[0].ID;
  if (TrimSpace(first).empty()) return 0;
  if (DeleteCustomProfile(first)) {
    auto after = LoadCustomProfiles();
    FUZZ_CHECK(after.has_value() && after->size() < list->size(), "file", text);
  }
  return 0;
}
