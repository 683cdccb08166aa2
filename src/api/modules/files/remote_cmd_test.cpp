#include "api/modules/files/remote_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/modules/files/stall.h"
#include "api/modules/files/upload_target.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::files {
namespace {

using ssh::testing::RunTool;

// What /bin/sh makes of a command line.
std::string Sh(const std::string& cmd, const std::vector<std::string>& env = {}) {
  auto out = RunTool({"/bin/sh", "-c", cmd}, env);
  EXPECT_TRUE(out) << cmd << ": " << (out ? "" : out.error().message());
  return out ? *out : "";
}

TEST(RemoteQuote, RoundTripsThroughTheShell) {
  for (std::string text : {"plain", "it's", "''", "a b  c", "line\nbreak", "$(touch /tmp/x)",
                           "`id`", "-rf", "*", "\\", "\"$HOME\"", ""}) {
    EXPECT_EQ(Sh("printf %s " + q(text)), text) << text;
  }
}

SSHFsRequest Req(std::string action, std::string path, std::string extra = "") {
  SSHFsRequest r;
  r.action = std::move(action);
  r.path = std::move(path);
  if (r.action == "chmod") r.mode = extra;
  if (r.action == "rename") r.newPath = extra;
  return r;
}

TEST(BuildRemoteFsCmd, EveryActionWithAndWithoutSudo) {
  struct Case {
    SSHFsRequest req;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {Req("read", "/etc/it's"), "cat -- '/etc/it'\\''s'"},
      {Req("read", ""), "cat -- '/home'"},
      {Req("stat", "/a"), "stat -c '%A %U %G %a' -- '/a'"},
      {Req("chmod", "/a b", "0755"), "chmod 0755 -- '/a b'"},
      {Req("chmod", "/a", "644"), "chmod 644 -- '/a'"},
      {Req("delete", "/srv/app/-rf"), "rm -rf --one-file-system -- '/srv/app/-rf'"},
      {Req("rename", "/a", "/b c"), "mv -f -- '/a' '/b c'"},
  };
  for (const auto& c : cases) {
    auto got = buildRemoteFsCmd(c.req);
    ASSERT_TRUE(got) << c.req.action << ": " << got.error().message();
    EXPECT_EQ(*got, c.plain);
    SSHFsRequest s = c.req;
    s.sudo = true;
    EXPECT_EQ(buildRemoteFsCmd(s).value(), "sudo " + c.plain);
  }
  auto list = buildRemoteFsCmd(Req("list", ""));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "p='/home'" + std::string(ListingScript()));
  SSHFsRequest s = Req("list", "");
  s.sudo = true;
  auto sudo_list = buildRemoteFsCmd(s).value();
  const std::string prefix = "echo ", suffix = " | base64 -d | sudo sh";
  ASSERT_TRUE(sudo_list.starts_with(prefix) && sudo_list.ends_with(suffix)) << sudo_list;
  auto decoded = Base64Decode(
      sudo_list.substr(prefix.size(), sudo_list.size() - prefix.size() - suffix.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *list);
}

TEST(BuildRemoteFsCmd, Refusals) {
  struct Case {
    SSHFsRequest req;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Req("chmod", "/a", "u+x"), "invalid mode (want octal like 644): \"u+x\""},
      {Req("chmod", "/a", "75"), "invalid mode (want octal like 644): \"75\""},
      {Req("chmod", "/a", "0789"), "invalid mode (want octal like 644): \"0789\""},
      {Req("rename", "/a"), "rename requires a new path"},
      {Req("rename", "/a", "b"), "new path must be absolute: \"b\""},
      {Req("explode", "/a"), "unknown action: explode"},
      {Req("write", "/a"), "unknown action: write"},
      {Req("delete", ""), "path is required"},
      {Req("rename", "", "/b"), "path is required"},
      {Req("chmod", "", "644"), "path is required"},
      {Req("delete", "-rf"), "path must be absolute: \"-rf\""},
      {Req("read", "--help"), "path must be absolute: \"--help\""},
      {Req("delete", "srv/app"), "path must be absolute: \"srv/app\""},
  };
  for (const auto& c : cases) {
    auto got = buildRemoteFsCmd(c.req);
    ASSERT_FALSE(got) << c.req.action << " " << c.req.path << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.error);
  }
  for (std::string p : {"/", "//", "/usr", "/etc/", "/var", "/home/../", "/./boot", "/tmp"}) {
    auto got = buildRemoteFsCmd(Req("delete", p));
    ASSERT_FALSE(got) << p;
    EXPECT_TRUE(got.error().message().starts_with("refusing to delete ")) << p;
  }
  EXPECT_TRUE(buildRemoteFsCmd(Req("delete", "/usr/local/app")));
  EXPECT_TRUE(buildRemoteFsCmd(Req("delete", "/data")));
}

// The listing run by the local shell over names that would break a line of it.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"plain.txt", "q\"uo:te", "new\nline", "back\\slash", "tab\there", "-rf", "it's"})
      ASSERT_TRUE(WriteFile(dir_.File(name), "12345").has_value());
    ASSERT_TRUE(MkdirAll(dir_.File("sub dir")).has_value());
    ASSERT_TRUE(WriteFile(dir_.File(".hidden"), "x").has_value());
  }
  std::string List(const std::vector<std::string>& env = {}) {
    SSHFsRequest r = Req("list", dir_.path());
    return Sh(buildRemoteFsCmd(r).value(), env);
  }
  static std::vector<std::string> Names(const std::string& out) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < out.size()) {
      size_t eol = out.find('\n', at);
      std::string line = out.substr(at, eol - at);
      at = eol == std::string::npos ? out.size() : eol + 1;
      // kind:"escaped":size:mtime; the escapes are those of a JSON string.
      size_t open = line.find(":\""), close = line.rfind("\":");
      names.push_back(line.substr(0, open) + " " + line.substr(open + 2, close - open - 2));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  vl::testing::TempDir dir_{"vl-listing"};
};

const std::vector<std::string> kWantNames = {
    "dir sub dir",         "file -rf",       "file back\\\\slash", "file it's",
    "file new\\u000aline", "file plain.txt", "file q\\\"uo:te",    "file tab\\u0009here"};

TEST_F(Listing, EscapesNamesInTheStatPipeline) {
  std::string out = List();
  EXPECT_EQ(Names(out), kWantNames) << out;
  EXPECT_NE(out.find("file:\"plain.txt\":5:"), std::string::npos) << out;
  EXPECT_NE(out.find("dir:\"sub dir\":0:"), std::string::npos) << out;
}

TEST_F(Listing, EscapesNamesInTheFallbackLoop) {
  // An awk that fails as the pipeline's first stage makes the loop run.
  vl::testing::TempDir bin{"vl-listing-bin"};
  ASSERT_TRUE(WriteFile(bin.File("awk"),
                        "#!/bin/sh\ncase \"$1\" in -F*) exit 1;; esac\nexec /usr/bin/awk \"$@\"\n",
                        0755)
                  .has_value());
  std::string out = List({"PATH=" + bin.path() + ":/usr/bin:/bin"});
  EXPECT_EQ(Names(out), kWantNames) << out;
  EXPECT_NE(out.find("file:\"plain.txt\":5:"), std::string::npos) << out;
}

TEST_F(Listing, NotAFolderPrintsNothing) {
  SSHFsRequest r = Req("list", dir_.File("plain.txt"));
  EXPECT_EQ(Sh(buildRemoteFsCmd(r).value()), "");
}

TEST(RemoteUploadPaths, DestAndTmpForms) {
  struct Case {
    std::string path, dest, tmp_dir;
  };
  for (const auto& c : std::vector<Case>{{"tmp/a.txt", "/tmp/a.txt", "/tmp/"},
                                         {"tmp\\a.txt", "/tmp/a.txt", "/tmp/"},
                                         {"/a.txt", "/a.txt", "/"},
                                         {"a.txt", "/a.txt", "/"},
                                         {"/srv//x/r.pdf", "/srv//x/r.pdf", "/srv//x/"}}) {
    std::string dest = RemoteDest(c.path);
    EXPECT_EQ(dest, c.dest) << c.path;
    std::string name = TempName(dest, randomUploadID());
    std::string tmp = RemoteTmp(dest, name);
    EXPECT_EQ(tmp, c.tmp_dir + name) << c.path;
    std::string base = dest.substr(dest.rfind('/') + 1);
    ASSERT_EQ(name.size(), 1 + base.size() + 11 + 12) << name;
    EXPECT_TRUE(name.starts_with("." + base + ".vl-upload-")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", name.size() - 12), std::string::npos);
  }
  EXPECT_EQ(RemoteDir("/a.txt"), "/");
  EXPECT_EQ(RemoteDir("/srv/a.txt"), "/srv");
  EXPECT_EQ(RemoteDir("a.txt"), "/");
  EXPECT_EQ(randomUploadID().size(), 32u);
  EXPECT_NE(randomUploadID(), randomUploadID());
}

TEST(UploadErrorMessage, Texts) {
  Error stall =
      Error::WithCause("upload stalled: no data reached disk for 1m0s", ErrUploadStalled());
  EXPECT_EQ(uploadErrorMessage(stall), "upload stalled: no data reached disk for 1m0s");
  EXPECT_EQ(uploadErrorMessage(stall.Wrap("copy")),
            "copy: upload stalled: no data reached disk for 1m0s");
  EXPECT_EQ(uploadErrorMessage(Error::WithCause("read: reset", Context::Canceled())),
            "upload cancelled");
  EXPECT_EQ(uploadErrorMessage(Error("remote command failed: exit 1 (nope)")),
            "remote command failed: exit 1 (nope)");
}

}  // namespace
}  // namespace vl::modules::files
