// Reading a request file's blocks into the workbench request.
#include "bru/request.h"

#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace vl::bru {
namespace {

constexpr std::string_view kNoRequest = "no request in this file (no get, post, put, \u2026 block)";
// Starts with a space because ReadRequest appends it straight to the note from readAuth. Body
// notes go out without it.
constexpr std::string_view kKeptNote =
    " It is kept in the file unless you pick another scheme here.";
constexpr std::string_view kSparqlNote =
    "Its body is SPARQL, which the panel sends as plain text; it is saved back as SPARQL.";
// The test expects %q to print the word in double quotes, as in "msgpack".
constexpr std::string_view kUnknownBodyNote =
    "Its body type %q is not one the panel knows, so no body is sent.";
constexpr std::string_view kBrowserFlowNote =
    "It uses OAuth 2.0 with the %s flow, which needs a person at a browser, so it is sent "
    "without credentials.";
constexpr std::string_view kUnsendableNote =
    "It uses %s auth, which the panel cannot send, so it is sent without credentials.";

// A decimal integer with an optional sign; a number past the 64-bit range reads as the nearest
// limit, anything else as 0.
int64_t parseSeq(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !IsDigits(s)) return 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The most negative 64-bit value has a magnitude one larger than the greatest positive one, so
  // the limit depends on the sign.
  const uint64_t limit = negative ? kMax + 1 : kMax;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d > limit without computing the product, which could wrap. For the positive
    // limit 9223372036854775807 and n = 922337203685477580, a next digit of 7 gives a bound equal
    // to n and passes, while 8 gives a bound one lower and returns the maximum.
    if (n > (limit - d) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    n = n * 10 + d;
  }
  // The magnitude kMax + 1 has no positive int64_t counterpart to negate, so the minimum is
  // returned directly.
  if (negative)
    return n == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// RE2's \s: the white space the content-type mark may be preceded by.
bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool Sendable(std::string_view mode) {
  return mode.empty() || mode == "none" || mode == "inherit" || mode == "basic" ||
         mode == "bearer" || mode == "apikey";
}

// Grants whose token can be had without a person at a browser. readAuth, SendableIn and
// FetchesToken share this one test and so agree on them.
bool oauth2Fetched(std::string_view grant) {
  return grant == "client_credentials" || grant == "password";
}

std::string authLabel(std::string_view mode) {
  if (mode == "digest") return "Digest";
  if (mode == "ntlm") return "NTLM";
  if (mode == "awsv4") return "AWS Signature v4";
  if (mode == "wsse") return "WSSE";
  return std::string(mode);
}

bool Auth::FetchesToken() const { return Type == "oauth2" && oauth2Fetched(Grant); }

// The file matters only for "oauth2", where the grant_type in its auth:oauth2 block decides; the
// other modes are settled by name.
bool SendableIn(const File& f, std::string_view mode) {
  if (Sendable(mode)) return true;
  return mode == "oauth2" && oauth2Fetched(Value(f.Block("auth:oauth2"), "grant_type"));
}

const Block* methodBlock(const File& f) {
  for (const BlockPtr& b : f.Blocks) {
    if (IsMethod(b->Name)) return b.get();
  }
  return nullptr;
}

std::vector<Row> rows(const Block* b) {
  std::vector<Row> out;
  for (const Pair& p : pairs(b)) {
    Row r;
    r.Key = p.Key;
    r.Value = p.Value;
    r.Enabled = !p.Disabled;
    out.push_back(std::move(r));
  }
  return out;
}

std::string textOf(const Block* b) { return b == nullptr ? std::string() : b->Text; }

// Copies the text between marks into rest and drops each closed mark with the white space before
// it. The first mark gives the type: "a @contentType(x) b @contentType(y)" becomes "a b" with type
// "x".
std::pair<std::string, std::string> splitContentType(std::string_view value) {
  constexpr std::string_view kMark = "@contentType(";
  std::string rest;
  // Optional rather than an empty string, so that "@contentType()" still counts as a mark: it is
  // cut out and the value is trimmed, though the type is empty.
  std::optional<std::string> type;
  size_t pos = 0;  // end of the last match
  for (;;) {
    size_t at = value.find(kMark, pos);
    if (at == std::string_view::npos) break;
    size_t close = value.find(')', at + kMark.size());
    // A mark that is not closed is ordinary text and stays in the value.
    if (close == std::string_view::npos) break;
    // The walk back over white space stops at pos, so it can't reach into a mark that was already
    // consumed.
    size_t start = at;
    while (start > pos && isRegexSpace(value[start - 1])) --start;
    if (!type) type = std::string(trim(value.substr(at + kMark.size(), close - at - kMark.size())));
    rest.append(value.substr(pos, start - pos));
    pos = close + 1;
  }
  // Without a mark the value goes back untrimmed; only a value that had one is trimmed below.
  if (!type) return {std::string(value), ""};
  rest.append(value.substr(pos));
  return {std::string(trim(rest)), *type};
}

// Only the last character has to be the closing parenthesis, so the path may hold some itself:
// "@file(a (1).txt)" gives "a (1).txt". "@file()" gives an empty path, which is still a file
// reference and not nullopt.
std::optional<std::string> fileRef(std::string_view value) {
  constexpr std::string_view kOpen = "@file(";
  if (!value.starts_with(kOpen) || value.size() < kOpen.size() + 1 || value.back() != ')') {
    return std::nullopt;
  }
  std::string_view path = value.substr(kOpen.size(), value.size() - kOpen.size() - 1);
  if (path.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

std::vector<Row> formRows(const Block* b) {
  std::vector<Row> out;
  for (const Pair& p : pairs(b)) {
    Row r;
    r.Key = p.Key;
    r.Enabled = !p.Disabled;
    // The type mark has to go first: fileRef wants ")" at the very end of the path reference, and
    // a trailing mark would hide it.
    auto [value, type] = splitContentType(p.Value);
    r.ContentType = std::move(type);
    if (auto path = fileRef(value)) {
      r.Type = "file";
      r.FileName = std::move(*path);
    } else {
      r.Type = "text";
      r.Value = std::move(value);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Gives path and content type of the first enabled pair that is a file reference, whatever its
// key. Pairs with plain values are passed over, and two empty strings mean that none was found.
std::pair<std::string, std::string> fileBody(const Block* b) {
  for (const Pair& p : pairs(b)) {
    if (p.Disabled) continue;
    auto [value, type] = splitContentType(p.Value);
    if (auto path = fileRef(value)) return {std::move(*path), std::move(type)};
  }
  return {"", ""};
}

// The caller has to turn an empty mode into "none" first, since here it would fall to the last
// branch and be reported as a scheme that can't be sent.
std::pair<Auth, std::string> readAuth(const File& f, std::string_view mode) {
  Auth a;
  if (mode == "none" || mode == "inherit") {
    a.Type = std::string(mode);
  } else if (mode == "basic") {
    const Block* b = f.Block("auth:basic");
    a.Type = "basic";
    a.Username = Value(b, "username");
    a.Password = Value(b, "password");
  } else if (mode == "bearer") {
    a.Type = "bearer";
    a.Token = Value(f.Block("auth:bearer"), "token");
  } else if (mode == "apikey") {
    const Block* b = f.Block("auth:apikey");
    a.Type = "apikey";
    a.Key = Value(b, "key");
    a.Value = Value(b, "value");
    a.In = Value(b, "placement") == "queryparams" ? "query" : "header";
  } else if (mode == "oauth2") {
    const Block* b = f.Block("auth:oauth2");
    std::string grant = Value(b, "grant_type");
    // Returns before the other fields are read, so the result is a bare "none". The grant is made
    // readable for the note: "authorization_code" becomes "authorization code".
    if (!oauth2Fetched(grant)) {
      a.Type = "none";
      return {a, Sprintf(kBrowserFlowNote, ReplaceAll(grant, "_", " "))};
    }
    a.Type = "oauth2";
    a.Grant = grant;
    a.AccessTokenURL = Value(b, "access_token_url");
    a.ClientID = Value(b, "client_id");
    a.ClientSecret = Value(b, "client_secret");
    a.Scope = Value(b, "scope");
    a.OAuthUsername = Value(b, "username");
    a.OAuthPassword = Value(b, "password");
    a.Prefix = Value(b, "token_header_prefix");
    a.CredentialsIn = Value(b, "credentials_placement") == "basic_auth_header" ? "basic" : "body";
    std::string placement = Value(b, "token_placement");
    a.TokenIn = placement == "url" ? "query" : "header";
    // The default prefix is only for a token sent in a header. With placement "url" an empty
    // prefix stays empty, but one set in the file is kept.
    if (a.Prefix.empty() && placement != "url") a.Prefix = "Bearer";
  } else {
    a.Type = "none";
    return {a, Sprintf(kUnsendableNote, authLabel(mode))};
  }
  return {a, ""};
}

RequestFile ReadRequest(const File& f) {
  RequestFile out;
  const Block* meta = f.Block("meta");
  // Name and seq are read before the method block is looked for, so that they are filled even when
  // the error is returned.
  out.name = Value(meta, "name");
  out.seq = parseSeq(Value(meta, "seq"));
  const Block* method = methodBlock(f);
  if (method == nullptr) {
    out.error = Error(std::string(kNoRequest));
    return out;
  }
  Request& r = out.request;
  r.Method = ToUpper(method->Name);
  r.URL = method->Value("url");

  r.Params = rows(f.Block("params:query"));
  // The older block name counts only when params:query gives no rows. A disabled pair is a row
  // too, so it is enough to keep "query" out.
  if (r.Params.empty()) r.Params = rows(f.Block("query"));
  r.PathVars = rows(f.Block("params:path"));
  r.Headers = rows(f.Block("headers"));

  std::string mode = method->Value("auth");
  if (mode.empty()) mode = "none";
  auto [auth, authNote] = readAuth(f, mode);
  r.Auth = std::move(auth);
  if (!authNote.empty()) out.notes.push_back(authNote + std::string(kKeptNote));

  // These defaults stand for an absent body, for "none" and for an unknown body type.
  r.BodyMode = "none";
  r.RawLang = "json";
  std::string body = method->Value("body");
  // A raw mode reads its own block only. If that block is missing the body is empty, even when
  // another text block has content.
  auto raw = [&](std::string lang, std::string_view block) {
    r.BodyMode = "raw";
    r.RawLang = std::move(lang);
    r.Body = textOf(f.Block(block));
  };
  if (body.empty() || body == "none") {
  } else if (body == "json") {
    raw("json", "body:json");
  } else if (body == "xml") {
    raw("xml", "body:xml");
  } else if (body == "text") {
    raw("text", "body:text");
  } else if (body == "sparql") {
    raw("text", "body:sparql");
    out.notes.emplace_back(kSparqlNote);
  } else if (body == "graphql") {
    r.BodyMode = "graphql";
  } else if (body == "multipartForm") {
    r.BodyMode = "form-data";
  } else if (body == "formUrlEncoded") {
    r.BodyMode = "urlencoded";
  } else if (body == "file") {
    r.BodyMode = "binary";
  } else {
    out.notes.push_back(Sprintf(kUnknownBodyNote, body));
  }
  // The other modes still carry the first non-empty text block, in the order json, xml, text, so
  // stored text reaches the model though the mode doesn't use it.
  if (r.BodyMode != "raw") {
    for (std::string_view lang : {"json", "xml", "text"}) {
      std::string text = textOf(f.Block("body:" + std::string(lang)));
      if (!text.empty()) {
        r.RawLang = std::string(lang);
        r.Body = std::move(text);
        break;
      }
    }
  }

  // Forms, file and GraphQL blocks are read whatever the body mode, so what an inactive mode holds
  // is in the model as well.
  r.URLEncoded = rows(f.Block("body:form-urlencoded"));
  r.FormData = formRows(f.Block("body:multipart-form"));
  auto [fileName, contentType] = fileBody(f.Block("body:file"));
  r.Binary = {std::move(fileName), std::move(contentType)};
  r.GraphQL = {textOf(f.Block("body:graphql")), textOf(f.Block("body:graphql:vars"))};

  r.PreScript = textOf(f.Block("script:pre-request"));
  // The presence of the post-response block decides, not its content: even an empty one sends the
  // tests block to Tests. Without it, tests is taken as the post-response script.
  if (const Block* post = f.Block("script:post-response")) {
    r.PostScript = post->Text;
    r.Tests = textOf(f.Block("tests"));
  } else if (const Block* tests = f.Block("tests")) {
    r.PostScript = tests->Text;
  }
  r.PreVars = rows(f.Block("vars:pre-request"));
  r.PostVars = rows(f.Block("vars:post-response"));
  r.Asserts = rows(f.Block("assert"));
  return out;
}

}  // namespace vl::bru
