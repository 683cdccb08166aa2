// The module's records and steps, shared by its source files and its tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "api/modules/api_client/api_client.h"
#include "apicookies/jar.h"
#include "apioauth/apioauth.h"
#include "apirules/apirules.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "cfgstore/store.h"

namespace vl::modules::api_client {

inline constexpr size_t kRequestJSONLimit = 11'446'954;
inline constexpr size_t kShownBody = 1'048'576;
inline constexpr size_t kRawBodyLimit = 1'048'576;
inline constexpr size_t kBuiltBodyLimit = 8'388'608;
inline constexpr size_t kMaxRules = 200;
inline constexpr size_t kAuditDetail = 500;
inline constexpr size_t kMarkLabel = 120;

struct httpHeader {
  std::string Name;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &httpHeader::Name),
                           json::Field("value", &httpHeader::Value));
  }
};

struct httpPart {
  std::string Type, Name, Value, FileName, ContentType, DataB64;
  bool isFile() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("type", &httpPart::Type), json::Field("name", &httpPart::Name),
        json::Field("value", &httpPart::Value), json::Field("fileName", &httpPart::FileName),
        json::Field("contentType", &httpPart::ContentType),
        json::Field("dataB64", &httpPart::DataB64));
  }
};

// The OAuth 2.0 settings of a request.
struct httpOAuth2 {
  std::string Grant, AccessTokenURL, ClientID, ClientSecret, Scope, Username, Password,
      CredentialsIn, TokenIn, Prefix;
  apioauth::Config config() const;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("grant", &httpOAuth2::Grant), Field("accessTokenUrl", &httpOAuth2::AccessTokenURL),
        Field("clientId", &httpOAuth2::ClientID), Field("clientSecret", &httpOAuth2::ClientSecret),
        Field("scope", &httpOAuth2::Scope), Field("username", &httpOAuth2::Username),
        Field("password", &httpOAuth2::Password),
        Field("credentialsIn", &httpOAuth2::CredentialsIn), Field("tokenIn", &httpOAuth2::TokenIn),
        Field("prefix", &httpOAuth2::Prefix));
  }
};

// How a request's token was obtained and where it went.
struct httpOAuthResult {
  std::string Token;  // "cached", "fetched" or "refreshed"
  int64_t ExpiresIn = 0;
  std::string Header;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("token", &httpOAuthResult::Token),
                           Field("expiresIn", &httpOAuthResult::ExpiresIn, json::kOmitEmpty),
                           Field("header", &httpOAuthResult::Header));
  }
};

// One header block of curl's output.
struct curlHop {
  int status = 0;
  std::vector<std::string> setCookies;
  std::string location;
};

struct httpClientRequest {
  std::string Method;
  std::string URL;
  std::vector<httpHeader> Headers;
  std::string Body;
  std::string BodyEncoding;
  std::vector<httpPart> Parts;
  int64_t TimeoutSec = 0;
  bool Insecure = false;
  bool FollowRedirects = false;
  std::string Via;
  std::string EnvID;
  std::vector<apirules::Assertion> Asserts;
  std::vector<apirules::VarRule> PostVars;
  std::vector<apirules::VarRule> FolderVars;
  std::optional<httpOAuth2> OAuth2;
  std::string MarkLabel, MarkGroup, MarkGroupLabel;

  // Set by the handler.
  std::string owner;
  std::shared_ptr<apicookies::Jar> jar;
  bool refuse_this_machine = false;  // the request's mark for the record (Env::RefuseThisMachine)

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("method", &httpClientRequest::Method), Field("url", &httpClientRequest::URL),
        Field("headers", &httpClientRequest::Headers), Field("body", &httpClientRequest::Body),
        Field("bodyEncoding", &httpClientRequest::BodyEncoding),
        Field("parts", &httpClientRequest::Parts),
        Field("timeoutSec", &httpClientRequest::TimeoutSec),
        Field("insecure", &httpClientRequest::Insecure),
        Field("followRedirects", &httpClientRequest::FollowRedirects),
        Field("via", &httpClientRequest::Via), Field("envId", &httpClientRequest::EnvID),
        Field("asserts", &httpClientRequest::Asserts, kOmitEmpty),
        Field("postVars", &httpClientRequest::PostVars, kOmitEmpty),
        Field("folderVars", &httpClientRequest::FolderVars, kOmitEmpty),
        Field("oauth2", &httpClientRequest::OAuth2, kOmitEmpty),
        Field("markLabel", &httpClientRequest::MarkLabel, kOmitEmpty),
        Field("markGroup", &httpClientRequest::MarkGroup, kOmitEmpty),
        Field("markGroupLabel", &httpClientRequest::MarkGroupLabel, kOmitEmpty));
  }
};

struct httpClientResponse {
  int Status = 0;
  std::string StatusText;
  std::vector<httpHeader> Headers;
  std::string Body;
  int64_t TimeMS = 0;
  int64_t Size = 0;
  bool Truncated = false;
  std::string Via;
  std::string FullBodyID;
  int64_t FullSize = 0;
  bool FullCut = false;
  std::string FullError;
  bool Binary = false;
  std::vector<apirules::AssertResult> Assertions;
  std::vector<apirules::VarResult> Vars;
  std::vector<apirules::VarResult> FolderVars;
  std::string JarCookies;
  std::vector<std::string> KeptCookies;
  std::optional<httpOAuthResult> OAuth2;

  // The environment path only: the whole body as read, and curl's header blocks.
  std::string full;
  std::vector<curlHop> hops;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("status", &httpClientResponse::Status),
        Field("statusText", &httpClientResponse::StatusText),
        Field("headers", &httpClientResponse::Headers), Field("body", &httpClientResponse::Body),
        Field("timeMs", &httpClientResponse::TimeMS), Field("size", &httpClientResponse::Size),
        Field("truncated", &httpClientResponse::Truncated), Field("via", &httpClientResponse::Via),
        Field("fullBodyId", &httpClientResponse::FullBodyID, kOmitEmpty),
        Field("fullSize", &httpClientResponse::FullSize, kOmitEmpty),
        Field("fullCut", &httpClientResponse::FullCut, kOmitEmpty),
        Field("fullError", &httpClientResponse::FullError, kOmitEmpty),
        Field("binary", &httpClientResponse::Binary, kOmitEmpty),
        Field("assertions", &httpClientResponse::Assertions, kOmitEmpty),
        Field("vars", &httpClientResponse::Vars, kOmitEmpty),
        Field("folderVars", &httpClientResponse::FolderVars, kOmitEmpty),
        Field("jarCookies", &httpClientResponse::JarCookies, kOmitEmpty),
        Field("keptCookies", &httpClientResponse::KeptCookies, kOmitEmpty),
        Field("oauth2", &httpClientResponse::OAuth2, kOmitEmpty));
  }
};

// ---- Kept bodies ------------------------------------------------------------------------------

struct keptHTTPBody {
  std::string path;
  std::string owner;
  int64_t size = 0;
  Time kept{};
};

// What a finished put gives: the id, the bytes kept and whether they were cut at the limit.
struct keptInfo {
  std::string id;
  int64_t size = 0;
  bool cut = false;
};

// The temporary files of long or binary answers, for download for a while. Safe for
// concurrent use; files are written without the lock held.
class httpBodyStore {
 public:
  httpBodyStore(std::string dir, std::function<Time()> now);

  // A body being written: bytes go straight to its file.
  class Spool {
   public:
    ~Spool();
    // Writes the chunk; false once the store's limit is passed (the rest is not wanted) or the
    // write failed.
    bool Write(std::string_view chunk);

   private:
    friend class httpBodyStore;
    std::string id_, path_;
    int fd_ = -1;
    int64_t written_ = 0;
    int64_t max_ = 0;
    std::optional<Error> err_;
  };
  Result<std::unique_ptr<Spool>> begin();
  // Closes the file, cuts it to the limit and enters it for `owner`.
  Result<keptInfo> finish(std::unique_ptr<Spool> spool, const std::string& owner);
  // begin, one write and finish.
  Result<keptInfo> put(const std::string& owner, std::string_view bytes);
  std::optional<keptHTTPBody> get(const std::string& id, const std::string& owner);

  int64_t maxBody = 67'108'864;
  int maxPerOwner = 4;
  int64_t maxTotal = 268'435'456;
  Duration maxAge = std::chrono::minutes(30);

 private:
  void sweepLeftovers();
  void expireLocked();
  void removeLocked(const std::string& id);
  bool dropOldestLocked(const std::string& owner, bool any_owner);
  int countLocked(const std::string& owner);
  int64_t sizeLocked();
  std::string folder() const;

  std::mutex mu_;
  std::string dir_;
  std::function<Time()> now_;
  std::map<std::string, keptHTTPBody> items_;
  std::vector<std::string> leftovers_;
  bool swept_ = false;
};

bool httpBodyIsText(std::string_view bytes, bool more);
bool httpContentTypeIsText(std::string_view content_type);

// ---- Cookie jars ------------------------------------------------------------------------------

struct httpJarKey {
  std::string workspace;  // the caller's workspace id; empty on a single-host panel
  std::string owner;
  std::string target;
  auto operator<=>(const httpJarKey&) const = default;
};

struct httpJarView {
  std::string Target;
  std::vector<apicookies::Cookie> Cookies;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("target", &httpJarView::Target),
                           json::Field("cookies", &httpJarView::Cookies));
  }
};

class httpJars {
 public:
  explicit httpJars(std::function<Time()> now) : now_(std::move(now)) {}
  // Shared, so that a send or a listing keeps using a jar the registry evicts meanwhile.
  std::shared_ptr<apicookies::Jar> jar(const std::string& workspace, const std::string& owner,
                                       const std::string& target);
  std::vector<httpJarView> jarsOf(const std::string& workspace, const std::string& owner);
  // Deletes a cookie of (or, without a name, clears) the caller's jars of that target (every
  // target when empty).
  void remove(const std::string& workspace, const std::string& owner, const std::string& target,
              const std::string& name, const std::string& domain, const std::string& path);
  size_t size();

  size_t maxJars = 500;

 private:
  struct Slot {
    std::shared_ptr<apicookies::Jar> jar;
    Time used{};
  };
  std::mutex mu_;
  std::map<httpJarKey, Slot> slots_;
  std::function<Time()> now_;
};

// ---- OAuth 2.0 token caches ------------------------------------------------------------------

// One cache per caller and send target; the registry is emptied whole at its limit.
class httpOAuthCaches {
 public:
  explicit httpOAuthCaches(std::function<Time()> now) : now_(std::move(now)) {}
  std::shared_ptr<apioauth::Cache> cache(const httpJarKey& key);
  // Empties every cache of the caller, for every target; the caches stay.
  void forget(const std::string& workspace, const std::string& owner);
  size_t size();

  size_t maxCaches = 500;

 private:
  std::mutex mu_;
  std::map<httpJarKey, std::shared_ptr<apioauth::Cache>> caches_;
  std::function<Time()> now_;
};

// ---- The module's state ---------------------------------------------------------------------

struct moduleState {
  explicit moduleState(Deps d);
  Deps deps;
  std::mutex docMu;  // the five workbench documents
  httpBodyStore bodies;
  httpJars jars;
  httpOAuthCaches oauth;
};

// The caller's (workspace id, user name): what bodies and jars are keyed by.
std::pair<std::string, std::string> callerKey(const http::Request& r);
// One text of both, for the body store.
std::string ownerKey(const std::string& workspace, const std::string& user);

std::string docETag(std::string_view bytes);
void serveEditableDoc(moduleState& st, http::ResponseWriter& w, http::Request& r,
                      std::string_view doc, std::string_view label);

Result<void> validateHTTPClientRequest(httpClientRequest& req);
Result<void> buildHTTPClientBody(httpClientRequest& req);
std::string escapeMultipartQuotes(std::string_view s);
std::vector<httpHeader> setHTTPHeader(std::vector<httpHeader> headers, std::string_view name,
                                      std::string_view value);
std::string httpClientVia(const httpClientRequest& req);
std::string httpJarTarget(const httpClientRequest& req);
void sortHeaders(std::vector<httpHeader>& headers);
void applyHTTPRules(httpClientResponse& resp, const httpClientRequest& req);
std::string fillReadVars(std::string_view text,
                         const std::map<std::string, apirules::VarResult>& vars);
std::string httpMarkLabel(std::string_view method, std::string_view url,
                          std::string_view mark_label, const httpClientResponse* resp,
                          const Error* send_error, int64_t elapsed_ms);
// The URL with its password and the values of secret-looking query names hidden.
std::string redactURL(std::string_view url);
// A failure's text as audit entries and answers carry it: the request's URL as redactURL gives
// it, its user-info password hidden wherever the text repeats it as such (raw or decoded), then
// audit::Redact.
std::string redactFailure(std::string_view text, std::string_view url);

Result<httpClientResponse> runHTTPRequestFromPanel(const Context& ctx, moduleState& st,
                                                   httpClientRequest& req);
// Sets Binary and, when the body is to be kept, calls `keep` (which stores the whole body) and
// fills FullBodyID, FullSize and FullCut, or FullError.
void keepHTTPBody(httpClientResponse& resp, std::string_view shown, bool more,
                  const std::function<Result<keptInfo>()>& keep);

// The environment path.
std::string envLabel(const actions::Env& env);
std::string curlConfig(const httpClientRequest& req);
std::string curlCommandLine();
std::string curlInput(const httpClientRequest& req);
std::vector<httpHeader> withJarCookies(std::vector<httpHeader> headers, std::string_view cookie);
curlHop curlHopOf(std::string_view block);
Result<httpClientResponse> parseCurlOutput(std::string_view output, Duration elapsed);
void keepCurlCookies(apicookies::Request& view, const apicookies::URL& url,
                     const std::vector<curlHop>& hops, bool follow);
// The environment is read under `ctx`, the request's.
Result<httpClientResponse> runHTTPRequestOverSSH(const Context& ctx, moduleState& st,
                                                 const std::shared_ptr<cfgstore::Store>& store,
                                                 httpClientRequest req);

// OAuth 2.0: obtains the token through `send` and puts it into the request.
using httpSendFunc = std::function<Result<httpClientResponse>(httpClientRequest)>;
Result<httpOAuthResult> applyHTTPOAuth(moduleState& st, const httpSendFunc& send,
                                       const std::string& workspace, httpClientRequest& req);
void handleHTTPOAuth(moduleState& st, http::ResponseWriter& w, http::Request& r);

// Imports of API descriptions.
json::Array postmanRows(const json::Value& v);
json::Object postmanAuth(const json::Value& v);
void applyPostmanBody(json::Object& request, const json::Value& v);
void applyPostmanScripts(json::Object& request, const json::Value& v);
// The answer of an import: {requests, folders}, or the plain-text refusal.
Result<json::Value> convertApiDescription(std::string_view body, std::string_view filename);
void handleApiImport(http::ResponseWriter& w, http::Request& r);

void handleHTTPRequest(moduleState& st, http::ResponseWriter& w, http::Request& r);
void handleHTTPCookies(moduleState& st, http::ResponseWriter& w, http::Request& r);
void handleHTTPResponseBody(moduleState& st, http::ResponseWriter& w, http::Request& r);

}  // namespace vl::modules::api_client
