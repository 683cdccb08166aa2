#include "api/modules/settings/accounts/accounts.h"

namespace vl::modules::settings {
namespace {

struct Installed {
  std::shared_ptr<CloneBroker> broker;
  std::shared_ptr<ProfileAccount> profiles;
  DBClientReloader reloader;
};
Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

const Error& ErrCloneNotFound() {
  static const Error e = Error::Sentinel("clone request not found");
  return e;
}
const Error& ErrClonePending() {
  static const Error e = Error::Sentinel("a request to that address is already pending");
  return e;
}
const Error& ErrCloneDecided() {
  static const Error e = Error::Sentinel("this request has already been decided");
  return e;
}
const Error& ErrCloneNothingToApply() {
  static const Error e = Error::Sentinel("this request has no approved settings to apply");
  return e;
}
const Error& ErrCloneExpired() {
  static const Error e = Error::Sentinel("this request has expired");
  return e;
}
const Error& ErrCloneOwnAccount() {
  static const Error e = Error::Sentinel("that is your own account");
  return e;
}
const Error& ErrUsernameTaken() {
  static const Error e = Error::Sentinel("that username is already taken");
  return e;
}

void SetCloneBroker(std::shared_ptr<CloneBroker> broker) { installed().broker = std::move(broker); }
std::shared_ptr<CloneBroker> InstalledCloneBroker() { return installed().broker; }
void SetProfileAccount(std::shared_ptr<ProfileAccount> account) {
  installed().profiles = std::move(account);
}
std::shared_ptr<ProfileAccount> InstalledProfileAccount() { return installed().profiles; }
void SetDBClientReloader(DBClientReloader reloader) { installed().reloader = std::move(reloader); }
void ReloadDBClient(std::shared_ptr<cfgstore::Store> store) {
  if (installed().reloader) installed().reloader(std::move(store));
}

}  // namespace vl::modules::settings
