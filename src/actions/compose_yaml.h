// A small YAML writer for the compose export: block style, four spaces per level, sequences under
// a key indented by a level, text written plain unless it would read back as something else (then
// double-quoted), as a literal block when it holds line breaks, and single-quoted when YAML syntax
// does not let it stand plain. Mapping entries are written in the order given; NaturalLess gives
// the order the export sorts map keys in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::actions::yaml {

struct Node {
  enum class Kind { kNull, kText, kInt, kBool, kSeq, kMap };
  // A mapping entry. Defined after Node: a std::pair of a type still being defined does not
  // compile with every standard library and compiler pair (clang with libstdc++).
  struct Entry;
  Kind kind = Kind::kNull;
  std::string text;
  int64_t integer = 0;
  bool boolean = false;
  std::vector<Node> items;     // kSeq
  std::vector<Entry> entries;  // kMap, in writing order

  static Node Null();
  static Node Text(std::string s);
  static Node Int(int64_t v);
  static Node Bool(bool v);
  static Node Seq();
  static Node Map();
  static Node TextList(const std::vector<std::string>& values);
  // Appends a mapping entry (for kMap nodes).
  Node& Add(std::string key, Node value);
};

struct Node::Entry {
  std::string first;  // the key
  Node second;        // the value
};

inline Node Node::Null() { return Node{}; }
inline Node Node::Text(std::string s) {
  Node n;
  n.kind = Kind::kText;
  n.text = std::move(s);
  return n;
}
inline Node Node::Int(int64_t v) {
  Node n;
  n.kind = Kind::kInt;
  n.integer = v;
  return n;
}
inline Node Node::Bool(bool v) {
  Node n;
  n.kind = Kind::kBool;
  n.boolean = v;
  return n;
}
inline Node Node::Seq() {
  Node n;
  n.kind = Kind::kSeq;
  return n;
}
inline Node Node::Map() {
  Node n;
  n.kind = Kind::kMap;
  return n;
}
inline Node Node::TextList(const std::vector<std::string>& values) {
  Node n = Seq();
  for (const auto& v : values) n.items.push_back(Text(v));
  return n;
}
inline Node& Node::Add(std::string key, Node value) {
  entries.push_back(Entry{std::move(key), std::move(value)});
  return entries.back().second;
}

// The document as YAML text, ending in a line break.
std::string Emit(const Node& doc);

// How a text scalar is written.
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };
Style ScalarStyle(std::string_view text, bool is_key);
// True when a YAML reader (the core schema, or an older reader's booleans, sexagesimal numbers
// and timestamps) would take the plain text for something other than text.
bool ResolvesToNonText(std::string_view text);

// The natural order of map keys: letters by code point and after other characters (before them
// right after a digit), digit runs by value, a prefix first. web-2 sorts before web-10.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace vl::actions::yaml
