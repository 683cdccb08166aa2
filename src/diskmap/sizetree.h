// The size tree an analysis keeps, in flat arrays: a scan of a home folder keeps hundreds of
// thousands of rows for the browser, so a row holds no allocation of its own and costs 32 bytes
// and its name (a folder 32 more).
//
// Rows are numbered; a folder's kept children are consecutive rows, largest first, and every
// name lies in one text buffer. A tree is a value: not safe for concurrent changes (the cache's
// lock guards it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace vl::diskmap {

struct entry;

class sizeTree {
 public:
  using Id = uint32_t;
  static constexpr Id kNone = UINT32_MAX;

  // What a row is made of while a tree is built.
  struct row {
    std::string_view name;
    int64_t bytes = 0;
    Time mod{};
    bool dir = false;
    bool capped = false;
    uint32_t folder = kNone;  // a folder's record from AddFolder (kNone: nothing listed)
  };
  // Adds a folder's record: its file count, its remainder and its kept children, which become
  // consecutive rows; gives the record's number for the folder's own row.
  uint32_t AddFolder(int64_t files, int64_t more, int64_t more_bytes, const std::vector<row>& kids);
  // Sets the root row (once, after its children's records) and drops what no row reaches (the
  // records of folders that their parents folded), giving the spare capacity back.
  void SetRoot(const row& r);

  // A tree of the same content as `e` (a tree made by hand).
  static sizeTree Of(const entry& e);
  // The subtree of `id` as a plain value.
  entry ToEntry(Id id) const;

  Id Root() const { return root_; }
  bool Empty() const { return root_ == kNone; }
  std::string_view Name(Id id) const {
    const node& n = nodes_[id];
    return std::string_view(names_.data() + n.name_at, n.name_len);
  }
  bool Dir(Id id) const { return (nodes_[id].flags & kDir) != 0; }
  bool Capped(Id id) const { return (nodes_[id].flags & kCapped) != 0; }
  int64_t Bytes(Id id) const { return nodes_[id].bytes; }
  Time Mod(Id id) const { return Time(std::chrono::nanoseconds(nodes_[id].mod)); }
  int64_t Files(Id id) const { return hasFolder(id) ? folder_of(id).files : 0; }
  int64_t More(Id id) const { return hasFolder(id) ? folder_of(id).more : 0; }
  int64_t MoreBytes(Id id) const { return hasFolder(id) ? folder_of(id).more_bytes : 0; }
  size_t KidCount(Id id) const { return hasFolder(id) ? folder_of(id).count : 0; }
  // The i-th kept child of `id` (i below KidCount).
  Id Kid(Id id, size_t i) const { return folder_of(id).first + static_cast<Id>(i); }
  // The first kept child of `id` named exactly `name`, or kNone.
  Id Find(Id id, std::string_view name) const;

  // Changes made by a deletion.
  void Subtract(Id id, int64_t bytes, int64_t files);
  void SubtractMore(Id id, int64_t bytes, int64_t files);
  // Removes the i-th kept child of `id`.
  void Erase(Id id, size_t i);
  // Drops the kept children of `id` and folds all it holds into its remainder.
  void FoldAll(Id id);

 private:
  friend struct rowSizes;
  static constexpr uint8_t kDir = 1, kCapped = 2;
  struct node {
    int64_t bytes;
    int64_t mod;  // nanoseconds since the epoch
    uint32_t name_at;
    uint32_t folder;
    uint16_t name_len;
    uint8_t flags;
  };
  struct folder {
    int64_t files, more, more_bytes;
    uint32_t first, count;
  };
  bool hasFolder(Id id) const { return nodes_[id].folder != kNone; }
  const folder& folder_of(Id id) const { return folders_[nodes_[id].folder]; }
  node makeNode(const row& r);
  static void subtract(int64_t& v, int64_t by) { v = std::max<int64_t>(0, v - by); }

  std::vector<node> nodes_;
  std::vector<folder> folders_;
  std::string names_;
  Id root_ = kNone;
};

}  // namespace vl::diskmap
