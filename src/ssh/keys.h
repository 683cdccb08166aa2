// Private key files: read, told apart encrypted from plain, and parsed by the SSH library.
#pragma once

#include <libssh/libssh.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::ssh {

using KeyPtr = std::shared_ptr<ssh_key_struct>;

// True when the key text is protected by a passphrase (OpenSSH format with a cipher, PKCS#8
// "ENCRYPTED PRIVATE KEY" or a PEM block with "Proc-Type: 4,ENCRYPTED").
bool KeyNeedsPassphrase(std::string_view text);

// Parses key text. An encrypted key is opened with `passphrase`; without one it fails with
// "ssh: this private key is passphrase protected".
Result<KeyPtr> ParsePrivateKey(std::string_view text, std::string_view passphrase);

// Reads and parses a key file; errors read "open <path>: ..." or the parse error.
Result<KeyPtr> LoadPrivateKey(const std::string& path, std::string_view passphrase);

}  // namespace vl::ssh
