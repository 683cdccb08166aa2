// The workbench's request model and its mapping onto the blocks of a collection file: requests,
// folder settings and environments, read and written whatever the file's layout.
//
// Readers only read the File they are given. Writers copy it (the blocks stay shared) and put
// new blocks into the copy; they never fail, and a block whose content comes out equal keeps its
// text as read, so saving what was just read changes only what the model normalises. What a file
// holds that the panel cannot send (an auth scheme, a body type) is no error: it reads as absent
// with a note, and is written back as it was unless the user picks something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "bru/bru.h"

namespace vl::bru {

// One key/value line as the workbench shows it.
struct Row {
  std::string Key;
  std::string Value;
  std::string Description;  // never read from or written to a file
  bool Enabled = true;
  std::string Type;         // multipart rows: "text" or "file"
  std::string FileName;     // multipart file rows: the path of @file(...)
  std::string ContentType;  // multipart rows: the type of @contentType(...)
  bool operator==(const Row&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("key", &Row::Key), Field("value", &Row::Value),
                           Field("description", &Row::Description, json::kOmitEmpty),
                           Field("enabled", &Row::Enabled),
                           Field("type", &Row::Type, json::kOmitEmpty),
                           Field("fileName", &Row::FileName, json::kOmitEmpty),
                           Field("contentType", &Row::ContentType, json::kOmitEmpty));
  }
};

// The authentication of a request or a folder.
struct Auth {
  std::string Type;  // "none", "inherit", "basic", "bearer", "apikey" or "oauth2"
  std::string Username;
  std::string Password;
  std::string Token;
  std::string Key;
  std::string Value;
  std::string In;  // apikey: "header" or "query"
  std::string Prefix;
  std::string Grant;  // oauth2: "client_credentials", "password"; "token" for a typed-in token
  std::string AccessTokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string Scope;
  std::string OAuthUsername;
  std::string OAuthPassword;
  std::string CredentialsIn;  // oauth2: "body" or "basic"
  std::string TokenIn;        // oauth2: "header" or "query"
  bool operator==(const Auth&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("type", &Auth::Type), Field("username", &Auth::Username, kOmitEmpty),
        Field("password", &Auth::Password, kOmitEmpty), Field("token", &Auth::Token, kOmitEmpty),
        Field("key", &Auth::Key, kOmitEmpty), Field("value", &Auth::Value, kOmitEmpty),
        Field("in", &Auth::In, kOmitEmpty), Field("prefix", &Auth::Prefix, kOmitEmpty),
        Field("grant", &Auth::Grant, kOmitEmpty),
        Field("accessTokenUrl", &Auth::AccessTokenURL, kOmitEmpty),
        Field("clientId", &Auth::ClientID, kOmitEmpty),
        Field("clientSecret", &Auth::ClientSecret, kOmitEmpty),
        Field("scope", &Auth::Scope, kOmitEmpty),
        Field("oauthUsername", &Auth::OAuthUsername, kOmitEmpty),
        Field("oauthPassword", &Auth::OAuthPassword, kOmitEmpty),
        Field("credentialsIn", &Auth::CredentialsIn, kOmitEmpty),
        Field("tokenIn", &Auth::TokenIn, kOmitEmpty));
  }

  // True for OAuth 2.0 with a grant whose token the panel fetches itself.
  bool FetchesToken() const;
};

// A file sent as the whole body.
struct Binary {
  std::string FileName;
  std::string ContentType;
  bool operator==(const Binary&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("fileName", &Binary::FileName),
                           json::Field("contentType", &Binary::ContentType));
  }
};

struct GraphQL {
  std::string Query;
  std::string Variables;  // the variables text as stored
  bool operator==(const GraphQL&) const = default;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("query", &GraphQL::Query),
                           json::Field("variables", &GraphQL::Variables));
  }
};

// The request the workbench edits.
struct Request {
  std::string Method;  // upper case
  std::string URL;
  std::vector<Row> Params;
  std::vector<Row> PathVars;
  std::vector<Row> Headers;
  bru::Auth Auth;
  std::string BodyMode;  // "none", "raw", "binary", "graphql", "form-data" or "urlencoded"
  std::string RawLang;   // "json", "xml" or "text"
  std::string Body;
  std::vector<Row> FormData;
  std::vector<Row> URLEncoded;
  bru::Binary Binary;
  bru::GraphQL GraphQL;
  std::string PreScript;
  std::string PostScript;
  std::string Tests;  // a test script kept apart from the post-response script
  std::vector<Row> PreVars;
  std::vector<Row> PostVars;
  std::vector<Row> Asserts;  // key: the expression tested, value: the rule
  bool operator==(const Request&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("method", &Request::Method), Field("url", &Request::URL),
        Field("params", &Request::Params), Field("pathVars", &Request::PathVars),
        Field("headers", &Request::Headers), Field("auth", &Request::Auth),
        Field("bodyMode", &Request::BodyMode), Field("rawLang", &Request::RawLang),
        Field("body", &Request::Body), Field("formData", &Request::FormData),
        Field("urlEncoded", &Request::URLEncoded), Field("binary", &Request::Binary),
        Field("graphql", &Request::GraphQL), Field("preScript", &Request::PreScript),
        Field("postScript", &Request::PostScript),
        Field("tests", &Request::Tests, json::kOmitEmpty), Field("preVars", &Request::PreVars),
        Field("postVars", &Request::PostVars), Field("asserts", &Request::Asserts));
  }
};

// One environment variable. A secret one's value is never stored in a collection file.
struct Variable {
  std::string Key;
  std::string Value;
  bool Enabled = true;
  bool Secret = false;
  bool operator==(const Variable&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("key", &Variable::Key), Field("value", &Variable::Value),
                           Field("enabled", &Variable::Enabled),
                           Field("secret", &Variable::Secret));
  }
};

// ---- Reading requests ---------------------------------------------------------------------

// What ReadRequest gives: the request, the file's display name and sequence number, and notes
// (whole sentences) on what the panel cannot send as stored. `error` is set for a file with no
// method block; name and seq are filled then too.
struct RequestFile {
  bru::Request request;
  std::string name;
  int64_t seq = 0;
  std::vector<std::string> notes;
  std::optional<Error> error;
};

RequestFile ReadRequest(const File& f);

// True when the panel sends the mode itself, or for OAuth 2.0 when the file's grant is one whose
// token the panel fetches.
bool SendableIn(const File& f, std::string_view mode);

// The vocabulary shared by the readers and writers of both layouts.
bool Sendable(std::string_view mode);
bool oauth2Fetched(std::string_view grant);
std::string authLabel(std::string_view mode);
// The first block whose name is a method name, or nullptr.
const Block* methodBlock(const File& f);
// One row per pair, disabled pairs included.
std::vector<Row> rows(const Block* b);
std::string textOf(const Block* b);
// A value without its "@contentType(...)" mark, and the type it named.
std::pair<std::string, std::string> splitContentType(std::string_view value);
// The path of a value that is exactly "@file(path)", on one line.
std::optional<std::string> fileRef(std::string_view value);
std::vector<Row> formRows(const Block* b);
std::pair<std::string, std::string> fileBody(const Block* b);
// The Auth of a mode read from the file's blocks, and a note when the panel cannot send it.
std::pair<bru::Auth, std::string> readAuth(const File& f, std::string_view mode);

// ---- Writing requests ---------------------------------------------------------------------

// A copy of `f` (or a new empty file) with the request, name and seq put in; every block the
// model does not hold stays as it was. `f` is not changed.
File WriteRequest(const File* f, std::string_view name, int64_t seq, const Request& req);

// The values the `.bru` text cannot carry so that they read back the same: a value of only
// "'''", a line of only "'''" in a multi-line value, a name holding a line break, a secret
// variable's name holding ",". Callers check before writing; the error names the row.
Result<void> CheckWritable(const Request& req);
Result<void> CheckWritable(const std::vector<Variable>& vars);
Result<void> CheckWritable(const bru::Auth& auth);

// The steps of WriteRequest that the folder and environment writers share. They change the file
// they are given, which the caller must have to itself.
std::string writeAuth(File& f, std::string_view current, std::string_view keep,
                      const bru::Auth& auth);
std::string writeBody(File& f, std::string_view current, const Request& req);
void setRows(File& f, std::string_view name, const std::vector<Row>& rows);
void setText(File& f, std::string_view name, std::string_view text);
// A new dictionary block holding `old`'s pairs with the given ones set (enabled) or appended.
BlockPtr withPairs(const Block* old, std::string name, const std::vector<Pair>& pairs);
File cloneFile(const File* f);

// ---- Folder settings and environments ------------------------------------------------------

// A folder's auth (type "inherit" without a file or mode) and a note when it cannot be sent.
std::pair<bru::Auth, std::string> ReadFolderAuth(const File* f);

struct FolderRowLists {
  std::vector<Row> headers;
  std::vector<Row> preVars;
  std::vector<Row> postVars;
};
FolderRowLists FolderRows(const File* f);

struct FolderScriptTexts {
  std::string preScript;
  std::string postScript;
  std::string tests;
};
FolderScriptTexts FolderScripts(const File* f);

// A copy with the folder's name (when not empty) and auth written. A scheme the panel cannot
// send stays in the file unless `auth` picks another type than "none".
File WriteFolderAuth(const File* f, std::string_view name, const bru::Auth& auth);

// Plain variables first, then the secret ones with empty values.
std::vector<Variable> ReadEnvironment(const File& f);
// A copy with the variables written; secret values are never written.
File WriteEnvironment(const File* f, const std::vector<Variable>& vars);

}  // namespace vl::bru
