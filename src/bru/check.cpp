// Values the `.bru` text cannot carry. Written as they stand, the file would read back as
// something else or not at all, so a save refuses them before anything is written.
#include "base/format.h"
#include "base/strings.h"
#include "bru/request.h"

namespace vl::bru {
namespace {

// Takes the thing refused first and the reason second, so "the URL" with kQuotesLine names the
// field before it explains the fault.
constexpr std::string_view kCannotKeep = "%s cannot be kept in a .bru file: %s";
constexpr std::string_view kOnlyQuotes =
    "a value of only ''' reads back as the start of a multi-line value";
constexpr std::string_view kQuotesLine =
    "a line of only ''' inside a multi-line value reads back as its end";
constexpr std::string_view kNameBreak = "a name cannot hold a line break";
constexpr std::string_view kItemComma = "a secret variable's name cannot hold \",\"";

Error refuse(std::string_view what, std::string_view why) { return Errorf(kCannotKeep, what, why); }

// %q puts the key in quotes with its breaks escaped, so a key holding a line break still gives a
// one-line message.
std::string named(std::string_view label, std::string_view key) {
  return Sprintf("%s %q", label, clip(key));
}

// Callers pass a trimmed key, so only a break inside the name counts: "a\nb" is refused while
// "k\n" has become "k" and passes.
bool hasBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Why a dictionary value would not read back, or "".
std::string_view valueFault(std::string_view value) {
  // CRLF is folded to LF first, so the search and the split below see the same lines whichever
  // ending the value has. The views returned point at the constants, not at this local copy.
  std::string v = ReplaceAll(value, "\r\n", "\n");
  // A value without a break is refused only when nothing but ''' is left after trimming: " ''' "
  // is refused, "a'''b" is accepted.
  if (v.find('\n') == std::string::npos) return trim(v) == "'''" ? kOnlyQuotes : "";
  // Lines are trimmed before comparing because indentation does not protect them: "a\n  '''\nb" is
  // refused for its second line.
  for (const std::string& line : Split(v, "\n")) {
    if (trim(line) == "'''") return kQuotesLine;
  }
  return "";
}

Result<void> checkValue(std::string_view what, std::string_view value) {
  if (auto why = valueFault(value); !why.empty()) return Fail(refuse(what, why));
  return Ok();
}

// Rows are written only when their key is not blank, with the key trimmed.
Result<void> checkRows(std::string_view label, const std::vector<Row>& rows, bool multipart) {
  for (const Row& r : rows) {
    std::string_view key = trim(r.Key);
    if (key.empty()) continue;
    std::string what = named(label, key);
    // The name is tested before the value, so a row with both faults reports its name.
    if (hasBreak(key)) return Fail(refuse(what, kNameBreak));
    std::string value = r.Value;
    // Multipart rows are judged with their annotations attached. The value ''' with content type
    // a/b becomes "''' @contentType(a/b)", which is no longer only quotes and passes; for a file
    // row the Value field plays no part.
    if (multipart) {
      if (r.Type == "file") value = "@file(" + r.FileName + ")";
      if (!r.ContentType.empty()) value += " @contentType(" + r.ContentType + ")";
    }
    if (auto ok = checkValue(what, value); !ok) return ok;
  }
  return Ok();
}

}  // namespace

// Only the fields belonging to the chosen type are checked, so a leftover password of ''' under
// type "none" does not block a save. A type without a branch here has an empty list and passes.
Result<void> CheckWritable(const Auth& a) {
  std::vector<std::pair<std::string_view, const std::string*>> fields;
  if (a.Type == "basic") {
    fields = {{"the user name", &a.Username}, {"the password", &a.Password}};
  } else if (a.Type == "bearer") {
    fields = {{"the token", &a.Token}};
  } else if (a.Type == "apikey") {
    fields = {{"the API key name", &a.Key}, {"the API key value", &a.Value}};
  } else if (a.Type == "oauth2" && a.FetchesToken()) {
    fields = {{"the token URL", &a.AccessTokenURL},
              {"the client id", &a.ClientID},
              {"the client secret", &a.ClientSecret},
              {"the scope", &a.Scope},
              {"the token prefix", &a.Prefix}};
    if (a.Grant == "password") {
      fields.push_back({"the user name", &a.OAuthUsername});
      fields.push_back({"the password", &a.OAuthPassword});
    }
  } else if (a.Type == "oauth2") {
    fields = {{"the token", &a.Token}, {"the token prefix", &a.Prefix}};
  }
  for (const auto& [what, value] : fields) {
    if (auto ok = checkValue(what, *value); !ok) return ok;
  }
  return Ok();
}

// Checks run in a fixed order, URL, row lists, multipart rows, body file, then auth, and the first
// refusal is the one returned.
Result<void> CheckWritable(const Request& req) {
  if (auto ok = checkValue("the URL", req.URL); !ok) return ok;
  const std::pair<std::string_view, const std::vector<Row>*> lists[] = {
      {"query parameter", &req.Params},
      {"path variable", &req.PathVars},
      {"header", &req.Headers},
      {"form field", &req.URLEncoded},
      {"pre-request variable", &req.PreVars},
      {"post-response variable", &req.PostVars},
      {"assertion", &req.Asserts}};
  for (const auto& [label, list] : lists) {
    if (auto ok = checkRows(label, *list, false); !ok) return ok;
  }
  if (auto ok = checkRows("form field", req.FormData, true); !ok) return ok;
  if (!req.Binary.FileName.empty()) {
    // The text begins with "@file(", so it can never be only quotes; just a line of ''' inside the
    // file name or content type can be refused.
    std::string value = "@file(" + req.Binary.FileName + ")";
    if (!req.Binary.ContentType.empty()) value += " @contentType(" + req.Binary.ContentType + ")";
    if (auto ok = checkValue("the body file", value); !ok) return ok;
  }
  return CheckWritable(req.Auth);
}

Result<void> CheckWritable(const std::vector<Variable>& vars) {
  for (const Variable& v : vars) {
    std::string_view key = trim(v.Key);
    if (key.empty()) continue;
    std::string what = named(v.Secret ? "secret variable" : "variable", key);
    if (hasBreak(key)) return Fail(refuse(what, kNameBreak));
    // Secret names are written as a list whose items are separated by commas, so "a,b" would come
    // back as two variables. The value is not checked because WriteEnvironment leaves it out of
    // the file.
    if (v.Secret) {
      if (key.find(',') != std::string_view::npos) return Fail(refuse(what, kItemComma));
    } else if (auto ok = checkValue(what, v.Value); !ok) {
      return ok;
    }
  }
  return Ok();
}

}  // namespace vl::bru
