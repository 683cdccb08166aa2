// Writing the workbench request back into a request file's blocks.
#include <array>

#include "base/strings.h"
#include "bru/request.h"

namespace vl::bru {
namespace {

// The auth blocks writeAuth may remove. A kind not listed here, such as auth:digest, survives a
// change to another auth type.
constexpr std::array<std::string_view, 4> kAuthBlocks = {"auth:basic", "auth:bearer", "auth:apikey",
                                                         "auth:oauth2"};

// fileValue("b.bin", "image/png") gives "@file(b.bin) @contentType(image/png)"; an empty content
// type leaves the second mark out.
std::string fileValue(std::string_view fileName, std::string_view contentType) {
  std::string v = "@file(" + std::string(fileName) + ")";
  if (!contentType.empty()) v += " @contentType(" + std::string(contentType) + ")";
  return v;
}

}  // namespace

// The copy shares its blocks with the given file, so the functions below put in new blocks and
// never edit one in place. Null stands for a request that has no file yet.
File cloneFile(const File* f) { return f == nullptr ? File{} : *f; }

// Lays the given pairs over those of the old block. A key already there keeps its position and
// takes the new value, a new key goes to the end in the order given, and a pair not mentioned,
// such as a timeout, stays as it was.
BlockPtr withPairs(const Block* old, std::string name, const std::vector<Pair>& given) {
  std::vector<Pair> out = pairs(old);
  for (const Pair& p : given) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Pair& x) { return x.Key == p.Key; });
    if (it == out.end()) {
      out.push_back({p.Key, p.Value, false});
    } else {
      it->Value = p.Value;
      // A pair switched off in the file comes back on, or the value just written would not apply.
      it->Disabled = false;
    }
  }
  return NewDict(std::move(name), std::move(out));
}

// Replaces the whole block with the rows. Keys are trimmed but values are not, and rows with a
// blank key are dropped, so " a " and "  " leave one pair, "a". If no row is left the block goes
// too.
void setRows(File& f, std::string_view name, const std::vector<Row>& rows) {
  std::vector<Pair> out;
  for (const Row& r : rows) {
    std::string_view key = trim(r.Key);
    if (key.empty()) continue;
    out.push_back({std::string(key), r.Value, !r.Enabled});
  }
  if (out.empty()) {
    f.Remove(name);
    return;
  }
  f.Set(NewDict(std::string(name), std::move(out)));
}

void setText(File& f, std::string_view name, std::string_view text) {
  if (trim(text).empty()) {
    f.Remove(name);
    return;
  }
  // A text as read stays as it is, so its block keeps its bytes: a line read with CRs at its end
  // holds them before the LF that joins it to the next. A changed text loses the CRs that end its
  // lines, which its line ends would take on the next read.
  const Block* old = f.Block(name);
  bool asRead = old != nullptr && old->Kind == KindText && old->Text == text;
  f.Set(NewText(std::string(name), asRead ? std::string(text) : withoutLineEndCR(text)));
}

// Brings the auth blocks in line with the request and returns the auth word for the method block.
// When the file's word is not sendable and the type still equals keep, nothing is touched:
// "digest" with type and keep both "none" returns "digest".
std::string writeAuth(File& f, std::string_view current, std::string_view keep, const Auth& auth) {
  if (!current.empty() && !SendableIn(f, current) && auth.Type == keep) {
    return std::string(current);
  }
  // Both are taken before the loop below, which may remove this block.
  const Block* oldOAuth = f.Block("auth:oauth2");
  const bool oldFetched = oauth2Fetched(Value(oldOAuth, "grant_type"));

  BlockPtr chosen;
  std::string word;
  const std::string& t = auth.Type;
  if (t == "none" || t == "inherit") {
    word = t;
  } else if (t == "basic") {
    chosen = NewDict("auth:basic", {{"username", auth.Username}, {"password", auth.Password}});
    word = "basic";
  } else if (t == "bearer") {
    chosen = NewDict("auth:bearer", {{"token", auth.Token}});
    word = "bearer";
  } else if (t == "apikey") {
    chosen = NewDict("auth:apikey", {{"key", auth.Key},
                                     {"value", auth.Value},
                                     {"placement", auth.In == "query" ? "queryparams" : "header"}});
    word = "apikey";
  } else if (t == "oauth2" && auth.FetchesToken()) {
    // Settings the panel does not model stay where they were; the resource owner's credentials
    // belong to the password grant only.
    Block start;
    for (const Pair& p : pairs(oldOAuth)) {
      if ((p.Key == "username" || p.Key == "password") && auth.Grant != "password") continue;
      start.Pairs.push_back(p);
    }
    // The order matters for keys the file lacks, as withPairs appends them in this sequence.
    std::vector<Pair> set = {{"grant_type", auth.Grant},
                             {"access_token_url", auth.AccessTokenURL},
                             {"client_id", auth.ClientID},
                             {"client_secret", auth.ClientSecret},
                             {"scope", auth.Scope}};
    if (auth.Grant == "password") {
      set.push_back({"username", auth.OAuthUsername});
      set.push_back({"password", auth.OAuthPassword});
    }
    set.push_back(
        {"credentials_placement", auth.CredentialsIn == "basic" ? "basic_auth_header" : "body"});
    set.push_back({"token_placement", auth.TokenIn == "query" ? "url" : "header"});
    set.push_back({"token_header_prefix", std::string(trim(auth.Prefix))});
    chosen = withPairs(&start, "auth:oauth2", set);
    word = "oauth2";
  } else if (t == "oauth2") {
    // A token typed in by hand: a bearer token, or an Authorization header with its own prefix.
    std::string_view prefix = trim(auth.Prefix);
    if (prefix.empty() || EqualFold(prefix, "Bearer")) {
      chosen = NewDict("auth:bearer", {{"token", auth.Token}});
      word = "bearer";
    } else {
      // Prefix "Token" and token "abc" become an Authorization header with the value "Token abc".
      chosen = NewDict("auth:apikey", {{"key", "Authorization"},
                                       {"value", std::string(prefix) + " " + auth.Token},
                                       {"placement", "header"}});
      word = "apikey";
    }
  } else {
    // An unknown type chooses no block, so the loop still clears the listed ones: "kerberos" over
    // a basic file leaves no auth:basic and returns keep.
    word = std::string(keep);
  }

  for (std::string_view name : kAuthBlocks) {
    if (chosen && chosen->Name == name) continue;
    // A browser-flow OAuth 2.0 setting stays whatever replaces it: the panel cannot rebuild it.
    if (name == "auth:oauth2" && !oldFetched) continue;
    f.Remove(name);
  }
  if (chosen) f.Set(std::move(chosen));
  return word;
}

// Writes the text and rows of each body kind whatever the mode, so that switching modes does not
// lose what was entered elsewhere. The mode decides just the returned body word.
std::string writeBody(File& f, std::string_view current, const Request& req) {
  std::string lang = req.RawLang == "json" || req.RawLang == "xml" ? req.RawLang : "text";
  // The request has no raw language of its own for sparql, so the file's word is what keeps such a
  // text in body:sparql.
  if (lang == "text" && current == "sparql") lang = "sparql";
  // Blocks of the other raw languages are left alone: emptying an xml body removes body:xml and
  // keeps body:json.
  setText(f, "body:" + lang, req.Body);
  setRows(f, "body:form-urlencoded", req.URLEncoded);

  std::vector<Pair> form;
  for (const Row& r : req.FormData) {
    std::string_view key = trim(r.Key);
    if (key.empty()) continue;
    std::string value = r.Type == "file" ? "@file(" + r.FileName + ")" : r.Value;
    if (!r.ContentType.empty()) value += " @contentType(" + r.ContentType + ")";
    form.push_back({std::string(key), std::move(value), !r.Enabled});
  }
  if (form.empty()) {
    f.Remove("body:multipart-form");
  } else {
    f.Set(NewDict("body:multipart-form", std::move(form)));
  }

  if (req.Binary.FileName.empty()) {
    f.Remove("body:file");
  } else {
    f.Set(NewDict("body:file", {{"file", fileValue(req.Binary.FileName, req.Binary.ContentType)}}));
  }
  setText(f, "body:graphql", req.GraphQL.Query);
  setText(f, "body:graphql:vars", req.GraphQL.Variables);

  const std::string& m = req.BodyMode;
  if (m == "raw") return lang;
  if (m == "binary") return "file";
  if (m == "graphql") return "graphql";
  if (m == "form-data") return "multipartForm";
  if (m == "urlencoded") return "formUrlEncoded";
  return "none";
}

// Works on a copy and returns it, leaving the given file as it was. The blocks this function does
// not name, such as docs, are carried over.
File WriteRequest(const File* given, std::string_view name, int64_t seq, const Request& req) {
  File f = cloneFile(given);
  f.Set(withPairs(f.Block("meta"), "meta",
                  {{"name", std::string(name)},
                   {"type", req.BodyMode == "graphql" ? "graphql" : "http"},
                   {"seq", std::to_string(seq)}}));

  std::string method = ToLower(trim(req.Method));
  if (!IsMethod(method)) method = "get";
  // Null when the file has no method block. It stays valid up to the Replace below because
  // writeAuth and writeBody touch auth and body blocks alone; the two words must be known before
  // the new method block is built.
  const Block* old = methodBlock(f);
  std::string auth = writeAuth(f, Value(old, "auth"), "none", req.Auth);
  std::string body = writeBody(f, Value(old, "body"), req);
  // The block may change its name here, from post to put for example, while its other settings
  // stay.
  f.Replace(old, withPairs(old, method, {{"url", req.URL}, {"body", body}, {"auth", auth}}));

  setRows(f, "params:query", req.Params);
  setRows(f, "params:path", req.PathVars);
  setRows(f, "headers", req.Headers);
  // Its rows reach the file as params:query above, so keeping this block would store them twice.
  f.Remove("query");
  setRows(f, "vars:pre-request", req.PreVars);
  setRows(f, "vars:post-response", req.PostVars);
  setRows(f, "assert", req.Asserts);
  setText(f, "script:pre-request", req.PreScript);
  // An older file keeps its post-response script in "tests": it stays there.
  if (f.Block("tests") != nullptr && f.Block("script:post-response") == nullptr) {
    setText(f, "tests", req.PostScript);
  } else {
    setText(f, "script:post-response", req.PostScript);
    setText(f, "tests", req.Tests);
  }
  return f;
}

}  // namespace vl::bru
