// Configuration documents: named blobs of bytes (nearly always JSON) read and written whole.
//
// `Store` is the one interface every module uses; a single-host panel keeps its documents as
// files of one folder (`FileStore`, the process-wide `DesktopStore`), a workspace keeps them as
// rows of the workspace database. A store may also delete (`Deleter`) and name the workspace it
// belongs to (`Scoped`); callers find out with a type check (see Delete and ScopeOf).
//
// No store caches: every Read goes to the file or the database. A read-change-write of one
// document by a caller is not protected by the store; callers that care compare ETag first.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vl::cfgstore {

// The error of every store for a missing document ("cfgstore: document not found"). Recognise
// it with Is(), never by its text.
const Error& ErrNotFound();

class Store {
 public:
  virtual ~Store() = default;
  // A quoted tag that changes when the document changes; empty when it cannot be read.
  virtual std::string ETag(const Context& ctx, std::string_view name) = 0;
  // The document's bytes; ErrNotFound when it does not exist.
  virtual Result<std::string> Read(const Context& ctx, std::string_view name) = 0;
  // Replaces the whole document.
  virtual Result<void> Write(const Context& ctx, std::string_view name, std::string_view data) = 0;
};

// Optional: a store that can remove a document.
class Deleter {
 public:
  virtual ~Deleter() = default;
  virtual Result<void> Delete(const Context& ctx, std::string_view name) = 0;
};

// Optional: a store that belongs to a workspace.
class Scoped {
 public:
  virtual ~Scoped() = default;
  // The workspace id.
  virtual std::string Scope() const = 0;
};

// One document of a batch write: its name and its whole new bytes.
struct DocumentWrite {
  std::string name;
  std::string data;
};

// Documents as files of one folder. Writes replace a file through a temporary file and a
// rename, so readers see the old document or the new one, never a mixture. Write and Delete are
// serialised by the store's lock; Read and ETag take none. Safe from any thread.
class FileStore : public Store, public Deleter {
 public:
  // `dir` may be relative (to the working directory, the data directory at run time).
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  const std::string& Dir() const { return dir_; }

  std::string ETag(const Context& ctx, std::string_view name) override;
  Result<std::string> Read(const Context& ctx, std::string_view name) override;
  Result<void> Write(const Context& ctx, std::string_view name, std::string_view data) override;
  // Replaces several documents, each as Write does (a crash leaves each one old or whole new),
  // flushing them to disk side by side. One result per document, in the order given; a failed
  // document does not stop the others.
  std::vector<Result<void>> WriteAll(const Context& ctx, std::span<const DocumentWrite> docs);
  Result<void> Delete(const Context& ctx, std::string_view name) override;

 private:
  const std::string dir_;
  std::mutex mu_;
};

// The one file store of the process, over the folder "config". Exists before any code runs and
// is never replaced.
FileStore& DesktopStore();

// The store of a workspace request whose store cannot be determined: reads find nothing and
// writes fail with "no configuration store for this workspace".
class UnresolvedStore : public Store {
 public:
  std::string ETag(const Context&, std::string_view) override { return ""; }
  Result<std::string> Read(const Context&, std::string_view) override;
  Result<void> Write(const Context&, std::string_view, std::string_view) override;
};

// The store's Delete when it has one; otherwise writes the JSON literal null, so that readers
// see an empty value.
Result<void> Delete(const Context& ctx, Store& store, std::string_view name);
// The document, or `def` when it does not exist. Any other read failure (unreadable,
// undecryptable, a store that is down) is returned: a caller that showed the default instead
// would let the next save replace the real document with it.
Result<std::string> ReadOr(const Context& ctx, Store& store, std::string_view name,
                           std::string_view def);
// The one reader of a document for every module: its bytes, or nullopt when it does not exist
// (the caller's default applies). Any other failure is returned, and a caller answers it as an
// error (500 with the cause) and saves nothing over the document: taking an unreadable document
// for an empty one would show "none" and let the next save replace the real one.
Result<std::optional<std::string>> ReadExisting(const Context& ctx, Store& store,
                                                std::string_view name);
// The store's workspace id; empty for a store that is not Scoped (the DesktopStore).
std::string ScopeOf(const Store& store);

// The tag of a document's bytes in the file store: the first 8 bytes of their SHA-256 as 16
// lower-case hex digits, in double quotes.
std::string etagOf(std::string_view data);

// Whether a document name may be used as a file name of the store's folder.
bool validName(std::string_view name);

// Whether `name` is the temporary file a FileStore Write makes in its folder: ".", the
// document's name, ".tmp" and 12 lower-case hex digits. A process that dies between creating
// and renaming it leaves it behind; nothing else reads it.
bool IsWriteTemporary(std::string_view name);

// The rename over an existing document and the wait between its attempts, replaceable so that
// tests can simulate a locked target. Swap them only while no write runs (tests).
struct RenameHooks {
  std::function<Result<void>(const std::string& from, const std::string& to)> rename;
  std::function<void(Duration)> sleep;
};
RenameHooks& renameHooks();

// Up to 12 attempts of the rename; a permission failure (access denied) is retried after n x 25
// ms following the n-th failure, any other failure is returned at once.
Result<void> renameReplacing(const std::string& from, const std::string& to);
// Whether a rename failure means the target is held by someone (permission denied).
bool retryableReplaceError(const Error& err);

}  // namespace vl::cfgstore
