// What this machine's hosts file says, for tests of what leads to this machine.
#pragma once

#include <string>
#include <vector>

namespace vl::testing {

// One name that /etc/hosts maps to a loopback address.
struct LoopbackName {
  std::string address;
  std::string name;
};

// The names /etc/hosts maps to a loopback address, other than localhost and names under it
// ("ip6-localhost" on a stock system), in the file's order.
std::vector<LoopbackName> HostsFileLoopbackNames();

}  // namespace vl::testing
