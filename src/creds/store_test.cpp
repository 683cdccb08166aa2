/*
 * Runs the vault against real files in a temporary folder and against a shared in-memory document.
 * The tests cover the stored format, the rules for empty values, the choice of key, and import and
 * export. Others damage the document or the key file and check that the bytes on disk stay
 * untouched. The last ones put the vault under stress, with many threads changing one document and
 * with a writer process killed at a random moment.
 */
#include "creds/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "creds/key.h"

namespace vl::creds {
namespace {

using namespace std::chrono_literals;

using vl::testing::ScopedEnv;
using vl::testing::TempDir;

// Permission bits only. A failed stat gives 0, so a missing file also fails a comparison with
// 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Clears VL_CRED_KEY for the test, so that a value set in the surrounding environment cannot
// replace the key file. dir is declared first because both paths are built from it. The config
// folder is not created here: tests that write into it directly have to make it, while the others
// rely on the vault to do so.
class VaultTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv no_key{"VL_CRED_KEY", nullptr};
  std::string path = dir.File("config/credentials.json");
  std::string key_path = dir.File("config/cred.key");
};

TEST_F(VaultTest, SealsPasswordsAndWritesTheDocument) {
  auto v = NewStore(path);
  ASSERT_TRUE(v->Set("prod", "deploy", "s3cret"));
  ASSERT_TRUE(v->Set("a-first", "", "pw"));
  auto e = v->Get("prod");
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.username, "deploy");
  EXPECT_EQ(e.password, "s3cret");
  EXPECT_EQ(v->Password("a-first"), "pw");

  std::string doc = *ReadFile(path);
  EXPECT_EQ(doc.find("s3cret"), std::string::npos);
  // "a-first" was stored second but comes first, since the ids are sorted. Its empty user name is
  // omitted, which makes the password its first field.
  EXPECT_TRUE(doc.starts_with("{\n  \"a-first\": {\n    \"password\": \"")) << doc;
  EXPECT_TRUE(doc.ends_with("}\n"));
  EXPECT_LT(doc.find("a-first"), doc.find("prod"));
  EXPECT_EQ(ModeOf(path), 0600u);

  // The key file: base64 of 32 bytes and a newline, owner-only.
  std::string key = *ReadFile(key_path);
  // 32 bytes become 44 base64 characters, and the newline makes 45.
  EXPECT_EQ(key.size(), 45u);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(Base64Decode(key.substr(0, 44))->size(), 32u);
  EXPECT_EQ(ModeOf(key_path), 0600u);

  // Sealing twice gives different texts.
  auto a = encrypt(key_path, "same");
  auto b = encrypt(key_path, "same");
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*decrypt(key_path, *a), "same");

  // A new vault over the same file sees the entries.
  EXPECT_EQ(NewStore(path)->Get("prod").password, "s3cret");
  EXPECT_EQ(v->Has(), (std::map<std::string, bool>{{"a-first", true}, {"prod", true}}));
  EXPECT_EQ(v->Usernames(), (std::map<std::string, std::string>{{"prod", "deploy"}}));
}

TEST_F(VaultTest, EmptyValuesKeepWhatWasStored) {
  auto v = NewStore(path);
  ASSERT_TRUE(v->Set("e", "alice", "one"));
  ASSERT_TRUE(v->Set("e", "bob", ""));
  EXPECT_EQ(v->Get("e").username, "bob");
  EXPECT_EQ(v->Get("e").password, "one");
  ASSERT_TRUE(v->Set("e", "", "two"));
  EXPECT_EQ(v->Get("e").username, "bob");
  EXPECT_EQ(v->Get("e").password, "two");

  auto err = v->Set("", "x", "y");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "environment id is required");
  EXPECT_EQ(v->Get("nothing").found, false);
}

TEST_F(VaultTest, DeleteOfMissingIdSavesAndSucceeds) {
  auto v = NewStore(path);
  ASSERT_TRUE(v->Delete("ghost"));
  // Deleting an unknown id still saves, so the file now exists and holds an empty object.
  EXPECT_EQ(*ReadFile(path), "{}\n");
}

TEST_F(VaultTest, NullDocumentIsAnEmptyVault) {
  ASSERT_TRUE(MkdirAll(dir.File("config")));
  // JSON null is valid and decodes to no entries, so it does not count as unreadable and changes
  // stay allowed.
  ASSERT_TRUE(WriteFile(path, "null"));
  auto v = NewStore(path);
  EXPECT_TRUE(v->Has().empty());
  ASSERT_TRUE(v->Set("a", "u", "p"));
  EXPECT_EQ(v->Get("a").password, "p");
}

TEST_F(VaultTest, UnreadableDocumentIsNeverOverwritten) {
  ASSERT_TRUE(MkdirAll(dir.File("config")));
  const std::string broken = R"({"prod": {"username": "deploy", "password": "AAAA")";  // cut off
  // Well-formed JSON of the wrong shape, so decoding fails on the type, where the text above fails
  // on the syntax.
  const std::string not_object = R"(["prod"])";
  for (const std::string& content : {broken, not_object}) {
    ASSERT_TRUE(WriteFile(path, content));
    // The constructor reads the file, so each content needs a new vault.
    auto v = NewStore(path);
    EXPECT_FALSE(v->Get("prod").found);
    EXPECT_TRUE(v->Has().empty());
    // The message is searched for rather than compared from its start, because ImportPlain puts
    // "environment x: " in front of it.
    for (auto r :
         {v->Set("other", "u", "p"), v->Delete("prod"), v->ImportPlain({{"x", Plain{"u", "p"}}})}) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(
                    "the stored credentials could not be read, so they were not changed: "),
                std::string::npos)
          << r.error().message();
    }
    // Three refused changes must leave the file identical to the last byte.
    EXPECT_EQ(*ReadFile(path), content);
  }
  // Once the document is readable again, changes go through.
  ASSERT_TRUE(WriteFile(path, "{}"));
  auto v = NewStore(path);
  EXPECT_TRUE(v->Set("other", "u", "p"));

  // A folder in place of the document: refused too.
  TempDir other;
  ASSERT_TRUE(MkdirAll(other.File("credentials.json")));
  auto w = NewStore(other.File("credentials.json"));
  EXPECT_FALSE(w->Set("a", "b", "c"));
}

TEST_F(VaultTest, VariableKeyAndItsRemoval) {
  auto v = NewStore(path);
  {
    ScopedEnv key("VL_CRED_KEY", "not base64 at all");
    ASSERT_TRUE(v->Set("e", "alice", "pw"));
    EXPECT_EQ(v->Get("e").password, "pw");
    // A value that is not base64 of a 32-byte key is hashed with SHA-256, so an arbitrary phrase
    // still gives a key of the right length.
    EXPECT_EQ(*vaultKey(key_path), Sha256("not base64 at all"));
    // With the variable set, sealing must not leave a key file behind.
    EXPECT_FALSE(FileExists(key_path));
    ASSERT_TRUE(v->Set("nouser", "", "pw"));
  }
  // Without the variable the key file's key is used: the passwords no longer open.
  auto e = v->Get("e");
  EXPECT_EQ(e.password, "");
  EXPECT_TRUE(e.found);  // the user name is still there
  // With no user name to fall back on, a password that does not open makes the entry read as
  // absent.
  EXPECT_FALSE(v->Get("nouser").found);
  auto exported = v->ExportPlainFor(std::nullopt);
  // Export fails where Get only returns an empty password, so a table with lost passwords is never
  // handed out as complete. The error names "e" because entries are opened in id order, and "e"
  // sorts before "nouser".
  ASSERT_FALSE(exported);
  EXPECT_TRUE(exported.error().message().starts_with(
      "environment e: stored credential could not be decrypted (wrong or replaced key): "))
      << exported.error().message();

  // Base64 of exactly 32 bytes is used as the key itself, without hashing.
  std::string raw = RandomBytes(32);
  ScopedEnv key("VL_CRED_KEY", Base64Encode(raw).c_str());
  EXPECT_EQ(*vaultKey(key_path), raw);
}

TEST_F(VaultTest, KeyFileIsReadWhateverItsLineEnding) {
  ASSERT_TRUE(MkdirAll(dir.File("config")));
  std::string raw = RandomBytes(32);
  // A line feed, surrounding blanks and a Windows line ending must all give the same 32 bytes.
  for (const std::string& text :
       {Base64Encode(raw) + "\n", "  " + Base64Encode(raw) + "  ", Base64Encode(raw) + "\r\n"}) {
    ASSERT_TRUE(WriteFile(key_path, text, 0600));
    auto k = vaultKey(key_path);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, raw);
  }
}

TEST_F(VaultTest, DamagedKeyFileIsNeverReplaced) {
  ASSERT_TRUE(MkdirAll(dir.File("config")));
  ASSERT_TRUE(WriteFile(key_path, "c2hvcnQ=\n", 0600));  // base64, but 5 bytes
  auto v = NewStore(path);
  auto r = v->Set("e", "u", "p");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is left as it is"), std::string::npos) << r.error().message();
  // Replacing the damaged key would make every password sealed under the former one unreadable for
  // good.
  EXPECT_EQ(*ReadFile(key_path), "c2hvcnQ=\n");
  // Sealing fails before anything is saved, so no document appears either.
  EXPECT_FALSE(FileExists(path));
}

TEST_F(VaultTest, KeyFileThatCannotBeWritten) {
  // A plain file occupies the folder's name, so nothing can be created beneath it.
  ASSERT_TRUE(WriteFile(dir.File("config"), "a file where the folder should be"));
  auto r = encrypt(key_path, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not create credential key " + key_path + ": "))
      << r.error().message();
}

TEST_F(VaultTest, ExportAndImportPlain) {
  auto v = NewStore(path);
  ASSERT_TRUE(v->Set("a", "ua", "pa"));
  ASSERT_TRUE(v->Set("b", "", "pb"));
  ASSERT_TRUE(v->Set("c", "uc", ""));
  // An empty list exports nothing, unlike std::nullopt further down, which exports every entry.
  EXPECT_TRUE(v->ExportPlainFor(std::vector<std::string>{})->empty());
  // The unknown id "zz" is passed over without an error.
  EXPECT_EQ(*v->ExportPlainFor(std::vector<std::string>{"b", "zz"}),
            (PlainTable{{"b", Plain{"", "pb"}}}));
  EXPECT_EQ(*v->ExportPlainFor(std::nullopt),
            (PlainTable{{"a", Plain{"ua", "pa"}}, {"b", Plain{"", "pb"}}, {"c", Plain{"uc", ""}}}));

  TempDir other;
  auto w = NewStore(other.File("credentials.json"));
  ASSERT_TRUE(w->Set("a", "old", "oldpw"));
  ASSERT_TRUE(w->Set("gone", "", "x"));
  // Covers one entry of each sort: the empty id is skipped, "a" loses its old password, "b" is
  // new, and "gone" has neither value and is deleted.
  ASSERT_TRUE(w->ImportPlain({{"", Plain{"skip", "me"}},
                              {"a", Plain{"ua", ""}},  // user name only: the password goes
                              {"b", Plain{"", "pb"}},
                              {"gone", Plain{}}}));
  EXPECT_EQ(*w->ExportPlainFor(std::nullopt),
            (PlainTable{{"a", Plain{"ua", ""}}, {"b", Plain{"", "pb"}}}));
  EXPECT_EQ(w->Has().count("gone"), 0u);
}

// A persistence shared by vault objects, as a workspace document is.
class MemPersist : public Persist {
 public:
  Result<std::string> Load() override {
    // The vaults sharing this document each have their own mu_, and they call Load without holding
    // it, so the document needs a lock of its own.
    std::lock_guard lock(mu);
    return data;
  }
  Result<void> Save(std::string_view d) override {
    std::lock_guard lock(mu);
    data = std::string(d);
    return Ok();
  }
  std::mutex mu;
  std::string data;
};

TEST_F(VaultTest, DocumentVaultsSeeEachOthersChanges) {
  auto doc = std::make_shared<MemPersist>();
  auto one = NewStoreWith(doc, key_path, "ws");
  auto two = NewStoreWith(doc, key_path, "ws");
  ASSERT_TRUE(one->Set("x", "u", "p"));
  // Both vaults were built while the document was empty, so the second finds "x" only by reading
  // the document again.
  EXPECT_EQ(two->Get("x").password, "p");
  ASSERT_TRUE(two->Delete("x"));
  EXPECT_FALSE(one->Get("x").found);
}

TEST_F(VaultTest, ConcurrentWorkspaceChangesLoseNothing) {
  auto doc = std::make_shared<MemPersist>();
  ASSERT_TRUE(encrypt(key_path, "warm-up"));  // the key file exists before the race
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        // A new vault per change, as CredsFor makes one per request.
        auto v = NewStoreWith(doc, key_path, "ws-1\0credentials.json");
        // Each change loads, alters and saves the whole document. If two threads loaded the same
        // state, the later save would drop the other's entry; the shared lock key prevents that.
        // The ids are all distinct, so 8 threads with 10 changes each must leave 80 entries.
        EXPECT_TRUE(v->Set("env-" + std::to_string(t) + "-" + std::to_string(i), "u", "p"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(NewStoreWith(doc, key_path)->Has().size(), 80u);
}

TEST_F(VaultTest, KilledWriterLeavesAReadableVault) {
  // A document large enough that a write in place would be caught half done.
  std::map<std::string, Credential> many;
  // No entry has a password, and the changes below pass none, so no key is needed in this test.
  for (int i = 0; i < 3000; i++) many["env-" + std::to_string(i)] = Credential{"user", ""};
  ASSERT_TRUE(MkdirAll(dir.File("config")));
  ASSERT_TRUE(WriteFile(path, json::MarshalIndent(many) + "\n", 0600));
  for (int round = 0; round < 8; round++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto child = NewStore(path);
      for (int i = 0;; i++) {
        // The index wraps at 3000, so the child only updates existing ids and the count stays the
        // same whenever it is killed. On failure it leaves through _exit, which skips destructors
        // that would delete the parent's temporary folder. That normal exit then fails the
        // WIFSIGNALED check.
        if (!child->Set("env-" + std::to_string(i % 3000), "u" + std::to_string(i), "")) ::_exit(3);
      }
    }
    // The varying delay makes the kill land at different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + RandomUint(80)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting here makes sure the child is gone before its file is examined.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto check = NewStore(path);
    // A damaged document would read as empty and give 0. The change after it shows that the vault
    // also accepts writes, which a failed load would refuse.
    ASSERT_EQ(check->Has().size(), 3000u) << "round " << round;
    ASSERT_TRUE(check->Set("env-0", "probe", "")) << "round " << round;
  }
}

}  // namespace
}  // namespace vl::creds
