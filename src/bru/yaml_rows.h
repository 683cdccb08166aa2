// YAML list items and the block pairs they stand for. Each kind of list item has a codec that
// reads an item into a row and writes a row into an item; writeList merges rows back into a
// list so that an item whose row did not change stays the very same node, a changed item is
// edited in a copy that keeps its other keys, and items of kinds the panel does not model stay.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bru/bru.h"
#include "bru/yaml_doc.h"

namespace vl::bru {

struct listRow {
  bru::Pair Pair;
  // What besides the key tells items apart: "query"/"path" for params, "file"/"text" for
  // multipart items, the path for file-body items; empty for other lists.
  std::string tag;
  bool operator==(const listRow&) const = default;
};

struct rowCodec {
  // Reads an item (aliases already followed); false when the item is not of this kind.
  bool (*readRow)(const yaml::Node& item, listRow& row);
  void (*writeRow)(yaml::Node& item, const listRow& row);
  // The row tag of a block pair; only for codecs whose rows carry one.
  std::string (*tagOf)(const Pair& p) = nullptr;
};

extern const rowCodec headerCodec;
extern const rowCodec paramCodec;
extern const rowCodec variableCodec;
extern const rowCodec actionCodec;
extern const rowCodec assertionCodec;
extern const rowCodec scriptCodec;
extern const rowCodec multipartCodec;
extern const rowCodec fileCodec;

// YAML script types and the blocks that hold their code, in order.
struct scriptKind {
  std::string_view type;
  std::string_view block;
};
extern const std::vector<scriptKind> scriptKinds;

// The block's pairs with a non-blank key, each with `tag`.
std::vector<listRow> rowsOf(const Block* b, std::string_view tag);
// The block's pairs with a non-blank key, each tagged by the codec.
std::vector<listRow> taggedRows(const Block* b, const rowCodec& codec);
// One row per script block with code, in script-kind order.
std::vector<listRow> scriptRows(const File& f);
// Merges `rows` into the list under `key` of `m`.
void writeList(yaml::Node& m, std::string_view key, const KeyOrder& order,
               const std::vector<listRow>& rows, const rowCodec& codec);

struct assertionParts {
  std::string op;
  std::string value;
  bool hasValue = false;
};
assertionParts splitAssertion(std::string_view text);
// The paths a multipart or file value names: a scalar, or a sequence of scalars.
std::vector<std::string> filePaths(const yaml::Node* n);

}  // namespace vl::bru
