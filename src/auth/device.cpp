/*
 * Pairs phones with users through short-lived codes, authenticates them by a secret afterwards,
 * and tracks where their notifications go. A code from StartPairing is spent by CompletePairing,
 * which passes its user and workspace on to Create; Create returns the secret and files the phone
 * under the secret's hash, by which Verify finds it later. One mutex guards both the devices and
 * the pending codes, and the methods ending in Locked expect the caller to hold it. Changes to
 * devices are made in memory first and then written out by SaveLocked as one whole file, which
 * Load reads back.
 */
#include "auth/device.h"

#include <algorithm>

#include "auth/account_file.h"
#include "auth/token.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::auth {
namespace {

using namespace std::chrono_literals;

// Leaves out I, L, O, 0 and 1, which are easily confused when read off a screen. The 31 characters
// give 31^8, about 853 billion, different codes. NormalizePairingCode filters typed text with the
// same string.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr size_t kCodeLength = 8;
constexpr Duration kCodeLifetime = 5min;
// Counts the codes of all users and workspaces together, once expired ones have been dropped.
constexpr size_t kMaxPending = 1000;
constexpr int kCodeDraws = 8;
constexpr Duration kIdleLimit = 90 * 24h;
// Limits how often Verify rewrites the file for a phone in steady use. A restart can lose about
// this much of the last-use time.
constexpr Duration kSaveUseEvery = 5min;
constexpr size_t kMaxPushToken = 4096;

struct FilePush {
  std::string Token;
  bool Enabled = false;
  std::string UpdatedAt;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("token", &FilePush::Token, json::kOmitEmpty),
                           Field("enabled", &FilePush::Enabled),
                           Field("updatedAt", &FilePush::UpdatedAt));
  }
};

// File form of a Device, with times as text. Fields marked kOmitEmpty are left out when empty, so
// a phone that was never used has no "lastUsed" key.
struct FileDevice {
  std::string ID, Hash, User, TenantID, Name, Platform, Model, OSVersion, AppVersion, Method,
      CreatedAt, LastUsed, LastIP;
  std::optional<FilePush> Push;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("id", &FileDevice::ID), Field("hash", &FileDevice::Hash),
        Field("user", &FileDevice::User), Field("tenantId", &FileDevice::TenantID, kOmitEmpty),
        Field("name", &FileDevice::Name), Field("platform", &FileDevice::Platform),
        Field("model", &FileDevice::Model, kOmitEmpty),
        Field("osVersion", &FileDevice::OSVersion, kOmitEmpty),
        Field("appVersion", &FileDevice::AppVersion, kOmitEmpty),
        Field("method", &FileDevice::Method), Field("createdAt", &FileDevice::CreatedAt),
        Field("lastUsed", &FileDevice::LastUsed, kOmitEmpty),
        Field("lastIp", &FileDevice::LastIP, kOmitEmpty),
        Field("push", &FileDevice::Push, kOmitEmpty));
  }
};

// Used for reading only. SaveLocked builds the same document by hand, so the key "devices" has to
// match in both places.
struct DevicesFile {
  std::vector<FileDevice> Devices;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("devices", &DevicesFile::Devices));
  }
};

// The copy handed to callers: no hash and, unless `keep_token`, no push token.
Device PublicCopy(const Device& d, bool keep_token = false) {
  Device c = d;
  c.Hash.clear();
  // The registration itself stays in the copy, so callers can still see whether push is on and
  // when it was last set.
  if (c.Push && !keep_token) c.Push->Token.clear();
  return c;
}

// Callers pass devices in map order, that is by hash; the stable sort keeps that order for equal
// creation times.
void SortByCreated(std::vector<Device>& v, bool newest_first) {
  std::stable_sort(v.begin(), v.end(), [&](const Device& a, const Device& b) {
    return newest_first ? a.CreatedAt > b.CreatedAt : a.CreatedAt < b.CreatedAt;
  });
}

// Decodes one UTF-8 code point at s[i], advancing i; invalid bytes give U+FFFD.
char32_t NextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte fits no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // The length test comes before the slice is checked, so a sequence cut off at the end of the
  // text counts as invalid. Only one byte is skipped then, so decoding resumes at the very next
  // byte and the caller's loop still advances.
  if (n == 0 || i + n > s.size() || !ValidUTF8(s.substr(i, n))) {
    i++;
    return 0xFFFD;
  }
  // Keeps the payload bits of the leading byte, then appends six bits from each continuation byte.
  // For C3 A9: 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is é.
  char32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; k++) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return r;
}

// Trimmed, without control characters, at most `max` characters, trimmed again.
std::string CleanField(std::string_view text, size_t max) {
  std::string_view t = TrimSpace(text);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < t.size() && count < max;) {
    char32_t r = NextRune(t, i);
    // Control characters are dropped without counting towards `max` and without leaving a space:
    // "A", tab, "B" becomes "AB".
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) continue;
    AppendRune(out, r);
    count++;
  }
  // Cutting at `max` or dropping a control character can leave a space at either end, hence the
  // second trim.
  return std::string(TrimSpace(out));
}

// Draws each position independently, so characters may repeat. Whether the code is already pending
// is checked by StartPairing.
std::string DrawCode() {
  std::string code;
  for (size_t i = 0; i < kCodeLength; i++)
    code.push_back(kCodeAlphabet[RandomUint(kCodeAlphabet.size())]);
  return code;
}

}  // namespace

// Returns one shared instance, built on the first call, so that callers can recognise this failure
// with Error::Is instead of comparing message text.
const Error& ErrPairingCodeInvalid() {
  static const Error e = Error::Sentinel("that pairing code is not valid or has expired");
  return e;
}
const Error& ErrDeviceNotFound() {
  static const Error e = Error::Sentinel("device not found");
  return e;
}
const Error& ErrPushNotRegistered() {
  static const Error e = Error::Sentinel("this phone has not registered for notifications");
  return e;
}

Result<std::shared_ptr<DeviceStore>> DeviceStore::Load(const std::string& path,
                                                       const Clock& clock) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<DeviceStore> store(new DeviceStore(path, clock));
  auto data = ReadAccountFile(path);
  if (!data) return Fail(data.error());
  // No file yet: the store starts empty, and the file is first written when a device is saved.
  if (!*data) return store;
  DevicesFile file;
  if (auto r = json::Unmarshal(**data, file); !r) {
    return Fail(Errorf("parsing %s: %w", path, r.error()));
  }
  for (const auto& f : file.Devices) {
    // Without a hash no secret could match, and without a user there is nobody to sign in. Skipped
    // entries also disappear from the file at the next save.
    if (f.Hash.empty() || f.User.empty()) continue;
    Entry e;
    Device& d = e.device;
    d.ID = f.ID;
    d.Hash = f.Hash;
    d.User = f.User;
    d.TenantID = f.TenantID;
    d.Info = {f.Name, f.Platform, f.Model, f.OSVersion, f.AppVersion};
    d.Method = f.Method;
    d.CreatedAt = ParseStoredTime(f.CreatedAt);
    if (!f.LastUsed.empty()) d.LastUsed = ParseStoredTime(f.LastUsed);
    d.LastIP = f.LastIP;
    if (f.Push)
      d.Push = PushRegistration{f.Push->Token, f.Push->Enabled, ParseStoredTime(f.Push->UpdatedAt)};
    // Starts the save interval from the use already on file, so a restart does not cause an early
    // write. A phone never used gets the zero time, so its first Verify is written at once.
    e.saved_use = d.LastUsed.value_or(Time{});
    store->devices_[d.Hash] = std::move(e);
  }
  return store;
}

// The caller must hold mu_. Rewrites the whole file from devices_, sorted by creation time because
// the map is ordered by hash and a new phone would otherwise land anywhere in the list.
Result<void> DeviceStore::SaveLocked() const {
  std::vector<const Device*> sorted;
  for (const auto& [hash, e] : devices_) sorted.push_back(&e.device);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Device* a, const Device* b) { return a->CreatedAt < b->CreatedAt; });
  json::Array list;
  for (const Device* d : sorted) {
    FileDevice f;
    f.ID = d->ID;
    f.Hash = d->Hash;
    f.User = d->User;
    f.TenantID = d->TenantID;
    f.Name = d->Info.Name;
    f.Platform = d->Info.Platform;
    f.Model = d->Info.Model;
    f.OSVersion = d->Info.OSVersion;
    f.AppVersion = d->Info.AppVersion;
    f.Method = d->Method;
    f.CreatedAt = FormatUTC(d->CreatedAt);
    if (d->LastUsed) f.LastUsed = FormatUTC(*d->LastUsed);
    f.LastIP = d->LastIP;
    if (d->Push) f.Push = FilePush{d->Push->Token, d->Push->Enabled, FormatUTC(d->Push->UpdatedAt)};
    list.push_back(json::ToValue(f));
  }
  json::Object doc;
  doc["devices"] = std::move(list);
  return WriteAccountFile(path_, json::WriteIndent(doc));
}

// Scans all devices, since the map is keyed by hash and not by ID. An ID from another workspace is
// treated as not found. The pointer is good only while the caller holds mu_ and the entry stays in
// the map.
DeviceStore::Entry* DeviceStore::FindLocked(std::string_view id, std::string_view tenant_id) {
  for (auto& [hash, e] : devices_) {
    if (e.device.ID == id && e.device.TenantID == tenant_id) return &e;
  }
  return nullptr;
}

// ---- Pairing --------------------------------------------------------------------------------

Result<DeviceStore::Pairing> DeviceStore::StartPairing(std::string_view user,
                                                       std::string_view tenant_id) {
  if (TrimSpace(user).empty()) return Fail("pairing needs a signed-in user");
  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  // Runs before the limit is tested, so a user who already has a code can replace it even when the
  // table is full.
  std::erase_if(pending_, [&](const auto& kv) {
    return kv.second.expires < now || (kv.second.user == user && kv.second.tenant_id == tenant_id);
  });
  if (pending_.size() >= kMaxPending) {
    return Fail("too many pairings in progress; try again in a few minutes");
  }
  // A drawn code that is already pending belongs to someone else and must not be overwritten, so
  // another is drawn, up to kCodeDraws times.
  for (int i = 0; i < kCodeDraws; i++) {
    std::string code = DrawCode();
    if (pending_.contains(code)) continue;
    Time expires = now + kCodeLifetime;
    pending_[code] = Pending{std::string(user), std::string(tenant_id), expires};
    return Pairing{code, expires};
  }
  return Fail("could not allocate a pairing code");
}

// Does nothing when the user has no pending code in that workspace. Codes in the user's other
// workspaces stay valid.
void DeviceStore::CancelPairing(std::string_view user, std::string_view tenant_id) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const auto& kv) {
    return kv.second.user == user && kv.second.tenant_id == tenant_id;
  });
}

Result<DeviceStore::Created> DeviceStore::CompletePairing(std::string_view typed_code,
                                                          const DeviceInfo& info) {
  std::string code = NormalizePairingCode(typed_code);
  std::optional<Pending> match;
  {
    // The lock covers only the lookup and removal. Create locks mu_ itself, and std::mutex is not
    // recursive, so calling it inside this block would deadlock.
    std::lock_guard lock(mu_);
    // Every pending code is compared in full, so the time taken says nothing about them.
    std::string found;
    for (const auto& [pending, p] : pending_) {
      if (ConstantTimeEqual(code, pending)) found = pending;
    }
    if (!found.empty()) {
      // Copied out before the erase, and erased before the expiry test below. Removing it under
      // the lock means two phones sending the same code at once cannot both succeed.
      match = pending_[found];
      pending_.erase(found);
    }
  }
  // The moment of expiry still counts: a code drawn at 09:00:00 works at 09:05:00 and fails at
  // 09:05:01. Unknown and expired codes give the same error.
  if (!match || match->expires < clock_.Now()) return Fail(ErrPairingCodeInvalid());
  return Create(match->user, match->tenant_id, "pair", info);
}

// ---- Devices --------------------------------------------------------------------------------

Result<DeviceStore::Created> DeviceStore::Create(std::string_view user, std::string_view tenant_id,
                                                 std::string_view method, const DeviceInfo& info) {
  // Load skips entries with an empty user, so such a phone would be lost at the next restart.
  if (TrimSpace(user).empty()) return Fail("a device needs a user");
  Created c;
  // This is the only place where the secret exists in clear; once the caller drops it, a new
  // device has to be created.
  c.secret = std::string(kDeviceSecretPrefix) + RandomHex(24);
  Entry e;
  Device& d = e.device;
  d.ID = RandomHex(6);
  d.Hash = hashSecret(c.secret);
  d.User = std::string(user);
  d.TenantID = std::string(tenant_id);
  d.Info = SanitizeDeviceInfo(info);
  d.Method = std::string(method);
  std::lock_guard lock(mu_);
  d.CreatedAt = clock_.Now();
  // `d` refers into `e`, so the hash and the public copy have to be taken before `e` is moved into
  // the map.
  std::string hash = d.Hash;
  c.device = PublicCopy(d);
  devices_[hash] = std::move(e);
  if (auto r = SaveLocked(); !r) {
    // Without a saved entry the phone would stop working after a restart, so the device is
    // withdrawn and the caller gets the error instead of a secret.
    devices_.erase(hash);
    return Fail(r.error());
  }
  return c;
}

std::optional<Device> DeviceStore::Verify(std::string_view secret, std::string_view client_ip) {
  if (!secret.starts_with(kDeviceSecretPrefix)) return std::nullopt;
  std::string hash = hashSecret(secret);
  std::lock_guard lock(mu_);
  auto it = devices_.find(hash);
  if (it == devices_.end()) return std::nullopt;
  Entry& e = it->second;
  Time now = clock_.Now();
  // A phone that has never been used is measured from its creation, so an unused secret also runs
  // out.
  Time last = e.device.LastUsed.value_or(e.device.CreatedAt);
  // Exactly 90 days is still accepted. An idle phone is refused but not removed, so it stays in
  // List until it is revoked.
  if (now - last > kIdleLimit) return std::nullopt;
  e.device.LastUsed = now;
  if (!client_ip.empty()) e.device.LastIP = std::string(client_ip);
  // Every use is recorded in memory, but the file is written only when the last saved use is five
  // minutes old or more. If the save fails, saved_use stays as it was and the next call tries
  // again; the phone is accepted either way.
  if (now - e.saved_use >= kSaveUseEvery) {
    if (SaveLocked()) e.saved_use = now;
  }
  return PublicCopy(e.device);
}

std::vector<Device> DeviceStore::List(std::string_view user, std::string_view tenant_id) const {
  std::lock_guard lock(mu_);
  std::vector<Device> out;
  for (const auto& [hash, e] : devices_) {
    if (e.device.TenantID != tenant_id) continue;
    // An empty user lists the phones of everyone in the workspace.
    if (!user.empty() && e.device.User != user) continue;
    out.push_back(PublicCopy(e.device));
  }
  SortByCreated(out, true);
  return out;
}

// An empty `user` lets the caller revoke anyone's phone in the workspace. Otherwise another user's
// phone gives the same "not found" as an unknown ID.
Result<Device> DeviceStore::Revoke(std::string_view id, std::string_view user,
                                   std::string_view tenant_id) {
  std::lock_guard lock(mu_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    const Device& d = it->second.device;
    if (d.ID != id || d.TenantID != tenant_id || (!user.empty() && d.User != user)) continue;
    // Entry and key are both taken out before the erase, which destroys them, so that a failed
    // save can put the phone back.
    Entry removed = std::move(it->second);
    std::string hash = it->first;
    devices_.erase(it);
    if (auto r = SaveLocked(); !r) {
      devices_[hash] = std::move(removed);
      return Fail(r.error());
    }
    return PublicCopy(removed.device);
  }
  return Fail(ErrDeviceNotFound());
}

// ---- Push -----------------------------------------------------------------------------------

Result<Device> DeviceStore::SetPush(std::string_view id, std::string_view tenant_id,
                                    std::string_view token, bool enabled) {
  std::string tok(TrimSpace(token));
  if (tok.size() > kMaxPushToken) return Fail("push token is too long");
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(id, tenant_id);
  if (e == nullptr) return Fail(ErrDeviceNotFound());
  PushRegistration reg;
  reg.Enabled = enabled;
  reg.UpdatedAt = clock_.Now();
  // An empty token means "keep the stored one", so a phone can switch notifications on or off
  // without sending its token again.
  reg.Token = !tok.empty() ? tok : (e->device.Push ? e->device.Push->Token : "");
  // Tested before anything is changed, so a refused request leaves all registrations as they were.
  if (enabled && reg.Token.empty()) return Fail(ErrPushNotRegistered());
  if (!tok.empty()) {
    // A push token belongs to one phone at a time.
    for (auto& [hash, other] : devices_) {
      if (&other == e || !other.device.Push || other.device.Push->Token != tok) continue;
      other.device.Push->Token.clear();
      other.device.Push->Enabled = false;
    }
  }
  auto previous = e->device.Push;
  e->device.Push = reg;
  if (auto r = SaveLocked(); !r) {
    e->device.Push = previous;
    return Fail(r.error());
  }
  return PublicCopy(e->device);
}

std::vector<Device> DeviceStore::PushTargets(std::string_view tenant_id) const {
  std::lock_guard lock(mu_);
  std::vector<Device> out;
  for (const auto& [hash, e] : devices_) {
    const auto& p = e.device.Push;
    // Phones that switched notifications off keep their token but are passed over here.
    if (e.device.TenantID == tenant_id && p && p->Enabled && !p->Token.empty()) {
      out.push_back(PublicCopy(e.device, true));
    }
  }
  SortByCreated(out, false);
  return out;
}

// Unlike PushTargets this does not look at Enabled: a phone with notifications off is still
// returned as long as it has a token.
std::optional<Device> DeviceStore::PushTarget(std::string_view id,
                                              std::string_view tenant_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [hash, e] : devices_) {
    if (e.device.ID == id && e.device.TenantID == tenant_id && e.device.Push &&
        !e.device.Push->Token.empty()) {
      return PublicCopy(e.device, true);
    }
  }
  return std::nullopt;
}

int DeviceStore::ForgetPushToken(std::string_view token) {
  // Cleared registrations hold an empty token, so an empty argument would match and count every
  // one of them.
  if (token.empty()) return 0;
  std::lock_guard lock(mu_);
  int changed = 0;
  for (auto& [hash, e] : devices_) {
    if (!e.device.Push || e.device.Push->Token != token) continue;
    e.device.Push->Token.clear();
    e.device.Push->Enabled = false;
    changed++;
  }
  // An unknown token leaves the file untouched.
  if (changed > 0) (void)SaveLocked();
  return changed;
}

// ---- Texts ----------------------------------------------------------------------------------

std::string NormalizePairingCode(std::string_view text) {
  std::string out;
  // Upper-cased first, because the alphabet has no lower-case letters. "abcd-efgh" gives
  // "ABCDEFGH"; the length is not checked here, so a short entry simply matches no pending code.
  for (char c : ToUpper(text)) {
    if (kCodeAlphabet.find(c) != std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::string FormatPairingCode(std::string_view code) {
  if (code.size() != kCodeLength) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

// The limits count characters, not bytes. The platform is settled before the name, since an empty
// name is filled in from it: " iOS " becomes "ios" and "iPhone", while "ipados" becomes "other"
// and "Phone".
DeviceInfo SanitizeDeviceInfo(const DeviceInfo& info) {
  DeviceInfo out;
  out.Name = CleanField(info.Name, 60);
  out.Platform = ToLower(CleanField(info.Platform, 16));
  out.Model = CleanField(info.Model, 60);
  out.OSVersion = CleanField(info.OSVersion, 40);
  out.AppVersion = CleanField(info.AppVersion, 24);
  if (out.Platform != "ios" && out.Platform != "android") out.Platform = "other";
  if (out.Name.empty()) {
    out.Name = out.Platform == "ios"       ? "iPhone"
               : out.Platform == "android" ? "Android phone"
                                           : "Phone";
  }
  return out;
}

}  // namespace vl::auth
