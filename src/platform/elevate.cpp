#include "platform/elevate.h"

#include <unistd.h>

#include "base/log.h"

namespace vl::platform {

bool IsElevated() { return ::geteuid() == 0; }

void EnsureElevated(bool wanted) {
  if (!wanted || IsElevated()) return;
  log::Print(
      "Elevation skipped: -elevate is not needed on this platform; service actions run with the "
      "rights of the "
      "user who started the panel");
}

std::string quoteArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (i > 0) out += ' ';
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace vl::platform
