// A zip archive of every database of one connection: a folder per database, one complete
// single-table dump per entry, and manifest.json last. Entries are deflated, carry no times and
// use zip64 records, and the archive is written front to back so that it can stream into a
// response that cannot seek.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dbclient/transfer/dump.h"

namespace vl::dbclient::transfer {

// What an archive reads from: a Source that can list and switch its databases.
class ArchiveSource : public Source {
 public:
  virtual bool CanUseDatabase() = 0;
  virtual Result<std::vector<std::string>> Databases(const Context& ctx) = 0;
  virtual Result<void> UseDatabase(const Context& ctx, std::string_view name) = 0;
};

struct ArchiveDatabaseResult {
  std::string Name;
  int Objects = 0;
  int64_t Rows = 0;
  bool Skipped = false;
  std::string Reason;
  bool Failed = false;
};

struct ArchiveResult {
  TransferResult Result;
  std::vector<ArchiveDatabaseResult> Databases;
  int Entries = 0;
  bool Partial = false;
};
json::Value JsonEncode(const ArchiveResult& r);

struct ArchiveOutcome {
  ArchiveResult result;
  std::optional<Error> error;
};
ArchiveOutcome ExportArchive(const Context& ctx, ArchiveSource& src, ByteWriter& dest,
                             Reporter* reporter, const Options& options);

// A path segment of ASCII letters, digits, "-", "." and "_", at most 120 bytes plus a hash.
std::string safeEntryName(std::string_view text);
// The name, or stem-2.ext, stem-3.ext ... whichever is not in `used` (without regard to case).
std::string uniqueEntryName(std::set<std::string>& used, std::string_view name);

}  // namespace vl::dbclient::transfer
