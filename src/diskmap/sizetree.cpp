/*
 * Holds a folder tree in three flat arrays: rows, folder records and one string with the names. It
 * is built from the bottom up, since a row carries the index of its folder's record, and SetRoot
 * then closes the build by copying what is reachable into its final order. From then on an id is a
 * row's position, and a folder finds its children as one consecutive block. Deletions edit rows
 * and records in place without giving space back.
 */
#include "diskmap/sizetree.h"

#include "diskmap/diskmap.h"

namespace vl::diskmap {

// What a kept tree costs: a row and a folder's record, 32 bytes each.
struct rowSizes {
  // A new field or added padding that changes the record size stops the build here.
  static_assert(sizeof(sizeTree::node) == 32);
  static_assert(sizeof(sizeTree::folder) == 32);
};

sizeTree::node sizeTree::makeNode(const row& r) {
  node n{};
  n.bytes = r.bytes;
  n.mod = r.mod.time_since_epoch().count();
  // Taken before the append, so it points to where this name begins.
  n.name_at = static_cast<uint32_t>(names_.size());
  n.name_len = static_cast<uint16_t>(std::min<size_t>(r.name.size(), UINT16_MAX));
  names_.append(r.name.substr(0, n.name_len));
  n.folder = r.folder;
  n.flags = static_cast<uint8_t>((r.dir ? kDir : 0) | (r.capped ? kCapped : 0));
  return n;
}

// Subfolders have to be added before their parent, because each row in kids already holds the
// index returned for its own folder.
uint32_t sizeTree::AddFolder(int64_t files, int64_t more, int64_t more_bytes,
                             const std::vector<row>& kids) {
  folder f{files, more, more_bytes, static_cast<uint32_t>(nodes_.size()),
           static_cast<uint32_t>(kids.size())};
  for (const row& k : kids) nodes_.push_back(makeNode(k));
  folders_.push_back(f);
  return static_cast<uint32_t>(folders_.size() - 1);
}

void sizeTree::SetRoot(const row& r) {
  nodes_.push_back(makeNode(r));
  // Copied breadth first from the root: each folder's children stay consecutive, and rows of
  // folded folders are left behind.
  sizeTree out;
  out.nodes_.reserve(nodes_.size());
  out.names_.reserve(names_.size());
  out.folders_.reserve(folders_.size());
  auto copy = [&](const node& n) {
    node c = n;
    c.name_at = static_cast<uint32_t>(out.names_.size());
    out.names_.append(names_, n.name_at, n.name_len);
    out.nodes_.push_back(c);
  };
  copy(nodes_.back());
  // The output doubles as the queue: it grows while the loop runs. For a root with A and B the
  // order is root, A, B, then A's children, then B's.
  for (size_t i = 0; i < out.nodes_.size(); ++i) {
    // A copied row still holds its old record index until its turn comes here.
    uint32_t old = out.nodes_[i].folder;
    if (old == kNone) continue;
    folder f = folders_[old];
    uint32_t first = f.first;
    f.first = static_cast<uint32_t>(out.nodes_.size());
    out.folders_.push_back(f);
    out.nodes_[i].folder = static_cast<uint32_t>(out.folders_.size() - 1);
    for (uint32_t k = 0; k < f.count; ++k) copy(nodes_[first + k]);
  }
  out.nodes_.shrink_to_fit();
  out.names_.shrink_to_fit();
  out.folders_.shrink_to_fit();
  out.root_ = 0;
  *this = std::move(out);
}

namespace {

uint32_t addOf(sizeTree& t, const entry& e) {
  std::vector<sizeTree::row> kids;
  for (const entry& k : e.kids) {
    // An empty folder gets a record too; a plain file has none.
    uint32_t f = k.dir || !k.kids.empty() || k.more > 0 ? addOf(t, k) : sizeTree::kNone;
    kids.push_back({k.name, k.bytes, k.mod, k.dir, k.capped, f});
  }
  return t.AddFolder(e.files, e.more, e.moreBytes, kids);
}

}  // namespace

sizeTree sizeTree::Of(const entry& e) {
  sizeTree t;
  uint32_t f = addOf(t, e);
  t.SetRoot({e.name, e.bytes, e.mod, e.dir, e.capped, f});
  return t;
}

entry sizeTree::ToEntry(Id id) const {
  entry e;
  e.name = std::string(Name(id));
  e.dir = Dir(id);
  e.bytes = Bytes(id);
  e.files = Files(id);
  e.mod = Mod(id);
  e.more = More(id);
  e.moreBytes = MoreBytes(id);
  e.capped = Capped(id);
  for (size_t i = 0; i < KidCount(id); ++i) e.kids.push_back(ToEntry(Kid(id, i)));
  return e;
}

// Looks only at direct children and compares names exactly, so case matters.
sizeTree::Id sizeTree::Find(Id id, std::string_view name) const {
  for (size_t i = 0; i < KidCount(id); ++i) {
    Id k = Kid(id, i);
    if (Name(k) == name) return k;
  }
  return kNone;
}

// Changes this row alone; totals of the folders above are left to the caller.
void sizeTree::Subtract(Id id, int64_t bytes, int64_t files) {
  subtract(nodes_[id].bytes, bytes);
  if (hasFolder(id)) subtract(folders_[nodes_[id].folder].files, files);
}

void sizeTree::SubtractMore(Id id, int64_t bytes, int64_t files) {
  if (!hasFolder(id)) return;
  folder& f = folders_[nodes_[id].folder];
  subtract(f.more, files);
  subtract(f.more_bytes, bytes);
}

// Later siblings move down one place, so ids held for them no longer fit. Totals stay as they are.
void sizeTree::Erase(Id id, size_t i) {
  folder& f = folders_[nodes_[id].folder];
  for (uint32_t k = f.first + static_cast<uint32_t>(i); k + 1 < f.first + f.count; ++k) {
    nodes_[k] = nodes_[k + 1];
  }
  --f.count;
}

void sizeTree::FoldAll(Id id) {
  if (!hasFolder(id)) {
    // Has to come before the reference below is taken, as push_back may move the array.
    folders_.push_back({0, 0, 0, 0, 0});
    nodes_[id].folder = static_cast<uint32_t>(folders_.size() - 1);
  }
  folder& f = folders_[nodes_[id].folder];
  f.count = 0;
  // Uses the current totals, so a loss has to be subtracted first: with 1 file and 10 bytes left,
  // the remainder becomes 1 and 10.
  f.more = f.files;
  f.more_bytes = nodes_[id].bytes;
  nodes_[id].flags |= kCapped;
}

}  // namespace vl::diskmap
