// Clients aimed at the test fixtures, for the tests of the SSH layer and of the modules above it.
#pragma once

#include <string>

#include "ssh/client.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::ssh::testing {

// The fixture's address and test user, with a key file or a password.
inline Client ClientFor(const Sshd& sshd, const std::string& key_path,
                        const std::string& password = "") {
  Client c;
  c.Host = sshd.host();
  c.Port = sshd.port();
  c.User = kTestUser;
  c.KeyPath = key_path;
  c.Password = password;
  c.Timeout = std::chrono::seconds(5);
  return c;
}

}  // namespace vl::ssh::testing
