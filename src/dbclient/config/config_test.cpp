/*
 * Checks the settings code from text to disk: defaults for sparse documents, error positions,
 * round trips through Marshal and Parse, file modes on saving, the choice of path and the masking
 * of passwords. Tests that touch files work in a temporary folder, and the one for the path sets
 * TSRN_CONFIG through ScopedEnv. Round trips compare parsed values instead of the YAML text, so
 * the emitter's layout may change without breaking them.
 */
#include "dbclient/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::dbclient::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Parse, EmptyAndPartialDocumentsGetTheDefaults) {
  // Different ways of saying nothing: no text, only a comment, a key with a null value and an
  // empty mapping. None may be an error or disturb a default.
  for (std::string_view doc : {"", "# nothing yet\n", "connections:\n", "defaults: {}\n"}) {
    SCOPED_TRACE(doc);
    auto c = Parse(doc);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->Connections.empty());
    EXPECT_EQ(c->Defaults.Output, "table");
    EXPECT_EQ(c->Defaults.QueryTimeout, std::chrono::seconds(30));
    EXPECT_EQ(c->Defaults.MaxRows, 1000);
  }
}

// Covers block and flow style side by side. The colons inside the connection string need no
// quotes, because in YAML a colon separates a key only when a space or line end follows it.
TEST(Parse, ReadsConnectionsAndDefaults) {
  auto c = Parse(
      "connections:\n"
      "  app:\n"
      "    type: postgres\n"
      "    dsn: postgres://u:p@db:5432/app\n"
      "    via: env-1\n"
      "  local: {type: sqlite, dsn: /srv/a.db}\n"
      "defaults:\n"
      "  output: json\n"
      "  timeout: 1m30s\n"
      "  max_rows: 50\n");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->Connections.size(), 2u);
  EXPECT_EQ(c->Connections["app"].Type, "postgres");
  EXPECT_EQ(c->Connections["app"].DSN, "postgres://u:p@db:5432/app");
  EXPECT_EQ(c->Connections["app"].Via, "env-1");
  EXPECT_EQ(c->Connections["local"].DSN, "/srv/a.db");
  EXPECT_EQ(c->Defaults.Output, "json");
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(c->Defaults.QueryTimeout, std::chrono::seconds(90));
  EXPECT_EQ(c->Defaults.MaxRows, 50);
}

TEST(Parse, ErrorsNameLineAndColumn) {
  // Expected texts are compared as prefixes, so those ending in "line " or "timeout: " leave the
  // rest to the YAML parser or ParseDuration. Columns count from 1: in "    type: [x]" four
  // spaces, "type:" and a space fill ten columns, which puts the bracket at column 11.
  struct Case {
    std::string_view doc, want;
  } cases[] = {
      {"connections:\n  a: [1\n", "failed to parse config file: line "},
      {"connections:\n  app:\n    type: [x]\n",
       "failed to parse config file: line 3, column 11: type must be a single value"},
      {"defaults:\n  timeout: soon\n", "failed to parse config file: line 2, column 12: timeout: "},
      {"defaults:\n  max_rows: many\n",
       "failed to parse config file: line 2, column 13: max_rows: not a number: \"many\""},
      {"- a\n- b\n",
       "failed to parse config file: line 1, column 1: the document must be a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = Parse(c.doc);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
}

TEST(Marshal, RoundTrips) {
  Config c;
  c.Connections["app"] = {"postgres", "host=db password='a b' dbname=x", ""};
  // A colon followed by a space in the name and a # in the path both have a meaning in YAML, so
  // this entry comes back whole only if the emitter quotes where it must.
  c.Connections["odd: name"] = {"sqlite", "/tmp/#x.db", "env 2"};
  c.Defaults.QueryTimeout = std::chrono::seconds(5);
  c.Defaults.TransferDir = "/srv/dumps";
  auto text = Marshal(c);
  ASSERT_TRUE(text) << text.error().message();
  auto back = Parse(*text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
  EXPECT_EQ(back->Connections.size(), 2u);
  EXPECT_EQ(back->Connections["app"].DSN, c.Connections["app"].DSN);
  EXPECT_EQ(back->Connections["odd: name"].DSN, "/tmp/#x.db");
  EXPECT_EQ(back->Connections["odd: name"].Via, "env 2");
  EXPECT_EQ(back->Defaults.QueryTimeout, std::chrono::seconds(5));
  EXPECT_EQ(back->Defaults.TransferDir, "/srv/dumps");
  // With no connections at all, the emitted mapping must still be readable.
  EXPECT_TRUE(Parse(*Marshal(Config{})));
}

// Whether a connection's saver reached this machine is kept beside its destination, written
// only when it did not: documents saved before it was kept read as saved with the reach.
TEST(Marshal, KeepsWhetherTheSaverReachedThisMachine) {
  Config c;
  c.Connections["held"] = {"postgres", "postgres://db/app", "", false};
  c.Connections["open"] = {"postgres", "postgres://db/app", "", true};
  auto text = Marshal(c);
  ASSERT_TRUE(text);
  // Splitting at the key gives one part more than it has occurrences, so two parts mean it was
  // written once: for "held" and not for "open".
  EXPECT_EQ(Split(*text, "saved_reaches_local").size(), 2u) << *text;
  auto back = Parse(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->Connections["held"].SavedReachesLocal);
  EXPECT_TRUE(back->Connections["open"].SavedReachesLocal);
  // A document without the key must read as true, or connections saved earlier would lose their
  // reach.
  auto old = Parse("connections:\n  app: {type: postgres, dsn: postgres://db/app}\n");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->Connections["app"].SavedReachesLocal);
}

TEST(Files, MissingGivesDefaultsAndSaveIsAtomicKeepingTheMode) {
  TempDir dir;
  // Neither the file nor its config folder exists yet, so the first save also has to create the
  // folder.
  std::string path = JoinPath(dir.path(), "config/dbclient.yaml");
  auto missing = LoadFile(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Connections.empty());

  Config c;
  c.Connections["a"] = {"sqlite", "/x.db", ""};
  ASSERT_TRUE(SaveFile(path, c));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A rename puts a new file in place of the old one, so the changed mode survives the second save
  // only if the writer carries it over. 0640 differs from the 0600 a new file gets, which tells
  // the two apart.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  c.Connections["b"] = {"sqlite", "/y.db", ""};
  ASSERT_TRUE(SaveFile(path, c));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The second save must hold both entries, which shows that the content was replaced along with
  // the mode being kept.
  EXPECT_EQ(LoadFile(path)->Connections.size(), 2u);

  // A folder where the file should be cannot be read: an error, not the defaults.
  std::string folder = JoinPath(dir.path(), "dir.yaml");
  ASSERT_TRUE(MkdirAll(folder));
  auto unreadable = LoadFile(folder);
  // Reading a folder fails with a code other than "no such file", so LoadFile must not take its
  // branch for a missing file.
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("failed to read config file: "));
}

TEST(DefaultConfigPath, FollowsTheEnvironment) {
  {
    // The spaces around the path check the trimming. The block ends this setting before the next
    // one is made.
    ScopedEnv env("TSRN_CONFIG", "  /etc/velmora/db.yaml ");
    EXPECT_EQ(DefaultConfigPath(), "/etc/velmora/db.yaml");
  }
  // Set but empty must act like unset and fall back to the relative path.
  ScopedEnv env("TSRN_CONFIG", "");
  EXPECT_EQ(DefaultConfigPath(), "config/dbclient.yaml");
}

TEST(RedactedDocument, NoPasswordLeavesAndTheConnectionsStay) {
  // Two shapes of connection string, a URL and the user:password@tcp(host) form, since the
  // password has to be found in both.
  auto db = RedactedDocument(
      "connections:\n  a:\n    type: postgres\n    dsn: postgres://u:pw1@h/d\n"
      "  b:\n    type: mysql\n    dsn: u:pw2@tcp(h:3306)/d\n");
  ASSERT_TRUE(db);
  // Searches the whole text, not just the dsn fields, so a password left anywhere in the output is
  // caught.
  EXPECT_EQ(db->find("pw1"), std::string::npos) << *db;
  EXPECT_EQ(db->find("pw2"), std::string::npos) << *db;
  auto parsed = Parse(*db);
  ASSERT_TRUE(parsed) << *db;
  // Only the password is replaced: user, host and database stay readable, and the four-character
  // mask does not show that the password had three.
  EXPECT_EQ(parsed->Connections.at("a").DSN, "postgres://u:****@h/d");
  EXPECT_EQ(parsed->Connections.at("b").Type, "mysql");
  // Text that does not parse gives nullopt, so no part of it is passed on.
  EXPECT_EQ(RedactedDocument("connections: [\n"), std::nullopt);
}

}  // namespace
}  // namespace vl::dbclient::config
