// The settings module's view of accounts it does not own: the broker of settings clone
// requests, the profile of a workspace account and the database client reloader. Start-up
// installs them once, before any route is served, into the `Accounts` it owns; they are only
// read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/timefmt.h"
#include "cfgstore/store.h"

namespace vl::modules::settings {

// ---- Settings clone requests ------------------------------------------------------------------

struct CloneRequestInfo {
  std::string ID, RequesterEmail, TargetEmail, Status, Note;
  std::vector<std::string> GrantedDocs;
  Time CreatedAt{}, ExpiresAt{};
  std::optional<Time> DecidedAt, AppliedAt;
};

// The errors the clone routes answer with their own statuses; any other error is a 500.
const Error& ErrCloneNotFound();        // "clone request not found" (404)
const Error& ErrClonePending();         // "a request to that address is already pending" (409)
const Error& ErrCloneDecided();         // "this request has already been decided" (409)
const Error& ErrCloneNothingToApply();  // "this request has no approved settings to apply" (409)
const Error& ErrCloneExpired();         // "this request has expired" (410)
const Error& ErrCloneOwnAccount();      // "that is your own account" (400)

// Documents travel as name → bytes.
using Documents = std::map<std::string, std::string>;

class CloneBroker {
 public:
  virtual ~CloneBroker() = default;
  virtual Result<void> Approve(const Context& ctx, const std::string& id,
                               const std::string& approver_email,
                               const std::string& approver_workspace, const Documents& docs) = 0;
  virtual Result<Documents> Consume(const Context& ctx, const std::string& id,
                                    const std::string& workspace) = 0;
  virtual Result<CloneRequestInfo> Create(const Context& ctx, const std::string& workspace,
                                          const std::string& requester_email,
                                          const std::string& target_email,
                                          const std::string& note) = 0;
  virtual Result<void> Deny(const Context& ctx, const std::string& id,
                            const std::string& approver_email) = 0;
  virtual Result<std::vector<CloneRequestInfo>> Incoming(const Context& ctx,
                                                         const std::string& email) = 0;
  virtual Result<std::vector<CloneRequestInfo>> Outgoing(const Context& ctx,
                                                         const std::string& workspace) = 0;
};
class ProfileAccount;

// ---- Database client reloader -----------------------------------------------------------------

// Called with the request's store after the settings module wrote its dbclient.yaml.
using DBClientReloader = std::function<void(std::shared_ptr<cfgstore::Store> store)>;

// ---- Database client settings leaving a workspace ---------------------------------------------

// dbclient.yaml read by the database client's own reader (with its defaults), every connection
// string redacted, and written again; nullopt when the document does not parse. The database
// client lives in a later layer, so start-up hands its reader in.
using DBClientRedactor = std::function<std::optional<std::string>(std::string_view yaml)>;

// What start-up installs for this module through the functions below; start-up owns the one of
// the process, tests make their own.
struct Accounts {
  std::shared_ptr<CloneBroker> broker;
  std::shared_ptr<ProfileAccount> profiles;
  DBClientReloader reloader;
  // Filled when start-up builds its wiring.
  DBClientRedactor redactor;
};

void SetCloneBroker(Accounts& a, std::shared_ptr<CloneBroker> broker);
// The installed broker, or nullptr on a single-host panel.
std::shared_ptr<CloneBroker> InstalledCloneBroker(const Accounts& a);

// ---- Profiles of workspace accounts -----------------------------------------------------------

struct AccountProfile {
  std::string Email, PendingEmail, Username, DisplayName;
  std::vector<std::string> Interests;
  std::string Role;
  bool TwoFactor = false;
  bool HasAvatar = false;
};

// "that username is already taken": the profile route answers 409 with it.
const Error& ErrUsernameTaken();

class ProfileAccount {
 public:
  virtual ~ProfileAccount() = default;
  // (content type, bytes)
  virtual Result<std::pair<std::string, std::string>> Avatar(const Context& ctx,
                                                             const http::Request& r) = 0;
  virtual Result<AccountProfile> Profile(const Context& ctx, const http::Request& r) = 0;
  virtual Result<void> SetAvatar(const Context& ctx, const http::Request& r,
                                 const std::string& content_type, const std::string& bytes) = 0;
  virtual Result<void> SetUsername(const Context& ctx, const http::Request& r,
                                   const std::string& username) = 0;
  virtual Result<void> Update(const Context& ctx, const http::Request& r,
                              const std::string& display_name,
                              const std::vector<std::string>& interests) = 0;
};
void SetProfileAccount(Accounts& a, std::shared_ptr<ProfileAccount> account);
std::shared_ptr<ProfileAccount> InstalledProfileAccount(const Accounts& a);

void SetDBClientReloader(Accounts& a, DBClientReloader reloader);
// Runs the installed reloader, if any.
void ReloadDBClient(const Accounts& a, std::shared_ptr<cfgstore::Store> store);

// The redactor's answer; nullopt without one, so the document is not shared.
std::optional<std::string> RedactDBClient(const Accounts& a, std::string_view yaml);

}  // namespace vl::modules::settings
