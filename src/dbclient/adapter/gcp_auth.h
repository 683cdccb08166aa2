// Google application default credentials for the Firestore client, found in the order Google's
// libraries use: the JSON file GOOGLE_APPLICATION_CREDENTIALS names (a service account, whose
// RS256-signed JWT is exchanged at its token_uri, or an authorized user, whose refresh token is),
// gcloud's application_default_credentials.json, then the metadata server (GCE_METADATA_HOST or
// the link-local address).
//
// All of these are the panel host's own, so a panel in workspace mode offers none of them
// (host_credentials.h).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json/json.h"
#include "dbclient/adapter/row_limit.h"

namespace vl::dbclient::adapter {

// The scopes a Firestore token is asked for.
inline constexpr std::string_view kFirestoreScopes =
    "https://www.googleapis.com/auth/cloud-platform https://www.googleapis.com/auth/datastore";

struct GoogleToken {
  std::string access_token;
  std::optional<Time> expires;
};

// The credentials file in force (GOOGLE_APPLICATION_CREDENTIALS, else gcloud's file when it
// exists), parsed; nullopt when there is none, so that the metadata server is next.
Result<std::optional<json::Object>> googleCredentialsFile();

// The signed assertion of a service account key: header {"alg":"RS256","typ":"JWT","kid":...},
// claims iss, scope, aud (the token_uri), iat and exp one hour later.
Result<std::string> googleServiceAccountJWT(const json::Object& key, std::string_view scopes,
                                            Time now);

// Access tokens of the application default credentials, cached until a minute before they
// expire. Looks nothing up until the first Token. Safe to call from several threads.
class GoogleTokenSource {
 public:
  explicit GoogleTokenSource(const Clock& clock = SystemClock()) : clock_(clock) {}
  Result<std::string> Token(const QueryContext& ctx);

 private:
  Result<GoogleToken> fetch(const QueryContext& ctx);

  const Clock& clock_;
  std::mutex mu_;
  std::optional<GoogleToken> cached_;
};

}  // namespace vl::dbclient::adapter
