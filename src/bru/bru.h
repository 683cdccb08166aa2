// The block model of a collection file and the `.bru` text form.
//
// A `.bru` file is a sequence of named blocks: dictionaries of "key: value" lines, lists of
// items, or free text. Files are edited by people as well as by the panel, so the model keeps
// what it needs to write an unedited block back byte for byte: its text as read, the blank lines
// before it, the file's line endings, its trailing lines and its byte-order mark.
//
// Blocks are shared between a File and its copies and are never changed once they belong to a
// File: every edit builds a new Block and puts it in with Set or Replace. A File is used by one
// task at a time; blocks may be read from several tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vl::bru {

struct ymlDoc;

// How a block's content is read and written.
enum Kind : int {
  KindDict = 0,
  KindText = 1,
  KindList = 2,
  // A "{" block whose name the format does not know: kept only as its text.
  KindUnknown = 3,
};

// One entry of a dictionary or list block; list items leave Value empty.
struct Pair {
  std::string Key;
  std::string Value;
  bool Disabled = false;  // written as a leading "~"
  bool operator==(const Pair&) const = default;
};

struct Block {
  std::string Name;
  bru::Kind Kind = KindDict;
  std::vector<Pair> Pairs;
  std::string Text;  // text blocks: the content, lines joined by LF
  // The block exactly as read, header to closing line, joined by LF; empty for a block made in
  // memory. Set only by the reader.
  std::string raw;
  // The blank lines read just before the block; absent for a block made in memory, which differs
  // from an empty list (a block written directly under the one before it).
  std::optional<std::vector<std::string>> gap;

  // The first enabled pair with exactly this key.
  std::optional<std::string> Get(std::string_view key) const;
  // What Get finds, or "".
  std::string Value(std::string_view key) const;
  // The block as written: its text as read when it has one, else generated from its fields.
  // Lines joined by LF, no final line end.
  std::string text() const;
};

using BlockPtr = std::shared_ptr<const Block>;

// The nil-tolerant forms of the lookups: a missing block finds nothing.
std::optional<std::string> Get(const Block* b, std::string_view key);
std::string Value(const Block* b, std::string_view key);
const std::vector<Pair>& pairs(const Block* b);

struct File {
  std::vector<BlockPtr> Blocks;
  bool CRLF = false;  // the text read held a CR LF pair: every line is written with CR LF
  // The blank lines after the last block as read (the empty text after a final line end counts
  // as one); absent for a file made in memory, which is then written with a final line end.
  std::optional<std::vector<std::string>> tail;
  bool bom = false;  // the text read began with EF BB BF
  // The YAML document the file was read from; set only for files read from OpenCollection YAML
  // (and the copies the writers make of them), never edited.
  std::shared_ptr<const ymlDoc> yml;

  // The first block named exactly `name`, or nullptr. The pointer stays valid while this file or
  // a copy of it holds the block.
  const bru::Block* Block(std::string_view name) const;
  // Puts `b` in place of the first block of its name (keeping the old text when the content is
  // equal) and drops later blocks of that name; without one, inserts it by the canonical order.
  void Set(BlockPtr b);
  // Puts `b` in place of the very block `old` (by identity), leaving other blocks of its name;
  // when `old` is null or not in the file, acts as Set.
  void Replace(const bru::Block* old, BlockPtr b);
  // Drops every block with this name.
  void Remove(std::string_view name);
  // Appends a dictionary block at the end when `pairs` is not empty (readers that build a file
  // in reading order).
  void addDict(std::string name, std::vector<Pair> pairs);
};

// Reads `.bru` text. Errors name the line: "line 3: expected the start of a block (like
// \"meta {\"), found \"x\"".
Result<File> Parse(std::string_view bytes);
// Writes the file; unchanged blocks keep their text, line endings and byte-order mark. A file
// read from YAML is written by formatYAML; should that fail, the file's text as read is
// returned, so nothing of the edit is written. Savers use Format of Layout, which reports it.
std::string Format(const File& f);

BlockPtr NewDict(std::string name, std::vector<Pair> pairs);
BlockPtr NewText(std::string name, std::string text);
BlockPtr NewList(std::string name, std::vector<Pair> pairs);

// True for the nine lower-case method block names ("get", "post", ...).
bool IsMethod(std::string_view name);
// A key as written in a dictionary line (quoted when it must be).
std::string formatKey(std::string_view key);
// A key as written in the "assert" block, whose expressions keep their spaces unquoted.
std::string assertKey(std::string_view key);
// Text quoted in a message: at most 60 bytes, then "…".
std::string clip(std::string_view s);
// `text` without the CRs that end its lines (each run of them just before a LF or at the very
// end). A block's lines are written between line ends, so a CR at the end of one would read back
// as part of its line end, or turn a file of LF line ends into one of CR LF.
std::string withoutLineEndCR(std::string_view text);
// White space trimmed from both ends, Unicode white space included.
std::string_view trim(std::string_view s);

}  // namespace vl::bru
