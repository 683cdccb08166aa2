// The request runner: checks and body building, the send from the panel, the rules on the
// answer, the audit entry and the memory-timeline marker.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "api/core/config/cfg.h"
#include "api/core/exec/env_request.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/dial_reach.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/modules/api_client/internal.h"
#include "apicookies/url.h"
#include "audit/redact.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/net.h"
#include "base/random.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::api_client {
namespace {

using Steady = std::chrono::steady_clock;

// Compared after validateHTTPClientRequest has trimmed and upper-cased the method, so the set
// needs upper-case names only.
const std::set<std::string>& methods() {
  static const std::set<std::string> m = {"GET",    "POST", "PUT",    "PATCH",
                                          "DELETE", "HEAD", "OPTIONS"};
  return m;
}

// The characters HTTP allows in a header name. Spaces, colons and line breaks are outside the set,
// so a name that passes cannot end its own header line or start another.
const RE2& headerName() {
  static const RE2 re(R"(^[A-Za-z0-9!#$%&'*+\-.^_`|~]+$)");
  return re;
}

// Group 1 is the text between the braces and cannot hold a brace itself, so a match never runs
// from one placeholder into the next.
const RE2& placeholder() {
  static const RE2 re(R"(\{\{([^{}]+)\}\})");
  return re;
}

// The scheme of a URL reference as written ("" when it has none), lower-cased.
std::string schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); i++) {
    char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    // Digits and these signs count only after the first character, so a reference that starts with
    // a digit has no scheme.
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      continue;
    if (c == ':' && i > 0) return ToLower(url.substr(0, i));
    return "";
  }
  return "";
}

// Escapes the field name of a plain multipart part. A raw quote or line break would end the quoted
// name or the header line early, so a"b becomes a\"b and a newline becomes %0A. File parts use
// escapeMultipartQuotes instead, which drops line breaks.
std::string formFieldEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

// Spells a method for error texts: "POST" gives "Post". The empty method is replaced first, so
// v[0] always exists.
std::string verb(std::string_view method) {
  std::string v = ToLower(method.empty() ? "GET" : method);
  v[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
  return v;
}

// Go on sending the page's credentials only to the host first asked, or one below it.
bool sameOrSubdomain(const std::string& dest, const std::string& initial) {
  std::string d = ToLower(dest), i = ToLower(initial);
  // The added dot keeps look-alike hosts out: with "example.com" asked first, "api.example.com"
  // passes and "badexample.com" does not. It works downwards only, so a redirect from
  // "api.example.com" to "example.com" counts as leaving.
  return d == i || d.ends_with("." + i);
}

// Tells whether a query parameter's value must be hidden in logs. The name is unescaped,
// lower-cased and stripped of "-", "_" and "." first, so "X-Api-Key" is compared as "xapikey" and
// matches "apikey".
bool secretQueryName(std::string_view raw) {
  std::string name;
  for (char c : ToLower(http::Unescape(raw, true).value_or(std::string(raw))))
    if (c != '-' && c != '_' && c != '.') name += c;
  // These three are compared whole because they are common inside harmless words: "monkey"
  // contains "key" but is not hidden.
  if (name == "key" || name == "sig" || name == "pass") return true;
  for (const char* word : {"token", "secret", "password", "passwd", "pwd", "apikey", "auth",
                           "signature", "credential", "sessionid", "privatekey", "accesskey"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

// Receives one hop's answer body in chunks. The start stays in buf; a spool is opened only when
// the body outgrows it. When a Collector dies with its spool unfinished, as after a followed
// redirect, the spool deletes its file.
struct Collector {
  httpBodyStore* store = nullptr;
  std::string buf;
  std::unique_ptr<httpBodyStore::Spool> spool;
  std::optional<Error> spoolErr;
  bool filled = false;
  Steady::time_point filledAt;

  // Keeps the shown part and one byte more in memory; the rest goes to the kept file.
  bool onBody(std::string_view chunk) {
    // The extra byte tells a body of exactly kShownBody bytes from a longer one: panelResponse
    // sets Truncated only when buf has grown past kShownBody.
    constexpr size_t cap = kShownBody + 1;
    if (buf.size() < cap) {
      size_t take = std::min(cap - buf.size(), chunk.size());
      buf.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      // The time is taken once, when the shown part is complete. panelResponse ends its timing
      // there, so fetching the rest of a long body does not count.
      if (buf.size() == cap && !filled) {
        filled = true;
        filledAt = Steady::now();
      }
    }
    // What is left of chunk here did not fit in buf.
    if (chunk.empty()) return true;
    // A spool that could not be opened is not tried again for later chunks. The error stays in
    // spoolErr for the caller to report.
    if (spoolErr) return false;
    if (!spool) {
      auto sp = store->begin();
      if (!sp) {
        spoolErr = sp.error();
        return false;
      }
      spool = std::move(*sp);
      // The kept file must hold the body from its first byte, so the part in memory is written
      // before the overflow.
      if (!spool->Write(buf)) return false;
    }
    return spool->Write(chunk);
  }
};

void markHTTPRequest(moduleState& st, const http::Request& r, const std::string& url,
                     const httpClientResponse* resp, const Error* err, int64_t elapsed_ms,
                     const httpClientRequest& req) {
  // Without a marker (no memory diagnostics) the label is not even made.
  if (!st.deps.mark) return;
  api::core::MemWatchMark m;
  // An environment id may come with a request sent from the panel. The marker carries it only when
  // the send really went through that environment.
  m.EnvID = req.Via == "ssh" ? req.EnvID : "";
  m.Kind = "api";
  m.Label = httpMarkLabel(req.Method, url, req.MarkLabel, resp, err, elapsed_ms);
  m.Group = req.MarkGroup;
  m.GroupLabel = req.MarkGroupLabel;
  if (auto u = apicookies::ParseURL(url)) m.Hint = u->host;
  // A failed send or a 5xx answer is a warning. A 404 stays "info", since the server did answer.
  m.Level = (err != nullptr || (resp && resp->Status >= 500)) ? "warn" : "info";
  st.deps.mark(r, m);
}

}  // namespace

bool httpPart::isFile() const { return EqualFold(TrimSpace(Type), "file"); }

// Only the exact text "ssh" selects the environment. Any other value, "SSH" and empty included,
// means the panel.
std::string httpClientVia(const httpClientRequest& req) {
  return req.Via == "ssh" ? "ssh" : "panel";
}

// Names the cookie jar for a destination: "ssh:" plus the environment id, or "panel". Cookies
// gained through one environment are therefore not sent through another, nor from the panel.
std::string httpJarTarget(const httpClientRequest& req) {
  return req.Via == "ssh" ? "ssh:" + req.EnvID : "panel";
}

// ---- Checks and body ------------------------------------------------------------------------

std::string escapeMultipartQuotes(std::string_view s) {
  // For the quoted names in a file part's header. Backslash and quote are escaped; line breaks are
  // dropped, since they would split the header line.
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c != '\r' && c != '\n')
      out += c;
  }
  return out;
}

// Removes every header of that name, whatever its case or surrounding spaces, then appends the new
// one at the end, so exactly one is left.
std::vector<httpHeader> setHTTPHeader(std::vector<httpHeader> headers, std::string_view name,
                                      std::string_view value) {
  std::vector<httpHeader> out;
  for (auto& h : headers)
    if (!EqualFold(TrimSpace(h.Name), name)) out.push_back(std::move(h));
  out.push_back(httpHeader{std::string(name), std::string(value)});
  return out;
}

// Turns the body as the page sent it into the bytes that go out, in place. When there are parts
// they win: Body is overwritten and BodyEncoding is not looked at.
Result<void> buildHTTPClientBody(httpClientRequest& req) {
  if (!req.Parts.empty()) {
    // By the measure begin() checks, where 16 gives 32 characters, this gives 60, within the 70
    // that multipart allows for a boundary.
    std::string boundary = RandomHex(30);
    std::string body;
    bool first = true;
    // Starts a part. The line break before the boundary belongs to the delimiter, not to the
    // previous part's data, so the first part goes without it. The headers passed in end with one
    // line break, and the one added here makes the blank line that closes them.
    auto open = [&](const std::string& headers) {
      body += first ? "--" : "\r\n--";
      first = false;
      body += boundary + "\r\n" + headers + "\r\n";
    };
    for (const auto& p : req.Parts) {
      std::string name(TrimSpace(p.Name));
      // A part without a name is skipped rather than refused, like a header without a name.
      if (name.empty()) continue;
      if (p.isFile()) {
        auto data = Base64Decode(p.DataB64);
        if (!data) return Fail(Sprintf("the file attached to %q could not be decoded", name));
        // The content type goes into the part header unquoted and unescaped, so a line break in it
        // is refused instead of encoded.
        std::string ctype(TrimSpace(p.ContentType));
        if (ctype.find_first_of("\r\n") != std::string::npos)
          return Fail(Sprintf("the content type on %q must not contain a line break", name));
        if (ctype.empty()) ctype = "application/octet-stream";
        open("Content-Disposition: form-data; name=\"" + escapeMultipartQuotes(name) +
             "\"; filename=\"" + escapeMultipartQuotes(p.FileName) +
             "\"\r\nContent-Type: " + ctype + "\r\n");
        body += *data;
      } else {
        open("Content-Disposition: form-data; name=\"" + formFieldEscape(name) + "\"\r\n");
        body += p.Value;
      }
    }
    // The two dashes after the boundary mark the end of the whole body.
    body += "\r\n--" + boundary + "--\r\n";
    req.Body = std::move(body);
    // A Content-Type the page set must give way: only this one names the boundary just drawn, and
    // without it the receiver could not split the body.
    req.Headers = setHTTPHeader(std::move(req.Headers), "Content-Type",
                                "multipart/form-data; boundary=" + boundary);
    return Ok();
  }
  if (EqualFold(req.BodyEncoding, "base64")) {
    auto data = Base64Decode(req.Body);
    if (!data) return Fail("the request body could not be decoded: illegal base64 data");
    req.Body = std::move(*data);
  }
  return Ok();
}

// Checks the request and normalises it in place: method, URL, body and timeout are ready to send
// afterwards. The send functions rely on that, so it has to run before them. The first rule that
// fails gives the message.
Result<void> validateHTTPClientRequest(httpClientRequest& req) {
  req.Method = ToUpper(TrimSpace(req.Method));
  if (req.Method.empty()) req.Method = "GET";
  if (!methods().contains(req.Method)) return Fail(Sprintf("method %q is not allowed", req.Method));
  req.URL = std::string(TrimSpace(req.URL));
  std::string scheme = schemeOf(req.URL);
  // Three cases: a foreign scheme such as "ftp" is refused, text with neither scheme nor "://" is
  // refused, and something like "://x" goes on to the parser for a more exact message.
  if (scheme != "http" && scheme != "https") {
    // A reference the parser cannot read at all is reported as such first.
    if (!scheme.empty() || req.URL.find("://") == std::string::npos) {
      return Fail("only http and https URLs are supported");
    }
  }
  auto url = apicookies::ParseURL(req.URL);
  if (!url) return Fail(Sprintf("could not parse the URL: %v", url.error()));
  // Checked again on the parsed result, because the test above lets text without a readable scheme
  // through.
  if (url->scheme != "http" && url->scheme != "https")
    return Fail("only http and https URLs are supported");
  if (url->host.empty()) return Fail("the URL has no host");
  if (req.Asserts.size() > kMaxRules || req.PostVars.size() > kMaxRules ||
      req.FolderVars.size() > kMaxRules)
    return Fail(
        Sprintf("a request can carry at most %d assertions, %d variables and %d folder variables",
                kMaxRules, kMaxRules, kMaxRules));
  for (const auto& h : req.Headers) {
    std::string name(TrimSpace(h.Name));
    if (name.empty()) continue;
    if (!RE2::FullMatch(name, headerName()))
      return Fail(Sprintf("header name %q is not valid", name));
    // Without this a value could carry further header lines of its own into the request.
    if (h.Value.find_first_of("\r\n") != std::string::npos)
      return Fail(Sprintf("header %q must not contain a line break", name));
  }
  // This limit applies to Body as it arrived, before any base64 is decoded. Multipart parts are
  // not in Body yet, so only the larger limit after building covers them.
  if (req.Body.size() > kRawBodyLimit)
    return Fail(Sprintf("request body is larger than the %d KB limit", kRawBodyLimit / 1024));
  if (auto ok = buildHTTPClientBody(req); !ok) return ok;
  if (req.Body.size() > kBuiltBodyLimit)
    return Fail(Sprintf("request body is larger than the %d MB limit", kBuiltBodyLimit >> 20));
  // Zero and negative values mean the default of 30 seconds, and 500 becomes 120. The value is
  // always from 1 to 120 afterwards.
  if (req.TimeoutSec <= 0) req.TimeoutSec = 30;
  if (req.TimeoutSec > 120) req.TimeoutSec = 120;
  if (req.Via == "ssh" && TrimSpace(req.EnvID).empty())
    return Fail("running from an environment needs one to be chosen");
  return Ok();
}

// ---- Answers, rules and labels -----------------------------------------------------------

void sortHeaders(std::vector<httpHeader>& headers) {
  // Stable, so headers that share a name, such as several Set-Cookie lines, keep the order in
  // which they were received.
  std::stable_sort(headers.begin(), headers.end(), [](const httpHeader& a, const httpHeader& b) {
    return ToLower(a.Name) < ToLower(b.Name);
  });
}

std::string fillReadVars(std::string_view text,
                         const std::map<std::string, apirules::VarResult>& vars) {
  // Text without a placeholder, or with no variables to fill in, comes back unchanged without
  // running the expression.
  if (vars.empty() || text.find("{{") == std::string_view::npos) return std::string(text);
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  // One pass from left to right. With id = 7, "a{{id}}b" matches at 1: "a" and "7" are written,
  // pos becomes 7, and the tail "b" follows after the loop, giving "a7b". Values put in are not
  // scanned again, so a value that contains braces is not expanded.
  while (pos <= text.size() &&
         placeholder().Match(in, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string whole(groups[0].data(), groups[0].size());
    std::string name(TrimSpace(std::string_view(groups[1].data(), groups[1].size())));
    // The placeholder itself is the default: an unknown name, or a field that is not found, stays
    // visible in the text.
    std::string repl = whole;
    if (auto it = vars.find(name); it != vars.end()) {
      // A variable with exactly this name wins. Only otherwise is the name read as a path into the
      // JSON of another variable.
      repl = it->second.Value;
    } else if (auto fp = apirules::FieldPath(name)) {
      auto root = vars.find(fp->first);
      if (root != vars.end() && !root->second.JSON.empty()) {
        if (auto t = apirules::FieldText(root->second.JSON.text, fp->second)) repl = *t;
      }
    }
    out += repl;
    pos = start + groups[0].size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

void applyHTTPRules(httpClientResponse& resp, const httpClientRequest& req) {
  // Nothing to work out, so the headers and body are not copied either.
  if (req.Asserts.empty() && req.PostVars.empty() && req.FolderVars.empty()) return;
  apirules::Response res;
  res.Status = resp.Status;
  res.StatusText = resp.StatusText;
  for (const auto& h : resp.Headers) res.Headers.push_back({h.Name, h.Value});
  // The rules see the shown part of the body only. Truncated goes along so that a cut body can be
  // told from a whole one.
  res.Body = resp.Body;
  res.TimeMS = resp.TimeMS;
  res.Truncated = resp.Truncated;
  // Holds the values assertions may refer to. Folder variables go in first and the request's own
  // after them, so on an equal name the request's value replaces the folder's. The answer still
  // lists both.
  std::map<std::string, apirules::VarResult> table;
  for (const auto& rule : req.FolderVars) {
    auto v = apirules::Extract(res, rule.Name, rule.Expr);
    // Only values that were found enter the table. A failed one is still reported, but a
    // placeholder for it stays unfilled. The copy must come before the move below.
    if (v.Set) table[v.Name] = v;
    resp.FolderVars.push_back(std::move(v));
  }
  for (const auto& rule : req.PostVars) {
    auto v = apirules::Extract(res, rule.Name, rule.Expr);
    if (v.Set) table[v.Name] = v;
    resp.Vars.push_back(std::move(v));
  }
  // Assertions run last because their rules may use any variable read above.
  for (const auto& a : req.Asserts)
    resp.Assertions.push_back(apirules::Assert(res, a.Expr, fillReadVars(a.Rule, table)));
}

std::string httpMarkLabel(std::string_view method, std::string_view url,
                          std::string_view mark_label, const httpClientResponse* resp,
                          const Error* send_error, int64_t elapsed_ms) {
  std::string head(TrimSpace(mark_label));
  if (head.empty()) {
    std::string path;
    auto u = apicookies::ParseURL(url);
    if (!u || u->host.empty()) {
      // The address could not be taken apart, so it is used as written up to the first "?" or "#".
      path = std::string(url.substr(0, url.find_first_of("?#")));
    } else {
      path = u->path.empty() ? "/" : u->path;
    }
    head = ToUpper(TrimSpace(method)) + " " + audit::Redact(path);
  }
  std::string outcome =
      (send_error != nullptr || resp == nullptr) ? "error" : std::to_string(resp->Status);
  std::string label = head + " \u2192 " + outcome + " (" + std::to_string(elapsed_ms) + " ms)";
  // Counts characters, not bytes, so a multi-byte one is never split. cut is the byte offset after
  // kMarkLabel - 1 characters, which leaves room for the ellipsis. With a limit of 5, "abcdefg"
  // becomes "abcd…", while "abcde" stays whole.
  size_t points = 0, cut = 0;
  for (size_t i = 0; i < label.size();) {
    size_t n = DecodeRune(std::string_view(label).substr(i)).second;
    if (points == kMarkLabel - 1) cut = i;
    points++;
    i += n;
  }
  if (points > kMarkLabel) label = label.substr(0, cut) + "\u2026";
  return label;
}

// Hides secrets in an error text before it is logged or shown. The whole URL is replaced first,
// while its spelling still matches, then the password alone, then whatever audit::Redact
// recognises.
std::string redactFailure(std::string_view text, std::string_view url) {
  std::string out(text);
  if (!url.empty()) out = ReplaceAll(out, url, redactURL(url));
  // The user-info password, where the text shows the URL in another spelling (parsed, quoted,
  // decoded).
  std::string_view rest = url;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" and the first colon bound the password. In "u@h:80" the colon comes after the
    // "@", so it belongs to the port and there is no password.
    size_t at = auth.rfind('@');
    size_t colon = auth.find(':');
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      std::string raw(auth.substr(colon + 1, at - colon - 1));
      // Both spellings are tried: for "u:p%40ss@h" the text may show "p%40ss" or the decoded
      // "p@ss".
      for (const std::string& pw : {raw, PercentDecode(raw)}) {
        if (pw.empty()) continue;
        // A short password is replaced only between its colon and "@". Replacing "ab" everywhere
        // would garble the message.
        out = ReplaceAll(out, ":" + pw + "@", ":[REDACTED]@");
        // A password long enough not to be part of ordinary words is hidden wherever it stands.
        if (pw.size() >= 4) out = ReplaceAll(out, pw, "[REDACTED]");
      }
    }
  }
  return audit::Redact(out);
}

std::string redactURL(std::string_view url) {
  std::string out(url);
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t authStart = scheme + 3;
    // The authority ends at the first of these characters, so an "@" in the path or query is not
    // taken for the end of the user info.
    size_t authEnd = out.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) authEnd = out.size();
    size_t at = out.rfind('@', authEnd - 1);
    if (at != std::string::npos && at >= authStart) {
      size_t colon = out.find(':', authStart);
      if (colon != std::string::npos && colon < at)
        out.replace(colon + 1, at - colon - 1, "[REDACTED]");
    }
  }
  // Looked up only now, because hiding the password may have moved everything after it.
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t hash = out.find('#', q);
  std::string query =
      out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::vector<std::string> pairs = Split(query, "&");
  for (auto& p : pairs) {
    std::string_view name, value;
    // Cut splits at the first "=", so in "token=a=b" all of "a=b" is hidden. A pair without "=" or
    // with an empty value stays as it is.
    if (Cut(p, "=", &name, &value) && secretQueryName(name) && !value.empty())
      p = std::string(name) + "=[REDACTED]";
  }
  std::string rebuilt = out.substr(0, q + 1) + Join(pairs, "&");
  if (hash != std::string::npos) rebuilt += out.substr(hash);
  return rebuilt;
}

// ---- The send from the panel ------------------------------------------------------------

namespace {

// The page's headers as sent on every hop. Setting replaces: of headers that share a canonical
// name only the last one is sent.
http::HeaderMap panelHeaders(const httpClientRequest& req) {
  http::HeaderMap base;
  for (const auto& h : req.Headers) {
    std::string_view name = TrimSpace(h.Name);
    // Names are brought to one spelling first, so "x-id" and "X-Id" are the same header here.
    if (!name.empty()) base.Set(http::CanonicalHeaderKey(name), h.Value);
  }
  // The framing is the client's own, as with any standard client.
  base.Del("Content-Length");
  base.Del("Transfer-Encoding");
  return base;
}

// Where one hop of a send stands: redirects move it on.
struct panelHop {
  apicookies::URL url;
  std::string method;
  std::string body;
};

// One hop's request: the page's headers without its credentials when the hop left the host it
// named, the jar's cookies for the hop's address, the time left, and the egress guard on every
// connection.
http::ClientRequest hopRequest(const Context& ctx, const moduleState& st,
                               const httpClientRequest& req, const http::HeaderMap& base,
                               const std::string& initialHost, apicookies::Request& view,
                               const panelHop& hop, Duration left) {
  http::ClientRequest creq;
  creq.ctx = ctx;
  creq.method = hop.method;
  creq.url = hop.url.text;
  // A copy for this hop. The removals below do not touch base, so a redirect back to the first
  // host carries the credentials again.
  creq.header = base;
  // No form content type the page did not ask for.
  creq.omit_headers = {"Content-Type"};
  // A page that names its own Accept-Encoding reads the answer as it was sent.
  creq.raw_encoding = base.Has("Accept-Encoding");
  // Credentials the page set go to the host it named (or one below it) only.
  if (!sameOrSubdomain(hop.url.host, initialHost)) {
    for (const char* h :
         {"Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
      creq.header.Del(h);
  }
  // Runs after the removal above: on a foreign host only the jar's cookies are sent. Otherwise the
  // page's own come first, so "a=1" with b=2 in the jar gives "a=1; b=2".
  auto cookies = view.Cookies(hop.url);
  if (!cookies.empty()) {
    std::vector<std::string> pairs;
    for (const auto& [n, v] : cookies) pairs.push_back(n + "=" + v);
    std::string joined = Join(pairs, "; ");
    std::string own = creq.header.Get("Cookie");
    creq.header.Set("Cookie", own.empty() ? joined : own + "; " + joined);
  }
  creq.body = hop.body;
  // Connecting and the whole exchange share what is left of the request's time.
  creq.timeout = left;
  creq.connect_timeout = left;
  // Redirects are followed by runHTTPRequestFromPanel, since each hop needs its own choice of
  // credentials, cookies and remaining time.
  creq.max_redirects = 0;
  creq.insecure_skip_verify = req.Insecure;
  // With a proxy between, the address rule below would see the proxy's address instead of the
  // destination's.
  creq.no_proxy = true;
  creq.http1_only = true;
  // Every connection, a redirect's included, carries the caller's reach of this machine.
  std::function<Result<void>(const std::string&)> dial_rule;
  if (st.deps.dial_control) {
    dial_rule = [dial = st.deps.dial_control](const std::string& address) {
      return dial("tcp", address);
    };
  }
  creq.address_rule = api::core::DialReachRule(ctx, std::move(dial_rule));
  return creq;
}

// The next hop when the answer is a redirect the request follows, nothing when the answer is
// the result. 301, 302 and 303 turn everything but GET and HEAD into a GET without a body.
Result<std::optional<panelHop>> redirectHop(const httpClientRequest& req, const panelHop& hop,
                                            const http::ClientResponse& cres) {
  const int status = cres.status;
  std::string location = cres.header.Get("Location");
  bool redirect =
      (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
      !location.empty();
  // An empty optional is not a failure: it tells the caller to return this answer as the result. A
  // redirect status without a Location ends here too.
  if (!req.FollowRedirects || !redirect) return std::optional<panelHop>();
  auto next = apicookies::ResolveURL(hop.url, location);
  if (!next)
    return Fail(Sprintf("%s %q: failed to parse Location header %q", verb(hop.method), hop.url.text,
                        location));
  // Validation saw only the first URL, so a redirect's scheme has to be checked here.
  if (next->scheme != "http" && next->scheme != "https")
    return Fail(Sprintf("%s %q: unsupported protocol scheme %q", verb(hop.method), next->text,
                        next->scheme));
  panelHop out{std::move(*next), hop.method, hop.body};
  // A 302 to a POST goes on as a GET with no body. 307 and 308 skip this block and repeat the same
  // method and body.
  if (status == 301 || status == 302 || status == 303) {
    if (out.method != "GET" && out.method != "HEAD") out.method = "GET";
    out.body.clear();
  }
  return std::optional<panelHop>(std::move(out));
}

// The response record of the final answer: status line, the shown body and its time, the
// headers as received (less the encoding the client took off), and the jar's view.
httpClientResponse panelResponse(const http::ClientResponse& cres, const http::HeaderMap& base,
                                 const Collector& col, Steady::time_point start,
                                 apicookies::Request& view) {
  // start is the beginning of the whole request, so the time includes earlier redirects. A body
  // that never filled the buffer is timed to this moment.
  Steady::time_point end = col.filled ? col.filledAt : Steady::now();
  httpClientResponse resp;
  resp.Status = cres.status;
  std::string st_text = cres.status_text;
  std::string code = std::to_string(cres.status);
  // The status text may carry the code in front: "200 OK" becomes "OK".
  if (st_text.starts_with(code)) st_text = st_text.substr(code.size());
  resp.StatusText = std::string(TrimSpace(st_text));
  size_t shown = std::min(col.buf.size(), kShownBody);
  resp.Body = col.buf.substr(0, shown);
  resp.TimeMS = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  // Counts the shown bytes only. keepHTTPBody sets FullSize when the body is kept.
  resp.Size = static_cast<int64_t>(shown);
  resp.Truncated = col.buf.size() > kShownBody;
  resp.Via = "panel";
  // An answer the client decoded on its own no longer has the encoding or length it was sent
  // with.
  bool decoded = !base.Has("Accept-Encoding") && cres.header.Has("Content-Encoding");
  for (const auto& [name, values] : cres.header.entries()) {
    if (decoded && (name == "Content-Encoding" || name == "Content-Length")) continue;
    for (const auto& v : values) resp.Headers.push_back(httpHeader{name, v});
  }
  sortHeaders(resp.Headers);
  resp.JarCookies = view.Sent();
  resp.KeptCookies = view.Kept();
  return resp;
}

}  // namespace

// Sends the request and follows redirects hop by hop until an answer is final, a step fails or the
// time runs out. Expects a validated request.
Result<httpClientResponse> runHTTPRequestFromPanel(const Context& ctx, moduleState& st,
                                                   httpClientRequest& req) {
  auto first = apicookies::ParseURL(req.URL);
  if (!first) return Fail(Sprintf("%s %q: %v", verb(req.Method), req.URL, first.error()));
  const http::HeaderMap base = panelHeaders(req);
  // Without a jar from the caller a temporary one is used, so cookies set by one hop still reach
  // the next.
  std::shared_ptr<apicookies::Jar> jar = req.jar ? req.jar : std::make_shared<apicookies::Jar>();
  apicookies::Request view = jar->For(base.Values("Cookie"));
  const std::string initialHost = first->host;

  const Steady::time_point start = Steady::now();
  // One deadline covers all hops. Each hop gets only what the earlier ones left over.
  const Steady::time_point deadline = start + std::chrono::seconds(req.TimeoutSec);
  panelHop hop{*first, req.Method, req.Body};
  for (;;) {
    Duration left = std::chrono::duration_cast<Duration>(deadline - Steady::now());
    if (left <= Duration::zero())
      return Fail(Sprintf("%s %q: timeout: the request took longer than %ds", verb(hop.method),
                          hop.url.text, req.TimeoutSec));
    http::ClientRequest creq = hopRequest(ctx, st, req, base, initialHost, view, hop, left);
    // New for each hop, so the body of a redirect answer does not mix with the final one.
    Collector col;
    col.store = &st.bodies;
    creq.on_body = [&col](std::string_view chunk) { return col.onBody(chunk); };
    // Takes the status and headers when http::Do fails midway. A status of 0 means no answer had
    // begun.
    http::ClientResponse partial;
    creq.partial = &partial;

    auto got = http::Do(creq);
    std::optional<Error> restError;
    http::ClientResponse cres;
    if (!got) {
      // A failure after the shown part was in still answers with it; only keeping the rest
      // failed.
      if (!col.filled || partial.status == 0) return Fail(got.error());
      restError = got.error();
      cres = std::move(partial);
    } else {
      cres = std::move(*got);
    }
    // Before the redirect is followed, so that a cookie set by this answer, as after a login, goes
    // out with the next hop.
    view.SetCookieLines(hop.url, cres.header.Values("Set-Cookie"));

    // An answer whose body broke off is returned as the result, even if it is a redirect.
    if (!restError) {
      auto next = redirectHop(req, hop, cres);
      if (!next) return Fail(next.error());
      if (*next) {
        hop = std::move(**next);
        continue;
      }
    }
    httpClientResponse resp = panelResponse(cres, base, col, start, view);
    // keepHTTPBody calls this only for a long or non-text body. Errors go first. A spool already
    // holds the whole body; without one everything is in col.buf, and put writes it to a file now.
    keepHTTPBody(resp, resp.Body, resp.Truncated, [&]() -> Result<keptInfo> {
      if (restError) return Fail(*restError);
      if (col.spoolErr) return Fail(*col.spoolErr);
      if (col.spool) return st.bodies.finish(std::move(col.spool), req.owner);
      return st.bodies.put(req.owner, col.buf);
    });
    return resp;
  }
}

// ---- The route -------------------------------------------------------------------------------

void handleHTTPRequest(moduleState& st, http::ResponseWriter& w, http::Request& r) {
  // The checks up to the validation end the request with a plain return, since the helper called
  // has already written the refusal.
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  httpClientRequest req;
  if (!httpx::DecodeBody(w, r, req, kRequestJSONLimit, "invalid request")) return;
  if (!req.EnvID.empty() && !api::core::EnsureEnvAllowed(w, r, req.EnvID)) return;
  // A send from the panel needs no environment, so it gets a default reach that lets it pass the
  // next line.
  auto reach = req.Via == "ssh" ? api::core::EnsureEnvReachByID(w, r, req.EnvID)
                                : std::optional<api::core::EnvReach>(std::in_place);
  if (!reach) return;
  if (auto ok = validateHTTPClientRequest(req); !ok)
    return api::core::WriteJSONError(w, 400, ok.error().message());
  // Sent from the panel, the request and its token fetch leave from this machine: a destination
  // here needs the caller's reach of it, refused before anything is dialled.
  const Context ctx = api::core::CallerReach(r);
  if (req.Via != "ssh") {
    std::vector<std::string> urls{req.URL};
    if (req.OAuth2) urls.push_back(req.OAuth2->AccessTokenURL);
    for (const auto& u : urls) {
      // An address that does not parse is passed over here. The request's own was already parsed
      // during validation.
      auto parsed = apicookies::ParseURL(TrimSpace(u));
      if (parsed && !api::core::EnsureDialReach(w, r, ctx, parsed->host)) return;
    }
  }
  auto [user, role] = api::core::RequestUser(r);
  // Bodies and jars belong to the caller within its workspace: the same token name in two
  // workspaces is two callers.
  const std::string workspace = callerKey(r).first;
  // The download route builds the same key from its caller, so only this caller can fetch the body
  // kept for this answer.
  req.owner = ownerKey(workspace, user);
  req.jar = st.jars.jar(workspace, user, httpJarTarget(req));
  // Taken before the token step, so the marker and the audit entry name the address as it was
  // validated.
  const std::string url = req.URL;

  auto store = api::core::Cfg(r);
  // Takes its request by value: a send may change or consume its copy, while req stays whole for
  // the marker, the audit entry and the rules.
  httpSendFunc send = [&st, &ctx, store,
                       reach = *reach](httpClientRequest q) -> Result<httpClientResponse> {
    // Every send of this request, a token fetch among them.
    q.refuse_this_machine = reach.refuse_this_machine;
    if (q.Via == "ssh") return runHTTPRequestOverSSH(ctx, st, store, std::move(q));
    return runHTTPRequestFromPanel(ctx, st, q);
  };

  // From here on exactly one of failure and resp ends up set. The code below relies on that when
  // it reads *resp without a check.
  std::optional<Error> failure;
  std::optional<httpClientResponse> resp;
  std::optional<httpOAuthResult> oauth;
  if (req.OAuth2) {
    auto applied = applyHTTPOAuth(st, send, workspace, req);
    if (applied)
      oauth = std::move(*applied);
    else
      failure = applied.error();
  }
  // When the token step fails nothing is sent and no marker is made, but the audit entry is still
  // written.
  if (!failure) {
    Steady::time_point start = Steady::now();
    Result<httpClientResponse> sent = send(req);
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
    if (sent) {
      resp = std::move(*sent);
      resp->OAuth2 = oauth;
    } else {
      failure = sent.error();
    }
    markHTTPRequest(st, r, url, resp ? &*resp : nullptr, failure ? &*failure : nullptr, elapsed,
                    req);
  }

  // Written for failed sends as well, and before the reply.
  audit::Entry e;
  e.User = user;
  e.Role = role;
  e.Action = "http.request";
  e.Target = httpClientVia(req) + ":" + req.EnvID;
  // Redacted before it is cut to length: a secret cut in half might no longer be recognised.
  e.Detail = audit::Truncate(audit::Redact(req.Method + " " + redactURL(url)), kAuditDetail);
  // The same redacted text goes to the audit log and to the caller.
  const std::string failed = failure ? redactFailure(failure->message(), url) : std::string();
  e.Result = failure ? "error: " + failed : std::to_string(resp->Status);
  e.Remote = r.remote_addr;
  api::core::AuditLog(r, e);

  // A redirect or token address that led here was refused before it was dialled.
  if (failure && IsThisMachineRefusal(*failure)) return api::core::RefuseRequest(w, r, failed);
  if (failure) return api::core::WriteJSONError(w, 502, failed);
  // Only a real answer is judged. The rules come after the audit entry, so their results are not
  // in it.
  applyHTTPRules(*resp, req);
  api::core::WriteJSON(w, 200, *resp);
}

}  // namespace vl::modules::api_client
