/*
 * Exercises the file store against real temporary folders, then the free functions against an
 * in-memory store that has a scope but no delete. Failures are injected by swapping the
 * process-wide rename hooks, which a test saves first and puts back before it ends, since a hook
 * left in place would affect later tests and may hold references to dead locals. Crash behaviour
 * is tested by forking a writer, killing it and reading the folder from the parent. The large
 * one-letter documents make any partial result detectable.
 */
#include "cfgstore/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "base/testing/temp_dir.h"

namespace vl::cfgstore {
namespace {

using namespace std::chrono_literals;

using vl::testing::TempDir;

// Sorted because directory iteration has no defined order and callers compare whole lists. Dot
// files are included, so a leftover temporary shows up.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Permission bits only. A failed stat gives 0, which matches none of the expected modes, so a
// missing file fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

const Context kCtx = Context::Background();

TEST(FileStore, ReadWriteWholeDocuments) {
  TempDir tmp;
  FileStore store(tmp.File("config"));
  // The folder is created by the first write.
  auto missing = store.Read(kCtx, "config.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
  EXPECT_EQ(missing.error().message(), "cfgstore: document not found");

  ASSERT_TRUE(store.Write(kCtx, "config.json", R"({"a":1})"));
  EXPECT_EQ(*store.Read(kCtx, "config.json"), R"({"a":1})");
  // The second document is shorter than the first (2 bytes after 7), so a write that did not
  // replace the whole file would leave a tail.
  ASSERT_TRUE(store.Write(kCtx, "config.json", "[]"));
  EXPECT_EQ(*store.Read(kCtx, "config.json"), "[]");
  // A new file's mode depends on its name: config.json is private to the owner, while
  // services.json below is readable by others.
  EXPECT_EQ(ModeOf(tmp.File("config/config.json")), 0600u);
  ASSERT_TRUE(store.Write(kCtx, "services.json", "{}"));
  EXPECT_EQ(ModeOf(tmp.File("config/services.json")), 0644u);
  // No temporary file stays behind.
  EXPECT_EQ(Entries(tmp.File("config")),
            (std::vector<std::string>{"config.json", "services.json"}));
}

TEST(FileStore, RefusedNamesBehaveAsMissing) {
  TempDir tmp;
  FileStore store(tmp.File("config"));
  ASSERT_TRUE(store.Write(kCtx, "ok.json", "x"));
  // Placed beside the store's folder, exactly where "../secret.json" would lead if the name were
  // joined to the folder unchecked.
  ASSERT_TRUE(WriteFile(tmp.File("secret.json"), "outside"));
  // The last name carries an explicit length of 9 (7 characters, a NUL and "x"). Without it the
  // view would stop at the NUL and name the existing ok.json.
  const std::string_view names[] = {"../secret.json",
                                    "a/b.json",
                                    "a\\b.json",
                                    "x..y",
                                    ".",
                                    "..",
                                    "",
                                    std::string_view("ok.json\0x", 9)};
  for (std::string_view name : names) {
    auto r = store.Read(kCtx, name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(ErrNotFound())) << name;
    auto w = store.Write(kCtx, name, "new");
    ASSERT_FALSE(w) << name;
    EXPECT_TRUE(w.error().Is(ErrNotFound())) << name;
    // Deleting a refused name succeeds, just as deleting a missing document does, while Write
    // reports ErrNotFound.
    EXPECT_TRUE(store.Delete(kCtx, name)) << name;
    EXPECT_EQ(store.ETag(kCtx, name), "") << name;
  }
  EXPECT_EQ(Entries(tmp.File("config")), std::vector<std::string>{"ok.json"});
  EXPECT_EQ(*ReadFile(tmp.File("secret.json")), "outside");
  EXPECT_EQ(*store.Read(kCtx, "ok.json"), "x");
}

TEST(FileStore, WriteKeepsTheModeOfTheDocument) {
  TempDir tmp;
  FileStore store(tmp.path());
  ASSERT_TRUE(WriteFile(tmp.File("credentials.json"), "{}", 0600));
  // Sets the mode explicitly, so the check below does not depend on how the file was created.
  ASSERT_TRUE(::chmod(tmp.File("credentials.json").c_str(), 0600) == 0);
  ASSERT_TRUE(store.Write(kCtx, "credentials.json", R"({"a":{}})"));
  EXPECT_EQ(ModeOf(tmp.File("credentials.json")), 0600u);
}

TEST(FileStore, OtherReadFailuresAreReturnedUnchanged) {
  TempDir tmp;
  FileStore store(tmp.path());
  // A folder under the document's name exists but cannot be read as a file, which gives a failure
  // other than not-found without needing special permissions.
  ASSERT_TRUE(MkdirAll(tmp.File("folder.json")));
  auto r = store.Read(kCtx, "folder.json");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrNotFound()));
  EXPECT_EQ(store.ETag(kCtx, "folder.json"), "");
}

TEST(FileStore, ETagIsTheContentDigest) {
  TempDir tmp;
  FileStore store(tmp.path());
  EXPECT_EQ(store.ETag(kCtx, "a.json"), "");
  ASSERT_TRUE(store.Write(kCtx, "a.json", "abc"));
  ASSERT_TRUE(store.Write(kCtx, "b.json", "abc"));
  // SHA-256 of "abc" starts with ba7816bf8f01cfea. The name plays no part in the tag, so b.json
  // with the same bytes has an equal one.
  EXPECT_EQ(store.ETag(kCtx, "a.json"), "\"ba7816bf8f01cfea\"");
  EXPECT_EQ(store.ETag(kCtx, "a.json"), store.ETag(kCtx, "b.json"));
  ASSERT_TRUE(store.Write(kCtx, "b.json", "abd"));
  EXPECT_NE(store.ETag(kCtx, "a.json"), store.ETag(kCtx, "b.json"));
}

TEST(FileStore, FailedRenameLeavesTheOldDocumentAndNoTemporaryFile) {
  TempDir tmp;
  FileStore store(tmp.path());
  ASSERT_TRUE(store.Write(kCtx, "doc.json", "old"));
  RenameHooks saved = renameHooks();
  renameHooks().rename = [](const std::string&, const std::string&) -> Result<void> {
    // EXDEV is not a permission failure, so the write gives up after one attempt and no real
    // waiting takes place.
    return Fail(Error::FromErrno("rename", EXDEV));
  };
  auto w = store.Write(kCtx, "doc.json", "new");
  // Restored before the first assertion, because a failing ASSERT returns from the test and would
  // leave the broken rename installed.
  renameHooks() = saved;
  ASSERT_FALSE(w);
  EXPECT_EQ(*store.Read(kCtx, "doc.json"), "old");
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"doc.json"});
}

// Start-up removes what a write cut short leaves; it recognises the temporary by its name.
TEST(FileStore, TemporaryFilesAreRecognisedByName) {
  TempDir tmp;
  FileStore store(tmp.path());
  RenameHooks saved = renameHooks();
  std::vector<std::string> temporaries;
  // The hook sees the source path of the rename, the only moment at which a successful write's
  // temporary name can be observed.
  renameHooks().rename = [&](const std::string& from, const std::string& to) -> Result<void> {
    temporaries.push_back(BaseName(from));
    return saved.rename(from, to);
  };
  for (std::string name : {"environments.json", "a", "credentials.json"}) {
    ASSERT_TRUE(store.Write(kCtx, name, "{}"));
  }
  renameHooks() = saved;
  // One rename per write, although none of the three targets existed: new documents go through the
  // hook too.
  ASSERT_EQ(temporaries.size(), 3u);
  for (const auto& t : temporaries) EXPECT_TRUE(IsWriteTemporary(t)) << t;
  EXPECT_FALSE(IsWriteTemporary("environments.json"));
  // Has the dot, ".tmp" and 12 hex digits, but the document name between them is empty.
  EXPECT_FALSE(IsWriteTemporary("..tmp0123456789ab"));
}

TEST(FileStore, LockedTargetIsRetriedTwelveTimes) {
  TempDir tmp;
  FileStore store(tmp.path());
  RenameHooks saved = renameHooks();
  // The first fail_times renames are refused; waits_ms lists the pauses expected in order.
  struct Case {
    int fail_times;
    bool ok;
    std::vector<int> waits_ms;
  };
  // With 3 failures the waits are 25, 50 and 75 ms and the fourth attempt succeeds. With 100, all
  // 12 attempts fail, and the last failure is also followed by a wait, hence 12 entries ending at
  // 300.
  const Case cases[] = {
      {0, true, {}},
      {3, true, {25, 50, 75}},
      {100, false, {25, 50, 75, 100, 125, 150, 175, 200, 225, 250, 275, 300}},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<int> waits;
    renameHooks().rename = [&](const std::string& from, const std::string& to) -> Result<void> {
      // The count is compared before it is incremented, so fail_times = 3 refuses attempts 0, 1
      // and 2.
      if (attempts++ < c.fail_times) return Fail(Error::FromErrno("rename", EACCES));
      return saved.rename(from, to);
    };
    // Records the wait instead of sleeping, so the test costs none of the real delay.
    renameHooks().sleep = [&](Duration d) {
      waits.push_back(
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    auto w = store.Write(kCtx, "doc.json", "v" + std::to_string(c.fail_times));
    // The loop uses EXPECT only, so a failed check still reaches the restore of the hooks after
    // it.
    EXPECT_EQ(w.has_value(), c.ok) << c.fail_times;
    EXPECT_EQ(waits, c.waits_ms) << c.fail_times;
    if (!c.ok) {
      EXPECT_EQ(attempts, 12);
      EXPECT_EQ(w.error().code(), std::errc::permission_denied);
    }
  }
  renameHooks() = saved;
  int total = 0;
  for (int w : cases[2].waits_ms) total += w;
  // 25 x (1 + 2 + ... + 12) = 25 x 78: the longest a write can be held up by waits on a locked
  // target.
  EXPECT_EQ(total, 1950);
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"doc.json"});
}

TEST(FileStore, DeleteOfMissingDocumentSucceeds) {
  TempDir tmp;
  FileStore store(tmp.path());
  EXPECT_TRUE(store.Delete(kCtx, "none.json"));
  ASSERT_TRUE(store.Write(kCtx, "x.json", "1"));
  EXPECT_TRUE(store.Delete(kCtx, "x.json"));
  EXPECT_TRUE(store.Read(kCtx, "x.json").error().Is(ErrNotFound()));
}

// A store without Deleter, for the package functions.
class MemStore : public Store, public Scoped {
 public:
  // Ignores fail_reads; the flag affects Read alone.
  std::string ETag(const Context&, std::string_view name) override {
    auto it = docs.find(std::string(name));
    return it == docs.end() ? "" : etagOf(it->second);
  }
  Result<std::string> Read(const Context&, std::string_view name) override {
    // Tested before the lookup, so a store that is down never reports a document as missing,
    // whatever the name.
    if (fail_reads) return Fail("database is down");
    auto it = docs.find(std::string(name));
    // Wrapped on purpose: callers must recognise the error with Is(), as comparing the message
    // would fail here.
    if (it == docs.end()) return Fail(ErrNotFound().Wrap("reading row"));
    return it->second;
  }
  Result<void> Write(const Context&, std::string_view name, std::string_view data) override {
    docs[std::string(name)] = std::string(data);
    return Ok();
  }
  std::string Scope() const override { return "ws-1"; }
  // Public so that tests can seed rows and inspect them without going through the store's methods.
  std::map<std::string, std::string> docs;
  bool fail_reads = false;
};

TEST(PackageFunctions, DeleteReadOrScopeOf) {
  MemStore mem;
  mem.docs["a.json"] = "[1]";
  ASSERT_TRUE(Delete(kCtx, mem, "a.json"));
  // MemStore is no Deleter, so the row stays and holds the JSON literal null.
  EXPECT_EQ(mem.docs["a.json"], "null");

  mem.docs["b.json"] = "[2]";
  EXPECT_EQ(*ReadOr(kCtx, mem, "b.json", "[]"), "[2]");
  // Wrapped not-found is still recognised by identity, and only it gives the default.
  EXPECT_EQ(*ReadOr(kCtx, mem, "missing.json", "[]"), "[]");
  EXPECT_TRUE(mem.Read(kCtx, "missing.json").error().Is(ErrNotFound()));
  mem.fail_reads = true;
  // a.json still exists here, so returning "{}" would hide a real document.
  auto down = ReadOr(kCtx, mem, "a.json", "{}");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "database is down");

  // The one reader: bytes, nothing for a missing document, the error for any other failure.
  mem.fail_reads = false;
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**ReadExisting(kCtx, mem, "b.json"), "[2]");
  EXPECT_FALSE(ReadExisting(kCtx, mem, "missing.json")->has_value());
  mem.fail_reads = true;
  auto failed = ReadExisting(kCtx, mem, "b.json");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database is down");
  TempDir tmp;
  FileStore files(tmp.path());
  // A folder in place of the document must come back as an error, not as nullopt.
  ASSERT_EQ(::mkdir((tmp.path() + "/dir.json").c_str(), 0755), 0);
  EXPECT_FALSE(ReadExisting(kCtx, files, "dir.json"));
  EXPECT_FALSE(ReadExisting(kCtx, files, "none.json")->has_value());

  EXPECT_EQ(ScopeOf(mem), "ws-1");
  EXPECT_EQ(ScopeOf(DesktopStore()), "");
  EXPECT_EQ(DesktopStore().Dir(), "config");
  EXPECT_EQ(&DesktopStore(), &DesktopStore());

  UnresolvedStore none;
  EXPECT_TRUE(none.Read(kCtx, "config.json").error().Is(ErrNotFound()));
  EXPECT_EQ(none.Write(kCtx, "config.json", "{}").error().message(),
            "no configuration store for this workspace");
  EXPECT_EQ(none.ETag(kCtx, "config.json"), "");
  EXPECT_EQ(ScopeOf(none), "");
  Store& as_store = none;
  // A cross-cast from Store, the check available to a caller that holds only the interface; null
  // means the store cannot delete.
  EXPECT_EQ(dynamic_cast<Deleter*>(&as_store), nullptr);
}

// Two documents that can be told apart whole: any mixture, cut or empty file is caught.
std::string Doc(char c) { return std::string(1 << 20, c); }

// Compares length and content, so a prefix, an empty file or a mix of the two letters equals
// neither document.
bool Whole(const std::string& data) { return data == Doc('a') || data == Doc('b'); }

// A child process writes with `write` (its i-th write) over and over until it is killed a few
// milliseconds in, mid-write as likely as not.
void KillWriterMidway(const std::string& dir, int round,
                      const std::function<bool(FileStore&, int)>& write) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens its own store on the folder; the parent's lock is not shared between
    // processes.
    FileStore child(dir);
    for (int i = 0;; i++) {
      // Leaves without running the exit handlers or flushing the output buffers copied from the
      // parent by fork.
      if (!write(child, i)) ::_exit(3);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + RandomUint(40)));
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waits until the child is gone, so nothing writes to the folder while the caller checks it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that left through _exit(3) was not signalled and fails here. ASSERT returns only from
  // this helper, so callers test HasFatalFailure() afterwards.
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own in round " << round;
}

TEST(FileStore, ConcurrentReadersNeverSeeAPartialDocument) {
  TempDir tmp;
  FileStore store(tmp.path());
  // Written before the readers start, so that a missing document also counts as bad.
  ASSERT_TRUE(store.Write(kCtx, "doc.json", Doc('a')));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = store.Read(kCtx, "doc.json");
        // Readers only count; the verdict is given on the test's own thread after the join.
        if (!r || !Whole(*r)) bad++;
        reads++;
      }
    });
  }
  // Starts with 'b' over the initial 'a' and alternates, so every write changes the content.
  for (int i = 0; i < 40; i++) ASSERT_TRUE(store.Write(kCtx, "doc.json", Doc(i % 2 ? 'a' : 'b')));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
}

TEST(FileStore, KilledWriterNeverLeavesATornDocument) {
  TempDir tmp;
  FileStore store(tmp.path());
  ASSERT_TRUE(store.Write(kCtx, "doc.json", Doc('a')));
  for (int round = 0; round < 15; round++) {
    KillWriterMidway(tmp.path(), round, [](FileStore& child, int i) {
      return bool(child.Write(Context::Background(), "doc.json", Doc(i % 2 ? 'a' : 'b')));
    });
    if (HasFatalFailure()) return;
    auto data = store.Read(kCtx, "doc.json");
    ASSERT_TRUE(data) << data.error().message();
    ASSERT_TRUE(Whole(*data)) << "torn document after round " << round << ", size " << data->size();
  }
  // The killed writers may leave their temporary files; never the document itself is hurt.
  for (const auto& name : Entries(tmp.path())) {
    EXPECT_TRUE(name == "doc.json" || name.starts_with(".doc.json.tmp")) << name;
  }
}

TEST(FileStore, BatchWriteGivesEachDocumentItsOwnResult) {
  TempDir tmp;
  FileStore store(tmp.path());
  ASSERT_TRUE(WriteFile(tmp.File("kept.json"), "old", 0600));
  ASSERT_TRUE(::chmod(tmp.File("kept.json").c_str(), 0600) == 0);
  ASSERT_TRUE(store.Write(kCtx, "locked.json", "old"));
  RenameHooks saved = renameHooks();
  // Only the rename onto locked.json fails. The real rename is copied into the lambda, so the
  // other documents are still replaced normally.
  renameHooks().rename = [next = saved.rename](const std::string& from,
                                               const std::string& to) -> Result<void> {
    if (to.ends_with("/locked.json")) return Fail(Error::FromErrno("rename", EXDEV));
    return next(from, to);
  };
  // In order: a new private file, a refused name, a failing rename, an existing file whose mode
  // must survive, and a new ordinary file.
  std::vector<DocumentWrite> docs = {{"config.json", "{}"},
                                     {"../outside.json", "x"},
                                     {"locked.json", "new"},
                                     {"kept.json", "new"},
                                     {"plain.json", "[]"}};
  auto results = store.WriteAll(kCtx, docs);
  renameHooks() = saved;
  ASSERT_EQ(results.size(), docs.size());
  EXPECT_TRUE(results[0]);
  // Results match the input by index, so a refused name keeps its slot and does not shift those
  // after it.
  EXPECT_TRUE(!results[1] && results[1].error().Is(ErrNotFound()));
  EXPECT_FALSE(results[2]);
  EXPECT_TRUE(results[3]);
  EXPECT_TRUE(results[4]);
  EXPECT_EQ(*store.Read(kCtx, "locked.json"), "old");
  EXPECT_EQ(*store.Read(kCtx, "kept.json"), "new");
  EXPECT_EQ(ModeOf(tmp.File("config.json")), 0600u);
  EXPECT_EQ(ModeOf(tmp.File("kept.json")), 0600u);
  EXPECT_EQ(ModeOf(tmp.File("plain.json")), 0644u);
  // Neither the refused name nor the failed rename leaves anything behind.
  EXPECT_EQ(Entries(tmp.path()),
            (std::vector<std::string>{"config.json", "kept.json", "locked.json", "plain.json"}));
}

// A batch flushes its documents side by side and renames them one by one: a kill at any moment
// leaves every document missing, old or whole new, never cut.
TEST(FileStore, KilledBatchWriterNeverLeavesATornDocument) {
  TempDir tmp;
  const std::vector<std::string> names = {"one.json", "two.json", "three.json", "four.json"};
  for (int round = 0; round < 15; round++) {
    KillWriterMidway(tmp.path(), round, [&](FileStore& child, int i) {
      std::vector<DocumentWrite> docs;
      // A batch uses one letter for all four names, but only single documents are checked
      // afterwards: a kill may leave some at 'a' and others at 'b'.
      for (const auto& n : names) docs.push_back({n, Doc(i % 2 ? 'a' : 'b')});
      for (const auto& r : child.WriteAll(Context::Background(), docs)) {
        // One failed document ends the child with _exit(3), which the parent reports as a writer
        // that failed on its own.
        if (!r) return false;
      }
      return true;
    });
    if (HasFatalFailure()) return;
    FileStore store(tmp.path());
    for (const auto& n : names) {
      auto data = store.Read(kCtx, n);
      // Nothing is written beforehand, so an early kill can leave a name that was never renamed
      // into place.
      if (!data && data.error().Is(ErrNotFound())) continue;
      ASSERT_TRUE(data) << data.error().message();
      ASSERT_TRUE(Whole(*data)) << "torn " << n << " after round " << round << ", size "
                                << data->size();
    }
  }
  // Leftover temporaries of the rounds are not cleared by the test, so all of them are checked
  // here at once.
  for (const auto& name : Entries(tmp.path())) {
    bool final_name = std::find(names.begin(), names.end(), name) != names.end();
    EXPECT_TRUE(final_name || IsWriteTemporary(name)) << name;
  }
}

}  // namespace
}  // namespace vl::cfgstore
