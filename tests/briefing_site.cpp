// The briefing's loopback test site as a process, for the browser test: prints its base address
// on one line and serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "briefing/fixture_testing.h"

int main() {
  vl::briefing::testing::Site site;
  std::cout << site.URL("") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
