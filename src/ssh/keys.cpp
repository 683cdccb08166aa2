#include "ssh/keys.h"

#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"

namespace vl::ssh {

namespace {

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};

// The cipher name of an OpenSSH-format key, or empty when the text is not one.
std::string OpenSSHCipher(std::string_view text) {
  size_t b = text.find(kOpenSSHBegin);
  if (b == std::string_view::npos) return "";
  size_t e = text.find(kOpenSSHEnd, b);
  if (e == std::string_view::npos) return "";
  std::string body;
  for (char c : text.substr(b + kOpenSSHBegin.size(), e - b - kOpenSSHBegin.size())) {
    if (!IsSpace(c)) body += c;
  }
  auto raw = Base64Decode(body);
  if (!raw || raw->size() < kOpenSSHMagic.size() + 4 ||
      std::string_view(*raw).substr(0, kOpenSSHMagic.size()) != kOpenSSHMagic) {
    return "";
  }
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data() + kOpenSSHMagic.size());
  size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  size_t start = kOpenSSHMagic.size() + 4;
  if (start + len > raw->size()) return "";
  return raw->substr(start, len);
}

}  // namespace

bool KeyNeedsPassphrase(std::string_view text) {
  if (text.find(kOpenSSHBegin) != std::string_view::npos) {
    std::string cipher = OpenSSHCipher(text);
    return !cipher.empty() && cipher != "none";
  }
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

Result<KeyPtr> ParsePrivateKey(std::string_view text, std::string_view passphrase) {
  bool encrypted = KeyNeedsPassphrase(text);
  if (encrypted && passphrase.empty()) {
    return Fail("ssh: this private key is passphrase protected");
  }
  std::string owned(text);
  std::string pass(passphrase);
  ssh_key key = nullptr;
  // No prompt callback: the library must never ask on a terminal.
  int rc = ssh_pki_import_privkey_base64(owned.c_str(), encrypted ? pass.c_str() : nullptr, nullptr,
                                         nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (encrypted) return Fail("ssh: cannot decrypt the private key (wrong passphrase?)");
    return Fail("ssh: no key found");
  }
  return KeyPtr(key, ssh_key_free);
}

Result<KeyPtr> LoadPrivateKey(const std::string& path, std::string_view passphrase) {
  auto text = ReadFileLimit(path, 1 << 20);
  if (!text) return Fail(text.error());
  return ParsePrivateKey(*text, passphrase);
}

}  // namespace vl::ssh
