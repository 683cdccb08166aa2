/*
 * Supplies the 32-byte vault key and uses it to seal and open single passwords with AES-256-GCM.
 * encrypt and decrypt both call vaultKey first, which takes the key from the environment or the
 * key file and creates that file on first use. No key is cached, so a changed variable or file
 * takes effect at the next call. Several processes may start at once: the first to link its file
 * into place wins, and the others read that file.
 */
#include "creds/key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "creds/portable.h"

namespace vl::creds {
namespace {

constexpr size_t kNonceSize = 12;
constexpr std::string_view kKeyTempInfix = ".tmp";
constexpr size_t kKeyTempBytes = 6;  // written as twice as many hex digits

// Standard base64 of exactly 32 bytes.
bool Key32(std::string_view text, std::string& key) {
  auto raw = Base64Decode(text);
  if (!raw || raw->size() != 32) return false;
  key.assign(raw->data(), raw->size());
  return true;
}

// Writes the whole key file under a temporary name and links it into place, so that the file
// appears complete or not at all and an existing key file is never replaced.
Result<bool> CreateKeyFile(const std::string& path, const std::string& text) {
  std::string dir = DirName(path);
  if (!dir.empty() && dir != ".") {
    if (auto r = MkdirAll(dir, 0755); !r) return Fail(r.error());
  }
  // The random suffix keeps concurrent creators apart, and being in the same folder keeps the
  // later link on one file system.
  std::string tmp = path + std::string(kKeyTempInfix) + RandomHex(kKeyTempBytes);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp, errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno before the error is built.
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("write " + tmp, e));
  }
  // link fails with EEXIST when the target exists, where rename would silently replace the key.
  int rc = ::link(tmp.c_str(), path.c_str());
  e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (e == EEXIST) return false;  // someone else created it first: use theirs
    return Fail(Error::FromErrno("link " + path, e));
  }
  return true;
}

}  // namespace

// For the key name "cred.key" a match has 8 + 4 + 12 = 24 characters. The length is compared
// first, which keeps the substr offsets below within range.
bool IsKeyFileTemporary(std::string_view name, std::string_view key_name) {
  constexpr size_t digits = 2 * kKeyTempBytes;
  if (name.size() != key_name.size() + kKeyTempInfix.size() + digits) return false;
  if (!name.starts_with(key_name) || !name.substr(key_name.size()).starts_with(kKeyTempInfix)) {
    return false;
  }
  return name.substr(name.size() - digits).find_first_not_of("0123456789abcdef") ==
         std::string_view::npos;
}

Result<std::string> vaultKey(const std::string& key_path) {
  if (const char* env = ::getenv("VL_CRED_KEY"); env != nullptr && *env != '\0') {
    std::string key;
    if (Key32(env, key)) return key;
    // Any other non-empty value is treated as a passphrase and hashed to 32 bytes. The key file is
    // not consulted when the variable is set.
    return Sha256(env);
  }
  // The second round is for losing the race: CreateKeyFile returned false, so the file that now
  // exists is read.
  for (int attempt = 0; attempt < 2; attempt++) {
    auto text = ReadFile(key_path);
    if (text) {
      std::string key;
      // Trimming removes the newline written after the base64 text.
      if (Key32(TrimSpace(*text), key)) return key;
      return Fail(Sprintf(
          "credential key %s does not hold a base64 key of 32 bytes; it is left as it is so that "
          "credentials sealed under it are not lost",
          key_path));
    }
    auto code = text.error().code();
    // Only a missing file or folder leads to creation. After any other error, such as denied
    // permission, a key may well exist, so a new one must not be made.
    if (code != std::errc::no_such_file_or_directory && code != std::errc::not_a_directory) {
      return Fail(Errorf("reading credential key %s: %w", key_path, text.error()));
    }
    std::string key = RandomBytes(32);
    auto created = CreateKeyFile(key_path, Base64Encode(key) + "\n");
    if (!created) {
      return Fail(Errorf("could not create credential key %s: %w", key_path, created.error()));
    }
    if (*created) return key;
  }
  return Fail(Sprintf("could not create credential key %s: it keeps changing", key_path));
}

Result<std::string> encrypt(const std::string& key_path, std::string_view password) {
  auto key = vaultKey(key_path);
  if (!key) return Fail(key.error());
  std::string nonce = RandomBytes(kNonceSize);
  auto sealed = gcmSeal(*key, nonce, password);
  if (!sealed) return Fail(sealed.error());
  return Base64Encode(nonce + *sealed);
}

Result<std::string> decrypt(const std::string& key_path, std::string_view sealed) {
  auto key = vaultKey(key_path);
  if (!key) return Fail(key.error());
  auto raw = Base64Decode(sealed);
  if (!raw) return Fail("illegal base64 data in stored credential");
  // Only the nonce is checked for here; gcmOpen refuses a rest too short for the tag. Even an
  // empty password is stored as 12 + 16 = 28 bytes.
  if (raw->size() < kNonceSize) return Fail("stored credential is truncated");
  auto plain = gcmOpen(*key, std::string_view(*raw).substr(0, kNonceSize),
                       std::string_view(*raw).substr(kNonceSize));
  if (!plain) {
    return Fail(Errorf("stored credential could not be decrypted (wrong or replaced key): %w",
                       plain.error()));
  }
  return plain;
}

}  // namespace vl::creds
