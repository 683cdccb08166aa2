// Every table parser of the process routes on arbitrary command output, and the command-line
// masking: nothing crashes, masking is stable once applied, and a shortened line stays within
// its length and valid where its input was.
#include <cstdint>

#include "base/strings.h"
#include "fuzz_check.h"
#include "procmem/procmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  auto [host, procs] = procmem::Split(text);
  FUZZ_CHECK(host.size() + procs.size() <= text.size(), "input", text);
  (void)procmem::ParseFree(host);
  auto rows = procmem::ParsePS(procs);
  for (const auto& p : rows) {
    FUZZ_CHECK(p.Command.size() <= procmem::kMaxCommandChars * 4 + 3, "command", p.Command);
  }
  (void)procmem::GroupByName(rows);
  auto pods = procmem::ParseTopPods(text);
  procmem::SortPodsByRSS(pods);
  (void)procmem::StatForWorkload(pods, "web");
  (void)procmem::HostFromNodes(procmem::ParseTopNodes(text));
  (void)procmem::ParseDockerStats(text);
  (void)procmem::ParseWindowsTable(text);
  (void)procmem::ToMB(text);
  (void)procmem::CommandName(text);
  const std::string once = procmem::RedactArgs(text);
  FUZZ_CHECK(procmem::RedactArgs(once) == once, "masked once", once);
  if (ValidUTF8(text)) FUZZ_CHECK(ValidUTF8(procmem::Truncate(text)), "input", text);
  return 0;
}
