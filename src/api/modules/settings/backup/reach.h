// What a caller held to some environments (a token's scope, roles lowered on some environments)
// may change of the settings documents that name environments, and how an export, an import or a
// reset by such a caller keeps to it: records within its reach are written as given, the others
// stay as stored, and the answer names each record kept so.
//
// The records are the entries of environments.json (by id), the lists of services.json and the
// pins of toolchains.json (by key) and the entries of the vault (credentials.json and the sealed
// passwords, by vault key). The merging functions work on document bytes alone and hold no
// state; the rules come in a Reach, which ReachOf builds for a request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/gate/reach.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "cfgstore/store.h"

namespace vl::modules::settings::backup {

// Why the caller may not change a record; each function answers empty when it may.
struct Reach {
  // Record `key` of `document`: an environment id of environments.json or services.json
  // ("default" included), a key of toolchains.json, a vault key of credentials.json.
  std::function<std::string(std::string_view document, std::string_view key)> record;
  // An entry of environments.json whose id is within reach, and the stored entry of its id
  // (null: none): why it may not be saved as it is. In workspace mode it may not point at the
  // panel's host (the host check of a saved entry); it may not point at this machine, nor add
  // or change a secret reference, beyond the caller's reach of environment local.
  std::function<std::string(const json::Object& entry, const json::Object* stored)> place;
  // Why the caller may not take, restore or forget the saved password under vault key `key`:
  // `record` of credentials.json.
  std::string Password(std::string_view key) const { return record("credentials.json", key); }
  // The environments on which the caller's role falls below admin: while one has no list of its
  // own in services.json, the "default" list is its list.
  std::vector<std::string> lowered;
};

// One record an import or reset kept as stored, or whose secrets an export hid. An empty entry
// stands for the whole document.
struct KeptRecord {
  std::string document;
  std::string entry;
  std::string reason;
  bool operator==(const KeptRecord&) const = default;
};

// The document to write in place of `incoming` for a caller held to `reach`.
struct Held {
  // nullopt: nothing had to be kept, `incoming` is written as it is.
  std::optional<std::string> bytes;
  std::vector<KeptRecord> kept;
};

// Whether HoldToReach sorts the records of document `name`.
bool HeldPerRecord(std::string_view name);

// `incoming` (an imported document or a clean state) with every record beyond reach as `stored`
// holds it (nullopt: not stored): a changed or new record beyond reach is replaced by the stored
// one or left out, a stored one missing from `incoming` stays. In environments.json an entry
// within reach by its id that `place` refuses is kept out as well. Fails, writing nothing, when
// either document is not of its document's shape.
Result<Held> HoldToReach(std::string_view name, const std::optional<std::string>& stored,
                         std::string_view incoming, const Reach& reach);

// environments.json as an export by such a caller carries it: the secrets of the entries beyond
// reach hidden (RedactEnvironmentSecrets), each entry that had one named in `hidden`; nullopt
// when nothing was hidden or the document is not a list.
std::optional<std::string> HideSecretsBeyondReach(std::string_view environments, const Reach& reach,
                                                  std::vector<KeptRecord>& hidden);

// ---- The rules for a request ------------------------------------------------------------------

using api::core::CallerLimited;
// Why the caller may not change environment `env` (its scope and its admin role there).
std::string EnvOutOfReach(const http::Request& r, std::string_view env);
// Why the caller may not take or change the saved password under vault key `key` by its scope
// and roles (Reach::Password adds the environments that point at this machine): an
// environment's password follows its environment; the keys of repositories, git servers and
// API file collections follow their documents, which belong to this machine.
std::string PasswordOutOfReach(const http::Request& r, std::string_view key);
// Why the caller may not write document `name` at all: the documents whose own save routes hold
// to the machine rule (custom actions, registered repositories, API file collections and their
// state, load test suites) are written only with the reach of environment "local" (in a token's
// scope, and admin there where per-environment roles lower an account).
std::string DocumentOutOfReach(const http::Request& r, std::string_view name);
// Why the caller may not write dbclient.yaml as `incoming` over `stored` (nullopt: not
// stored): the transfer folder it names is a folder of this machine, whose own route holds to
// the machine rule. Empty when the folder stays as it is or the caller may change it.
std::string TransferFolderOutOfReach(const http::Request& r,
                                     const std::optional<std::string>& stored,
                                     std::string_view incoming);
// The rules of the request's caller. Toolchain pins of an environment read its record from
// `store` when asked. Both must outlive the result.
Reach ReachOf(const http::Request& r, const std::shared_ptr<cfgstore::Store>& store);

// [{"document", "entry" (omitted for a whole document), "reason"}]
json::Array KeptJSON(const std::vector<KeptRecord>& kept);
// "; kept as stored (beyond the caller's reach): environments.json staging, local; ..." or
// empty; `what` and `why` replace "kept as stored" and "beyond the caller's reach".
std::string KeptDetail(const std::vector<KeptRecord>& kept, std::string_view what,
                       std::string_view why = "beyond the caller's reach");

}  // namespace vl::modules::settings::backup
