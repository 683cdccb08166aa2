/*
 * Pins the accepted values, limits and exact messages of the repository rules, plus remote URL
 * parsing, git sign-in headers and API error statuses. Most tests walk a table of inputs and
 * expected results and print the input on failure, so a broken row can be found without a
 * debugger. The rows use literal values and nothing here starts git or contacts a server. Because
 * messages are compared word for word, rewording one in the code means changing its row here as
 * well.
 */
#include "gitrepo/gitrepo.h"

#include <gtest/gtest.h>

#include "gitrepo/local.h"
#include "gitrepo/provider.h"
#include "gitrepo/worktree.h"

namespace vl::gitrepo {
namespace {

// A repository that passes every rule, so a test can break one field at a time. The values are
// positional: id, name, TLS flag, path, provider, project, API base, token reference. Reordering
// the fields of Repo would shift them silently where the types agree.
Repo valid() { return Repo{"web", "Web", false, "/srv/web", "", "", "", ""}; }

// Validate reports only the first broken rule, so rows that break several rules at once show which
// one is tested earlier.
TEST(Validate, RulesInOrder) {
  struct Case {
    const char* what;
    Repo repo;
    std::string want;  // empty: passes
  };
  // Applies one change to a fresh copy of valid(), so no row can affect another.
  auto with = [](auto f) {
    Repo r = valid();
    f(r);
    return r;
  };
  // The longest id allowed; the row that appends one more letter makes 65 and must fail.
  std::string id64(64, 'a');
  std::vector<Case> cases = {
      {"valid local", valid(), ""},
      {"one letter", with([](Repo& r) { r.ID = "a"; }), ""},
      {"64 chars", with([&](Repo& r) { r.ID = id64; }), ""},
      {"65 chars", with([&](Repo& r) { r.ID = id64 + "a"; }),
       "the id must be 1-64 lowercase letters, digits, '.', '_' or '-'"},
      {"capital", with([](Repo& r) { r.ID = "Web"; }),
       "the id must be 1-64 lowercase letters, digits, '.', '_' or '-'"},
      {"leading dash", with([](Repo& r) { r.ID = "-web"; }),
       "the id must be 1-64 lowercase letters, digits, '.', '_' or '-'"},
      {"leading dot", with([](Repo& r) { r.ID = ".web"; }),
       "the id must be 1-64 lowercase letters, digits, '.', '_' or '-'"},
      {"blank name before anything after", with([](Repo& r) {
         r.Name = "   ";
         // Also a broken rule, since provider names are lower case, yet the blank name must be
         // reported first.
         r.Provider = "GitHub";
       }),
       "give the repository a name"},
      {"neither path nor provider, before provider test", with([](Repo& r) {
         // A path of blanks counts as no path, and the bad API base set next to it must stay
         // unreported because its rule comes later.
         r.Path = "  ";
         r.APIBase = "ftp://x";
       }),
       "a repository needs a local path, a provider, or both"},
      {"path only, ftp api base", with([](Repo& r) { r.APIBase = "ftp://x"; }),
       "the API base must be an http(s) URL"},
      {"capital provider", with([](Repo& r) {
         // The project is well formed, so the capital letters in the provider are the only thing
         // left to refuse.
         r.Provider = "GitHub";
         r.Project = "o/n";
       }),
       "unknown provider \"GitHub\" (github, gitlab, bitbucket or bitbucket-server)"},
      {"bitbucket-server without base", with([](Repo& r) {
         r.Provider = "bitbucket-server";
         r.Project = "P/r";
       }),
       std::string(kBitbucketServerNeedsBase)},
      {"bitbucket-server personal", with([](Repo& r) {
         r.Provider = "bitbucket-server";
         // The leading "~" is accepted here because the provider is bitbucket-server; the same
         // project would fail for github.
         r.Project = "~jdoe/tools";
         r.APIBase = "https://bb.example.com";
       }),
       ""},
      {"bitbucket-server three pieces", with([](Repo& r) {
         r.Provider = "bitbucket-server";
         // Three pieces exceed the two allowed outside gitlab, and the message is the one worded
         // for this provider.
         r.Project = "PROJ/a/b";
         r.APIBase = "https://bb.example.com";
       }),
       "the project must be PROJECT/repo (the two parts of /scm/PROJECT/repo in the clone URL)"},
      {"gitlab subgroups", with([](Repo& r) {
         r.Provider = "gitlab";
         // Four pieces lie within gitlab's range of 2 to 20.
         r.Project = "g/s1/s2/name";
       }),
       ""},
      {"gitlab one piece", with([](Repo& r) {
         r.Provider = "gitlab";
         r.Project = "name";
       }),
       "the project must be group/name (subgroups allowed)"},
      {"github empty piece", with([](Repo& r) {
         r.Provider = "github";
         // The trailing slash yields a second, empty piece, so the count of two is right and the
         // segment rule is what refuses it.
         r.Project = "owner/";
       }),
       "\"\" is not a valid project path segment"},
      {"github dotdot", with([](Repo& r) {
         r.Provider = "github";
         r.Project = "owner/..";
       }),
       "\"..\" is not a valid project path segment"},
      {"github three pieces", with([](Repo& r) {
         r.Provider = "github";
         r.Project = "a/b/c";
       }),
       "the project must be owner/name"},
      {"provider with bad base", with([](Repo& r) {
         r.Provider = "github";
         r.Project = "a/b";
         // The project is valid, so validation gets as far as the last rule, which wants a scheme
         // in front of the host.
         r.APIBase = "git.example.com";
       }),
       "the API base must be an http(s) URL"},
  };
  for (const auto& c : cases) {
    auto v = c.repo.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(v) << c.what << ": " << (v ? "" : v.error().message());
    } else {
      // ASSERT stops the test here, because the next line reads the error and a passing result has
      // none.
      ASSERT_FALSE(v) << c.what;
      EXPECT_EQ(v.error().message(), c.want) << c.what;
    }
  }
}

TEST(ValidateProject, SegmentsAndTilde) {
  struct Case {
    std::string provider;
    std::string project;
    std::string want;
  };
  // Starts with one segment and the loop adds 19, giving the 20 that gitlab allows at most; the
  // row with another "/a" has 21 and must fail.
  std::string gitlab20 = "a";
  for (int i = 1; i < 20; i++) gitlab20 += "/a";
  std::vector<Case> cases = {
      {"github", "o/n", ""},
      {"github", "o/n.js_x-1", ""},
      {"github", "o/n n", "\"n n\" is not a valid project path segment"},
      {"github", "~o/n", "\"~o\" is not a valid project path segment"},
      {"bitbucket-server", "~o/n", ""},
      {"bitbucket-server", "~~o/n", "\"~o\" is not a valid project path segment"},
      {"gitlab", gitlab20, ""},
      {"gitlab", gitlab20 + "/a", "the project must be group/name (subgroups allowed)"},
      {"bitbucket", "w/.", "\".\" is not a valid project path segment"},
  };
  for (const auto& c : cases) {
    // Calls the function directly, without the id, name and API base rules that Validate applies
    // around it.
    auto v = validateProject(c.provider, c.project);
    // A pass is turned into an empty string, so an empty want stands for success and one
    // comparison serves both outcomes.
    EXPECT_EQ(v ? "" : v.error().message(), c.want) << c.provider << " " << c.project;
  }
}

TEST(Repo, HostAndFlags) {
  struct Case {
    Repo repo;
    std::string host;
  };
  // Covers the built-in hosts, the empty answer for bitbucket-server without a base, and a base
  // whose scheme, user part, path and capitals must go while the port stays. The last row has a
  // base but no provider, which must still give an empty host.
  std::vector<Case> cases = {
      {Repo{"a", "A", false, "", "github", "o/n", "", ""}, "github.com"},
      {Repo{"a", "A", false, "", "gitlab", "o/n", "", ""}, "gitlab.com"},
      {Repo{"a", "A", false, "", "bitbucket", "o/n", "", ""}, "bitbucket.org"},
      {Repo{"a", "A", false, "", "bitbucket-server", "o/n", "", ""}, ""},
      {Repo{"a", "A", false, "", "gitlab", "o/n", "https://me:pw@GIT.Example.COM:8443/api?x#y", ""},
       "git.example.com:8443"},
      {Repo{"a", "A", false, "/x", "", "", "https://git.example.com", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.repo.Host(), c.host) << c.repo.APIBase;
  // Blanks alone are not a path, but a leading blank before real text does not make it empty.
  EXPECT_FALSE((Repo{"a", "A", false, " \t", "", "", "", ""}.HasLocal()));
  EXPECT_TRUE((Repo{"a", "A", false, " /x", "", "", "", ""}.HasLocal()));
  EXPECT_FALSE((Repo{"a", "A", false, "", "github", "", "", ""}.HasRemote()));
  EXPECT_TRUE((Repo{"a", "A", false, "", "github", "o/n", "", ""}.HasRemote()));
}

TEST(ValidRef, Table) {
  // The two sides of the length limit: 250 characters pass and 251 fail.
  std::string long250(250, 'a'), long251(251, 'a');
  for (std::string ok : {"feature/x", "release-1.2", "HEAD~2", "main^", "a+b@c",
                         "0123456789abcdef0123456789abcdef01234567", long250.c_str()}) {
    EXPECT_TRUE(ValidRef(ok)) << ok;
  }
  // Apart from the empty, dashed, doubled-dot and overlong names, these fail because a character
  // is not on the allowed list, including the line break at the end of the last one.
  for (std::string bad : {"", "-x", "a..b", "a b", "a:b", "a{b", long251.c_str(), "x\n"}) {
    EXPECT_FALSE(ValidRef(bad)) << bad;
  }
}

TEST(SharedRules, BodyDescriptionMergeKeys) {
  EXPECT_TRUE(CheckBody(std::string(65536, 'x')));
  // One byte over the limit; the message must give both the actual size and the limit.
  auto over = CheckBody(std::string(65537, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the text is 65537 bytes; the limit is 65536");

  std::string two;
  // Each "é" takes two bytes in UTF-8, so this makes 5000 bytes. The limit of 4096 then falls
  // exactly between characters, after 2048 of them, and nothing more is dropped.
  for (int i = 0; i < 2500; i++) two += "é";
  EXPECT_EQ(listDescription(two).size(), 4096u);
  // The input is 4099 bytes with its two spaces; trimming leaves 4097 and the cut removes one
  // more. Cutting first would have kept the leading space in the count and left 4095 letters.
  EXPECT_EQ(listDescription(" " + std::string(4097, 'a') + " "), std::string(4096, 'a'));
  EXPECT_EQ(listDescription("  hi \n"), "hi");
  std::string odd = std::string(4095, 'a') + "é";  // the two-byte character would straddle 4096
  EXPECT_EQ(listDescription(odd), std::string(4095, 'a'));

  struct M {
    const char* in;
    const char* out;
    const char* err;
  };
  // A null err marks a row that must succeed. "Squash" shows that method names are matched with
  // their case.
  for (auto m :
       {M{"", "merge", nullptr}, M{"merge", "merge", nullptr}, M{"squash", "squash", nullptr},
        M{"rebase", "rebase", nullptr},
        M{"Squash", nullptr, "unknown merge method \"Squash\" (merge, squash or rebase)"}}) {
    auto r = normMergeMethod(m.in);
    if (m.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), m.err);
    } else {
      EXPECT_EQ(r.value(), m.out);
    }
  }

  EXPECT_EQ(CredKey("web"), "git:web");
  // The id keeps its case in the key, unlike the host on the next line.
  EXPECT_EQ(CredKey("Web"), "git:Web");
  EXPECT_EQ(HostCredKey("Git.Example.COM:8443"), "githost:git.example.com:8443");
  EXPECT_EQ(Namespace("group/sub/name"), "group/sub");
  // A slash in first place leaves nothing before it, so the result is empty just as with no slash
  // at all.
  EXPECT_EQ(Namespace("/name"), "");
  EXPECT_EQ(Namespace("name"), "");
  EXPECT_EQ(shortSHA("0123456789abcdef0123456789abcdef01234567"), "0123456");
  EXPECT_EQ(shortSHA("abc"), "abc");
  EXPECT_TRUE(IsEmail("a@b"));
  EXPECT_FALSE(IsEmail("ab"));
}

TEST(ParseRemote, Forms) {
  struct Case {
    const char* url;
    RemoteInfo want;
  };
  // Each expected value holds provider, project and API base; {} means the remote is not
  // recognised. On the public hosts the base stays empty, and an extra path segment on github.com
  // gives {}. Other hosts count as bitbucket-server through "/scm/" in an http(s) URL, where any
  // path before it is kept in the base, or through ssh on port 7999, where the base becomes https
  // without that port. Ssh on port 22 or with no port gives {}.
  std::vector<Case> cases = {
      {"git@github.com:owner/name.git", {"github", "owner/name", ""}},
      {"https://github.com/owner/name", {"github", "owner/name", ""}},
      {"https://github.com/owner/name.git/", {"github", "owner/name", ""}},
      {"  https://user:pw@GitHub.com/owner/name.git  ", {"github", "owner/name", ""}},
      {"https://github.com/owner/name/extra", {}},
      {"https://gitlab.com/g/s/name.git", {"gitlab", "g/s/name", ""}},
      {"git@bitbucket.org:ws/slug.git", {"bitbucket", "ws/slug", ""}},
      {"https://git.example.com:8443/scm/PROJ/repo.git",
       {"bitbucket-server", "PROJ/repo", "https://git.example.com:8443"}},
      {"https://me@git.example.com/bitbucket/scm/PROJ/repo.git",
       {"bitbucket-server", "PROJ/repo", "https://git.example.com/bitbucket"}},
      {"https://git.example.com/scm/~user/repo.git",
       {"bitbucket-server", "~user/repo", "https://git.example.com"}},
      {"ssh://git@Git.Example.com:7999/proj/repo.git",
       {"bitbucket-server", "proj/repo", "https://Git.Example.com"}},
      {"ssh://git@git.example.com:22/proj/repo.git", {}},
      {"ssh://git@git.example.com/scm/proj/repo.git", {}},
      {"https://git.example.com/group/repo.git", {}},
      {"/srv/git/repo.git", {}},
      {"https://github.com", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRemote(c.url), c.want) << c.url;
}

TEST(GitAuthHeader, Providers) {
  struct Case {
    const char* provider;
    Auth auth;
    std::string want;
  };
  // Without a user name each hosted provider gets its own fixed one, while bitbucket-server gets a
  // Bearer header instead. For bitbucket, a user name with "@" is replaced by a fixed name too. An
  // empty token or an unlisted provider gives no header.
  std::vector<Case> cases = {
      {"github", {"", "tok", false}, "Authorization: " + basicAuth("x-access-token", "tok")},
      {"github", {"me", "tok", true}, "Authorization: " + basicAuth("me", "tok")},
      {"gitlab", {"", "tok", true}, "Authorization: " + basicAuth("oauth2", "tok")},
      {"bitbucket", {"", "tok", false}, "Authorization: " + basicAuth("x-token-auth", "tok")},
      {"bitbucket",
       {"a@b.c", "tok", false},
       "Authorization: " + basicAuth("x-bitbucket-api-token-auth", "tok")},
      {"bitbucket", {"me", "tok", false}, "Authorization: " + basicAuth("me", "tok")},
      {"bitbucket-server", {"", "tok", false}, "Authorization: Bearer tok"},
      {"bitbucket-server", {"me", "tok", false}, "Authorization: " + basicAuth("me", "tok")},
      {"github", {"me", "", false}, ""},
      {"gitea", {"me", "tok", false}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GitAuthHeader(c.provider, c.auth), c.want) << c.provider << " " << c.auth.Username;
  }
  // The table builds its expected values with basicAuth itself, so this literal is what pins the
  // encoding.
  EXPECT_EQ(basicAuth("x-access-token", "tok"), "Basic eC1hY2Nlc3MtdG9rZW46dG9r");
}

TEST(AuthEnv, OnlyHTTPRemotesGetTheHeader) {
  const std::string h = "Authorization: Basic eDp5";
  // Ssh, local path and file remotes take no HTTP header, so nothing is added to git's environment
  // for them.
  EXPECT_TRUE(authEnv("git@github.com:o/n.git", h).empty());
  EXPECT_TRUE(authEnv("ssh://git@host:22/o/n.git", h).empty());
  EXPECT_TRUE(authEnv("/srv/git/n.git", h).empty());
  EXPECT_TRUE(authEnv("file:///srv/git/n.git", h).empty());
  // An http(s) remote with no header to send also leaves the environment alone.
  EXPECT_TRUE(authEnv("https://host/o/n.git", "").empty());
  // The setting is tied to one server, so git does not send the header to other hosts. To build
  // its key the URL is trimmed, scheme and host are lower-cased, and the user and path are
  // dropped, while the port stays.
  EXPECT_EQ(
      authEnv(" HTTPS://me@Git.Example.com:8443/o/n.git ", h),
      (std::vector<std::string>{"GIT_CONFIG_COUNT=1",
                                "GIT_CONFIG_KEY_0=http.https://git.example.com:8443/.extraHeader",
                                "GIT_CONFIG_VALUE_0=" + h}));
}

TEST(APIError, StatusThroughWrapping) {
  // Wrap adds context around the error, and the status must still be found underneath it.
  auto e = APIError(404, "not found").Wrap("listing branches");
  EXPECT_EQ(APIErrorStatus(e), 404);
  EXPECT_EQ(APIErrorStatus(Error("plain")), 0);
  // The 2 is a system error number and must not come back as an HTTP status; 0 means there is
  // none.
  EXPECT_EQ(APIErrorStatus(Error::FromErrno("open x", 2)), 0);
}

}  // namespace
}  // namespace vl::gitrepo
