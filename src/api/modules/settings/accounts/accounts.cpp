/*
 * Supplies the error values for clone requests and usernames, and the functions that install and
 * reach the collaborators held in an `Accounts`. Each error is a function-local static, built on
 * first use and shared by later calls. Nothing here takes a lock, so installing must be finished
 * before other threads read.
 */
#include "api/modules/settings/accounts/accounts.h"

namespace vl::modules::settings {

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

void SetCloneBroker(Accounts& a, std::shared_ptr<CloneBroker> broker) {
  a.broker = std::move(broker);
}
std::shared_ptr<CloneBroker> InstalledCloneBroker(const Accounts& a) { return a.broker; }
void SetProfileAccount(Accounts& a, std::shared_ptr<ProfileAccount> account) {
  a.profiles = std::move(account);
}
std::shared_ptr<ProfileAccount> InstalledProfileAccount(const Accounts& a) { return a.profiles; }
void SetDBClientReloader(Accounts& a, DBClientReloader reloader) {
  a.reloader = std::move(reloader);
}
// Calling an empty std::function throws std::bad_function_call, so a missing reloader has to be
// tested for first.
void ReloadDBClient(const Accounts& a, std::shared_ptr<cfgstore::Store> store) {
  if (a.reloader) a.reloader(std::move(store));
}

// The redactor has no setter among these functions; its field is filled directly. A caller cannot
// tell a missing redactor from a document that did not parse.
std::optional<std::string> RedactDBClient(const Accounts& a, std::string_view yaml) {
  if (!a.redactor) return std::nullopt;
  return a.redactor(yaml);
}

}  // namespace vl::modules::settings
