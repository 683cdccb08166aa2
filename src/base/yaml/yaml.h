// The one YAML layer of the tree: a node tree read by libfyaml and an emitter of our own.
//
// The tree keeps what an editor of hand-written files needs to write a document back faithfully:
// each node's kind, style, resolved short tag ("!!str", "!!int", "!!bool", "!!null", "!!map",
// "!!seq", ...), text, anchor, alias target, children in order, the comments around it and its
// 1-based line and column. Comments are attached by a scan of the source (libfyaml's own comment
// support is experimental): full-line comments above a node are its head comment, a comment at
// the end of the line where a node ends is its line comment, and comments after the last node of
// the document are the foot comment of the top-level node.
//
// Nodes are plain values owned through shared pointers; an alias refers to its target without
// owning it, so the tree that holds the target must outlive the alias's use. Nothing here keeps
// state between calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::yaml {

enum class Kind { kDocument, kSequence, kMapping, kScalar, kAlias };

// Style flags; none set is plain (block style for collections).
enum Style : unsigned {
  kTagged = 1,  // the tag was written in the source
  kDoubleQuoted = 2,
  kSingleQuoted = 4,
  kLiteral = 8,
  kFolded = 16,
  kFlow = 32,
};

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  yaml::Kind kind = Kind::kScalar;
  unsigned style = 0;
  std::string tag;    // resolved short tag
  std::string value;  // a scalar's text; an alias's anchor name
  std::string anchor;
  std::weak_ptr<Node> target;     // an alias's node
  std::vector<NodePtr> children;  // a mapping's alternate key, value; a document's one root
  std::string head_comment;       // lines joined by LF, each with its "#"
  std::string line_comment;
  std::string foot_comment;
  int line = 0;  // 1-based; 0 for a node made in memory
  int column = 0;
};

// Documents deeper than this are refused.
inline constexpr int kMaxDepth = 256;

// Parses the first document of `text` into a document node (no child for an empty document or
// one of comments only). Errors read "line 3, column 5: <reason>".
Result<NodePtr> Parse(std::string_view text);

struct EmitOptions {
  int indent = 2;
};

// Writes a node (a document writes its root) as one YAML document: no "---", sequences indented
// under their key, non-ASCII text as is, styles and comments honoured where the text allows
// them. Ends with a line end. Fails only for a node the emitter cannot express (an alias without
// a target name).
Result<std::string> Emit(const Node& n, const EmitOptions& opts = {});

// The tag a plain scalar of this text resolves to ("!!null", "!!bool", "!!int", "!!float",
// "!!merge" or "!!str").
std::string ResolvePlain(std::string_view text);
// True when a "!!str" holding `text` can be written plain in block context and read back as the
// same string.
bool PlainSafe(std::string_view text);
// True when the text could stand as a plain scalar in block context, whatever it resolves to.
bool PlainShape(std::string_view text);

// Follows an alias to its target, at most 16 steps; a longer chain stays an alias.
const Node* Deref(const Node* n);

// The plain value of a node: mappings become objects (keys as their text), sequences arrays,
// scalars by their tag (null, bool, integer, float, else string); aliases are expanded. Fails
// when the result would hold more than `budget` values, for a key that is a collection, or when
// an alias leads back into itself.
Result<json::Value> ToJSON(const Node& n, size_t budget = 100000);

}  // namespace vl::yaml
