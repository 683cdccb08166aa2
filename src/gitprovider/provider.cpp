/*
 * Picks and builds the client for a repository's hosting provider, and supplies the text work
 * around it: reading error bodies, escaping URL parts, splitting diffs, ordering lists and
 * cleaning clone addresses. Construction runs from the repository record through the refusal
 * checks to one branch per provider name, which hands the concrete client its base address,
 * credentials and HTTP client. For errors, apiMessage digs a message out of a response body,
 * APIError words a sentence around a message and attaches the status, and IsNotFound reads that
 * status back. The functions keep no state of their own between calls.
 */
#include "gitprovider/provider.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/format.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "gitprovider/bitbucket.h"
#include "gitprovider/bitbucketserver.h"
#include "gitprovider/client.h"
#include "gitprovider/github.h"
#include "gitprovider/gitlab.h"
#include "gitrepo/local.h"

namespace vl::gitprovider {
namespace {

// Counted in bytes after trimming; a text of exactly this size still passes.
constexpr size_t kPlainMessageLimit = 300;

// A member's text by the value rule: a text itself, an object's own "message", a list's texts.
std::string valueText(const json::Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_object()) {
    if (const auto* m = v.as_object().if_contains("message"); m && m->is_string()) {
      return std::string(m->as_string());
    }
    // An empty result makes apiMessage go on to its next key.
    return "";
  }
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : v.as_array()) {
      // Elements that are not strings are skipped, so ["a", 1, "b"] gives "a; b".
      if (e.is_string()) parts.emplace_back(e.as_string());
    }
    return Join(parts, "; ");
  }
  return "";
}

// Gives "" alike for a non-object, a missing member, a non-string and an empty string, so callers
// need a single emptiness test.
std::string nonEmptyMessage(const json::Value& e) {
  if (!e.is_object()) return "";
  const auto* m = e.as_object().if_contains("message");
  if (m == nullptr || !m->is_string()) return "";
  return std::string(m->as_string());
}

std::string unicodeLower(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Bytes that are not valid UTF-8 are copied as they are, one at a time. Stepping forward here
    // is also what keeps the loop from running forever on bad input.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      p++;
      left--;
      continue;
    }
    // Four bytes hold any code point in UTF-8. The lower-case form may differ in length from the
    // original, so the input advances by n while w bytes are written.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

json::Value JsonEncode(const PRDetail& d) {
  json::Value v = json::ToValue(d.pr);
  // A reference into v, so each assignment below extends the object that is returned.
  auto& o = v.as_object();
  o["body"] = d.Body;
  if (!d.HeadSHA.empty()) o["headSha"] = d.HeadSHA;
  o["mergeable"] = d.Mergeable;
  if (!d.Checks.empty()) o["checks"] = json::ToValue(d.Checks);
  o["files"] = json::ToValue(d.Files);
  o["comments"] = json::ToValue(d.Comments);
  o["additions"] = d.Additions;
  o["deletions"] = d.Deletions;
  if (d.Truncated) o["truncated"] = true;
  if (d.Viewer) o["viewer"] = json::ToValue(*d.Viewer);
  return v;
}

Error APIError(int status, std::string_view message) {
  std::string m(message);
  // An empty message would leave the sentence ending in a bare colon, so the status's reason
  // phrase takes its place.
  if (m.empty()) m = std::string(http::StatusText(status));
  std::string text;
  switch (status) {
    case 401:
      text = "the provider rejected the access token (401): " + m;
      break;
    case 403:
      text = "the access token is not allowed to do this (403): " + m;
      break;
    case 404:
      text =
          "not found on the provider (404) — check the project path, and that the token can see "
          "it: " +
          m;
      break;
    default:
      text = Sprintf("the provider answered %d: %s", status, m);
  }
  return gitrepo::APIError(status, text);
}

bool IsNotFound(const Error& e) { return gitrepo::APIErrorStatus(e) == 404; }

std::string apiMessage(std::string_view body) {
  auto parsed = json::Parse(body);
  // A body that is valid JSON but neither object nor null, such as a quoted string or a list, is
  // handled as plain text, punctuation included.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    std::string_view t = TrimSpace(body);
    // Long texts and anything containing '<', such as an HTML error page, are dropped rather than
    // shown as a message.
    if (t.size() <= kPlainMessageLimit && t.find('<') == std::string_view::npos) {
      return std::string(t);
    }
    return "";
  }
  if (parsed->is_null()) return "";
  const auto& o = parsed->as_object();
  const json::Value* errors = o.if_contains("errors");
  bool has_errors = errors && errors->is_array() && !errors->as_array().empty();
  const json::Value* message = o.if_contains("message");
  // Without a top-level message, all entry messages are joined. If no entry has one, control falls
  // through to the keys below.
  if (has_errors && (message == nullptr || message->is_null())) {
    std::vector<std::string> parts;
    for (const auto& e : errors->as_array()) {
      if (auto m = nonEmptyMessage(e); !m.empty()) parts.push_back(m);
    }
    if (!parts.empty()) return Join(parts, "; ");
  }
  // Order is precedence: the first key that yields text wins, and an empty value counts as absent.
  for (const char* key : {"message", "error_description", "error"}) {
    const json::Value* v = o.if_contains(key);
    if (v == nullptr) continue;
    std::string text = valueText(*v);
    if (text.empty()) continue;
    if (has_errors) {
      // Only the first entry is added here: message "Validation failed" with errors [{"message":
      // "No commits"}] gives "Validation failed — No commits".
      if (auto first = nonEmptyMessage(errors->as_array().front()); !first.empty()) {
        return text + " — " + first;
      }
    }
    return text;
  }
  return "";
}

std::string segEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so each byte of a multi-byte character gets its own escape, and '/' becomes
  // %2F. The unsigned type keeps c >> 4 within 0 to 15, a valid index into hex.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '@' || c == '&' ||
                c == '=' || c == '+' || c == '$';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string escRef(std::string_view name) {
  std::vector<std::string> parts;
  // Splitting first keeps the slashes themselves unescaped: "feature/a b" becomes "feature/a%20b".
  for (const auto& p : Split(name, "/")) parts.push_back(segEscape(p));
  return Join(parts, "/");
}

std::map<std::string, std::string> splitUnifiedDiff(std::string_view diff) {
  std::map<std::string, std::string> out;
  constexpr std::string_view kMark = "\ndiff --git ";
  // The added newline lets a header at the very start match the same mark as later ones. Requiring
  // a newline keeps the mark from matching in the middle of a line.
  std::string text = "\n" + std::string(diff);
  std::vector<std::string> sections;
  size_t at = text.find(kMark);
  while (at != std::string::npos) {
    size_t start = at + kMark.size();
    size_t next = text.find(kMark, start);
    sections.push_back(
        text.substr(start, next == std::string::npos ? std::string::npos : next - start));
    at = next;
  }
  for (const auto& section : sections) {
    auto lines = Split(section, "\n");
    std::string path;
    for (const auto& line : lines) {
      if (line.starts_with("+++ ")) {
        std::string_view p = std::string_view(line).substr(4);
        if (p.starts_with("b/")) p.remove_prefix(2);
        path = std::string(p);
        break;
      }
      // File headers end at the first hunk. Searching further could mistake an added line whose
      // content starts with "++ " for a path.
      if (line.starts_with("@@")) break;
    }
    // A deleted file has /dev/null as its new side, so its path is taken from the old side.
    if (path.empty() || path == "/dev/null") {
      path.clear();
      for (const auto& line : lines) {
        if (line.starts_with("--- ")) {
          std::string_view p = std::string_view(line).substr(4);
          if (p.starts_with("a/")) p.remove_prefix(2);
          path = std::string(p);
          break;
        }
      }
    }
    // Sections with neither path line, such as a pure rename, get no entry.
    if (path.empty()) continue;
    // The mark was cut off when splitting, so it is put back before the header is stripped. A
    // repeated path keeps its last section.
    out[path] = gitrepo::stripDiffHeader("diff --git " + section);
  }
  return out;
}

void sortComments(std::vector<Comment>& comments) {
  // Comparing text matches time order only while the timestamps share one format and zone. Equal
  // times keep their incoming order.
  std::stable_sort(comments.begin(), comments.end(),
                   [](const Comment& a, const Comment& b) { return a.Created < b.Created; });
}

void sortRemote(std::vector<RemoteRepo>& repos) {
  std::sort(repos.begin(), repos.end(), [](const RemoteRepo& a, const RemoteRepo& b) {
    // Names that differ only in case compare as equal, and std::sort promises no order among them.
    return unicodeLower(a.Name) < unicodeLower(b.Name);
  });
}

std::string stripUserinfo(std::string_view url) {
  size_t scheme_end = url.find("://");
  // Addresses like git@host:path have no "://" and come back whole, user part included.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(url);
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::string(url);
  }
  // The unescaped text is discarded; the call only tests whether the escapes are well formed.
  if (!http::Unescape(url, false)) return std::string(url);
  size_t auth_start = scheme_end + 3;
  // Ending the authority here keeps an '@' in the path or query from being taken for user
  // information.
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start)) + std::string(authority.substr(at + 1)) +
         std::string(url.substr(auth_end));
}

std::string pickClone(const std::vector<cloneLink>& links, std::string_view name) {
  for (const auto& l : links) {
    if (l.Name == name) return stripUserinfo(l.Href);
  }
  return "";
}

Result<std::unique_ptr<Provider>> NewProvider(const Auth& auth, const gitrepo::Repo& repo) {
  return NewProvider(auth, repo, gitrepo::CurrentDialControl());
}

Result<std::unique_ptr<Provider>> NewProvider(const Auth& auth, const gitrepo::Repo& repo,
                                              gitrepo::DialControl dial) {
  if (!repo.HasRemote()) return Fail(gitrepo::ErrNoProvider());
  if (auth.Token.empty()) return Fail(gitrepo::ErrNotSignedIn());
  // Trailing slashes go first, so a base made only of slashes counts as empty and gets the
  // fallback.
  std::string base(TrimRight(repo.APIBase, "/"));
  auto make = [&](std::string_view fallback) {
    return client(base.empty() ? std::string(fallback) : base, auth,
                  httpClient(repo.InsecureTLS, dial));
  };
  if (repo.Provider == "github") {
    std::string_view owner = repo.Project, name;
    std::string_view o, n;
    // "acme/tools" gives owner "acme" and name "tools"; without a slash the whole project stays
    // the owner and the name is empty.
    if (Cut(repo.Project, "/", &o, &n)) owner = o, name = n;
    return std::unique_ptr<Provider>(new github(make(kGitHubAPI), owner, name));
  }
  if (repo.Provider == "gitlab") {
    // The project path is passed unsplit, since GitLab projects can sit in nested groups.
    return std::unique_ptr<Provider>(new gitlab(make(kGitLabAPI), repo.Project));
  }
  if (repo.Provider == "bitbucket") {
    std::string_view workspace = repo.Project, slug;
    std::string_view w, s;
    if (Cut(repo.Project, "/", &w, &s)) workspace = w, slug = s;
    return std::unique_ptr<Provider>(new bitbucket(make(kBitbucketAPI), workspace, slug));
  }
  if (repo.Provider == "bitbucket-server") {
    // A self-hosted server has no public address to fall back on, so this check must come before
    // make("").
    if (base.empty()) return Fail(std::string(gitrepo::kBitbucketServerNeedsBase));
    return std::unique_ptr<Provider>(new bitbucketServer(make(""), repo.Project));
  }
  return Fail(Sprintf("unknown provider %q", repo.Provider));
}

}  // namespace vl::gitprovider
