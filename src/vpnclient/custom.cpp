/*
 * Keeps user-defined VPN commands as a list in one JSON file, and builds the slugs, credential
 * keys and one-time codes used around it. Save and delete each load the whole list, change it in
 * memory and write it all back under one mutex, so two threads cannot lose each other's change. A
 * load that fails ends the operation before anything is written.
 */
#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/totp.h"
#include "vpnclient/vpnclient.h"

namespace vl::vpnclient {
namespace {

std::mutex& customMu() {
  static std::mutex mu;
  return mu;
}

// The caller holds customMu(). A missing file counts as an empty list, while another read or parse
// error is passed up, so a damaged file is not taken for an empty one and written over.
Result<std::vector<CustomProfile>> loadCustomLocked() {
  std::vector<CustomProfile> list;
  auto data = ReadFile(std::string(kCustomFile));
  if (!data) {
    if (data.error().code() == std::errc::no_such_file_or_directory) return list;
    return Fail(data.error());
  }
  auto v = json::Parse(*data);
  if (!v) return Fail(v.error());
  auto r = json::FromValue(*v, list);
  if (!r) return Fail(r.error());
  // Names equal but for case keep their order in the file.
  std::stable_sort(list.begin(), list.end(), [](const CustomProfile& a, const CustomProfile& b) {
    return ToLower(a.Name) < ToLower(b.Name);
  });
  return list;
}

// A crash in the middle leaves the old file whole: the list goes to a temporary file beside it
// and is renamed over it.
Result<void> saveCustomLocked(const std::vector<CustomProfile>& list) {
  std::string path(kCustomFile);
  if (auto r = MkdirAll(DirName(path), 0755); !r) return r;
  std::string text = json::WriteIndent(json::ToValue(list)) + "\n";
  AtomicWriteOptions opts;
  opts.mode = 0644;
  return WriteFileAtomic(path, text, opts);
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

const Error errNoProfile = Error::Sentinel("no such connection in that VPN app");

Result<std::vector<CustomProfile>> LoadCustomProfiles() {
  std::lock_guard lock(customMu());
  return loadCustomLocked();
}

// The name and connect command are checked after trimming, so blanks alone are refused before the
// file is touched.
Result<CustomProfile> SaveCustomProfile(CustomProfile p) {
  p.ID = trimmed(p.ID);
  p.Name = trimmed(p.Name);
  p.AdapterMatch = trimmed(p.AdapterMatch);
  p.ConnectCmd = trimmed(p.ConnectCmd);
  p.DisconnectCmd = trimmed(p.DisconnectCmd);
  if (p.Name.empty()) return Fail("custom VPN name is required");
  if (p.ConnectCmd.empty()) return Fail("connect command is required");
  if (p.ID.empty()) p.ID = slugify(p.Name);
  std::lock_guard lock(customMu());
  auto list = loadCustomLocked();
  if (!list) return Fail(list.error());
  bool replaced = false;
  for (auto& old : *list) {
    // The first entry matching by ID or by name is replaced and keeps its stored ID: saving ID
    // "OFFICE-VPN" with name "Renamed" leaves "office-vpn=Renamed".
    if (EqualFold(old.ID, p.ID) || EqualFold(old.Name, p.Name)) {
      p.ID = old.ID;
      old = p;
      replaced = true;
      break;
    }
  }
  if (!replaced) list->push_back(p);
  if (auto r = saveCustomLocked(*list); !r) return Fail(r.error());
  return p;
}

Result<void> DeleteCustomProfile(std::string_view id_or_name) {
  std::string key = trimmed(id_or_name);
  if (key.empty()) return Fail("custom VPN id is required");
  std::lock_guard lock(customMu());
  auto list = loadCustomLocked();
  if (!list) return Fail(list.error());
  size_t before = list->size();
  std::erase_if(*list, [&](const CustomProfile& p) {
    return EqualFold(p.ID, key) || EqualFold(p.Name, key);
  });
  // An unchanged size means nothing matched, and the file is not rewritten.
  if (list->size() == before) return Fail(errNoProfile);
  return saveCustomLocked(*list);
}

std::string slugify(std::string_view name) {
  std::string out;
  // A run of other bytes is only remembered here and becomes one dash when the next kept character
  // arrives, so no dash leads or trails: "Office VPN (EU)" gives "office-vpn-eu".
  bool gap = false;
  for (char c : ToLower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out.empty() ? "custom" : out;
}

// A blank profile leaves the key at client level, "vpn:windows"; otherwise it reads
// "vpn:windows:office vpn".
std::string CredKey(std::string_view client_id, std::string_view profile) {
  std::string key = "vpn:" + ToLower(TrimSpace(client_id));
  std::string p = ToLower(TrimSpace(profile));
  if (!p.empty()) key += ":" + p;
  return key;
}

Result<std::string> GenerateTOTP(std::string_view secret, Time t) {
  std::string s;
  for (char c : TrimSpace(secret)) {
    if (c != ' ') s += c;
  }
  s = ToUpper(s);
  if (s.empty()) return Fail("empty TOTP secret");
  while (s.size() % 8 != 0) s += '=';
  // Standard padded base32: padding only at the end; the shared decoder takes it unpadded.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // For a secret made only of "=", npos + 1 wraps to 0.
  size_t end = s.find_last_not_of('=') + 1;
  for (size_t i = 0; i < s.size(); i++) {
    bool ok = i < end ? kAlphabet.find(s[i]) != std::string_view::npos : true;
    if (!ok) {
      return Fail(Error::WithCause(
          Sprintf("invalid base32 TOTP secret: illegal base32 data at input byte %d",
                  static_cast<int64_t>(i)),
          Error(Sprintf("illegal base32 data at input byte %d", static_cast<int64_t>(i)))));
    }
  }
  auto key = base32Decode(std::string_view(s).substr(0, end));
  if (!key) {
    Error cause(Sprintf("illegal base32 data at input byte %d", static_cast<int64_t>(end)));
    return Fail(Error::WithCause("invalid base32 TOTP secret: " + cause.message(), cause));
  }
  int64_t unix = UnixSeconds(t);
  // The counter is the number of whole 30-second steps: second 59 gives 1.
  return totpCode(*key, static_cast<uint64_t>(unix / 30));
}

}  // namespace vl::vpnclient
