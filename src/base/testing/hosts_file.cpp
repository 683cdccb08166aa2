/*
 * Picks the loopback lines out of /etc/hosts and lists their names, one entry per name; an
 * unreadable file gives an empty list.
 */
#include "base/testing/hosts_file.h"

#include "base/files.h"
#include "base/strings.h"

namespace vl::testing {

std::vector<LoopbackName> HostsFileLoopbackNames() {
  std::vector<LoopbackName> out;
  for (const auto& raw : Split(ReadFile("/etc/hosts").value_or(""), "\n")) {
    // Without a '#', find returns npos and substr keeps the whole line.
    const std::string line = raw.substr(0, raw.find('#'));
    auto words = Fields(line);
    if (words.size() < 2 || !(words[0].starts_with("127.") || words[0] == "::1")) continue;
    for (size_t i = 1; i < words.size(); i++) {
      if (words[i] == "localhost" || words[i].ends_with(".localhost")) continue;
      out.push_back({words[0], words[i]});
    }
  }
  return out;
}

}  // namespace vl::testing
