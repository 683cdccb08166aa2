/*
 * Turns repository settings and caller text into checked or normalised values, giving a Result
 * with a readable message where a rule is broken. Repo::Validate is the main path: it tests the id
 * through ValidRepoID, then the name, the source and the provider, and hands the project to
 * validateProject, which tests its path segments one by one. The smaller functions each apply one
 * rule to refs, bodies, descriptions, merge methods or credential keys.
 */
#include "gitrepo/gitrepo.h"

#include "base/format.h"
#include "base/strings.h"

namespace vl::gitrepo {
namespace {

// Plain range comparisons give the same answer in any locale, and a negative char is simply
// refused.
bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validSegment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!asciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

// The static is built on the first call, and every caller gets a reference to that same object.
const Error& ErrBadRef() {
  static const Error e = Error::Sentinel("not a valid branch, tag or commit name");
  return e;
}

// std::less<> lets a string_view be looked up without building a std::string.
const std::map<std::string, std::string, std::less<>>& ChangeKinds() {
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"ADD", "added"},    {"MODIFY", "modified"}, {"DELETE", "deleted"},
      {"MOVE", "renamed"}, {"COPY", "copied"},
  };
  return kinds;
}

bool ValidRepoID(std::string_view id) {
  // The empty test must come before id[0] is read. The first character has the stricter rule, so
  // ".web" fails while "w.eb" passes.
  if (id.empty() || id.size() > 64 || !lowerOrDigit(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!lowerOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Result<void> validateProject(std::string_view provider, std::string_view project) {
  // Empty pieces survive the split: "owner/" gives "owner" and "", passes the count and is refused
  // below as an empty segment.
  auto pieces = Split(project, "/");
  size_t max = provider == "gitlab" ? 20 : 2;
  if (pieces.size() < 2 || pieces.size() > max) {
    if (provider == "gitlab") return Fail("the project must be group/name (subgroups allowed)");
    if (provider == "bitbucket-server") {
      return Fail(
          "the project must be PROJECT/repo (the two parts of /scm/PROJECT/repo in the clone URL)");
    }
    return Fail("the project must be owner/name");
  }
  for (size_t i = 0; i < pieces.size(); i++) {
    std::string_view p = pieces[i];
    // One "~" is dropped from the first segment only: "~jdoe/tools" passes, while "~~o/n" leaves
    // "~o", which is refused and quoted that way.
    if (i == 0 && provider == "bitbucket-server" && p.starts_with('~')) p.remove_prefix(1);
    // "." and ".." consist of permitted characters, so validSegment alone would accept them.
    if (!validSegment(p) || p == "." || p == "..") {
      return Fail(Sprintf("%q is not a valid project path segment", p));
    }
  }
  return Ok();
}

std::string Repo::Host() const {
  if (Provider.empty()) return "";
  if (!APIBase.empty()) {
    std::string_view s = APIBase;
    if (auto at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
    if (auto cut = s.find_first_of("/?#"); cut != std::string_view::npos) s = s.substr(0, cut);
    if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    return ToLower(s);
  }
  if (Provider == "github") return std::string(kGitHubHost);
  if (Provider == "gitlab") return std::string(kGitLabHost);
  if (Provider == "bitbucket") return std::string(kBitbucketHost);
  return "";
}

bool Repo::HasLocal() const { return !TrimSpace(Path).empty(); }
bool Repo::HasRemote() const { return !Provider.empty() && !Project.empty(); }

Result<void> Repo::Validate() const {
  if (!ValidRepoID(ID))
    return Fail("the id must be 1-64 lowercase letters, digits, '.', '_' or '-'");
  if (TrimSpace(Name).empty()) return Fail("give the repository a name");
  if (TrimSpace(Path).empty() && Provider.empty()) {
    return Fail("a repository needs a local path, a provider, or both");
  }
  if (!Provider.empty() && Provider != "github" && Provider != "gitlab" &&
      Provider != "bitbucket" && Provider != "bitbucket-server") {
    return Fail(
        Sprintf("unknown provider %q (github, gitlab, bitbucket or bitbucket-server)", Provider));
  }
  if (Provider == "bitbucket-server" && APIBase.empty()) {
    return Fail(std::string(kBitbucketServerNeedsBase));
  }
  if (!Provider.empty()) {
    if (auto ok = validateProject(Provider, Project); !ok) return ok;
  }
  if (!APIBase.empty() && !APIBase.starts_with("https://") && !APIBase.starts_with("http://")) {
    return Fail("the API base must be an http(s) URL");
  }
  return Ok();
}

bool ValidRef(std::string_view name) {
  if (name.empty() || name.size() > 250 || name[0] == '-') return false;
  // Git reads ".." as a range between two commits, so one name must not hold it.
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (asciiAlnum(c)) continue;
    switch (c) {
      case '.':
      case '_':
      case '/':
      case '@':
      case '^':
      case '~':
      case '+':
      case '-':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<void> CheckBody(std::string_view text) {
  // Counts bytes, not characters; a text of exactly the limit passes.
  if (text.size() > kBodyLimit) {
    return Fail(Sprintf("the text is %d bytes; the limit is %d", text.size(), kBodyLimit));
  }
  return Ok();
}

std::string listDescription(std::string_view text) {
  // Trimming first keeps outer blanks from using up the limit.
  return CutAtCharacter(TrimSpace(text), kDescriptionLimit);
}

Result<std::string> normMergeMethod(std::string_view method) {
  if (method.empty()) return std::string("merge");
  if (method == "merge" || method == "squash" || method == "rebase") return std::string(method);
  return Fail(Sprintf("unknown merge method %q (merge, squash or rebase)", method));
}

std::string CredKey(std::string_view id) { return "git:" + std::string(id); }
// Host names ignore case, so spellings that differ only in case share one key; CredKey keeps the
// id as given.
std::string HostCredKey(std::string_view host) { return "githost:" + ToLower(host); }

std::string Namespace(std::string_view project) {
  auto at = project.rfind('/');
  if (at == std::string_view::npos || at == 0) return "";
  return std::string(project.substr(0, at));
}

bool IsEmail(std::string_view text) { return text.find('@') != std::string_view::npos; }

std::string shortSHA(std::string_view sha) {
  return std::string(sha.size() > kShortSHA ? sha.substr(0, kShortSHA) : sha);
}

}  // namespace vl::gitrepo
