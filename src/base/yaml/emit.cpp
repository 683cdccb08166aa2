// Writing: our own emitter over the node tree, so that styles and comments are written the way
// they were read.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/yaml/yaml.h"

namespace vl::yaml {
namespace {

// Tags a reader infers from the text itself; any other tag must be written out.
bool implicitTag(const std::string& tag) {
  static const std::set<std::string> kImplicit = {
      "!!str", "!!int", "!!bool", "!!null", "!!float", "!!map", "!!seq", "!!merge", "!!timestamp"};
  return tag.empty() || kImplicit.contains(tag);
}

bool printable(char32_t r) {
  return !(r < 0x20 && r != '\t') && r != 0x7F && !(r >= 0x80 && r < 0xA0) && r != 0x2028 &&
         r != 0x2029 && r != 0xFEFF && r != 0xFFFD;
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (r == 0xFFFD && n == 1) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(b));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == 0) {
      out += "\\0";
    } else if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(r));
    } else if (!printable(r)) {
      out += Sprintf("\\u%04x", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

bool allPrintable(std::string_view s, bool tabs) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    if ((r == 0xFFFD && n == 1) || !printable(r) || (r == '\t' && !tabs)) return false;
    i += n;
  }
  return true;
}

bool flowSafe(std::string_view s) { return s.find_first_of(",[]{}") == std::string_view::npos; }

// A literal block can hold the text: printable, no line of blanks only, and a first line that
// does not begin with a blank (which would need an indentation indicator).
bool literalSafe(std::string_view s) {
  if (!allPrintable(ReplaceAll(s, "\n", ""), true)) return false;
  std::vector<std::string> lines = Split(s, "\n");
  for (const std::string& l : lines) {
    if (!l.empty() && l.find_first_not_of(" \t") == std::string::npos) return false;
  }
  // Its first line of text sets the indentation; a text of line ends alone has none.
  for (const std::string& l : lines) {
    if (l.empty()) continue;
    return l[0] != ' ' && l[0] != '\t';
  }
  return false;
}

class Emitter {
 public:
  explicit Emitter(int step) : step_(step) {}

  Result<std::string> Document(const Node& n) {
    const Node* root = &n;
    if (n.kind == Kind::kDocument) {
      if (n.children.empty()) return std::string();
      root = n.children[0].get();
    }
    root_ = root;
    Comments(0, root->head_comment);
    // A top-level node with an anchor or a tag stands after a document start marker: on a line
    // of its own the properties would be read as the start of a key.
    std::string props = Props(*root);
    bool block = (root->kind == Kind::kMapping || root->kind == Kind::kSequence) && !Inline(*root);
    if (block) {
      if (!props.empty()) {
        Line("--- " + props + Trailing(root->line_comment));
      } else {
        Comments(0, root->line_comment);
      }
      if (root->kind == Kind::kMapping) {
        Pairs(*root, 0, "");
      } else {
        Items(*root, 0, "");
      }
    } else {
      // A scalar's text may carry the tag it resolved to, which stands after the marker too; the
      // scalar is written in its flow form, so that form decides.
      bool tag_in_text =
          root->kind == Kind::kScalar && InlineScalar(*root, true, false).starts_with('!');
      Value(*root, step_, props.empty() && !tag_in_text ? "" : "---", "", false);
    }
    Comments(0, root->foot_comment);
    if (!error_.empty()) return Fail(error_);
    return out_;
  }

 private:
  static std::string Spaces(int n) { return std::string(static_cast<size_t>(n), ' '); }

  void Line(std::string_view text) {
    out_.append(text);
    out_ += '\n';
  }

  void Comments(int indent, const std::string& comments) {
    if (comments.empty()) return;
    for (const std::string& c : Split(comments, "\n")) {
      std::string_view t = TrimSpace(c);
      if (t.empty()) continue;
      Line(Spaces(indent) + (t.starts_with("#") ? std::string(t) : "# " + std::string(t)));
    }
  }

  // "  # comment" for the end of a line, or "".
  static std::string Trailing(std::string_view a, std::string_view b = {}) {
    std::string out;
    for (std::string_view c : {a, b}) {
      for (const std::string& part : Split(c, "\n")) {
        std::string_view t = TrimSpace(part);
        if (t.empty()) continue;
        out += " ";
        out += t.starts_with("#") ? std::string(t) : "# " + std::string(t);
      }
    }
    return out;
  }

  // A tag as written: its short form, or the verbatim "!<...>" when that holds characters a
  // short form cannot (a reader may have let them through), when the tag is a full one
  // ("tag:example.com,2000:x", which written bare would be text) or when a "!" inside it would be
  // read as the end of a handle.
  static std::string TagText(const std::string& tag) {
    // "#" is a URI character, but libfyaml 0.7 refuses it in a tag: it goes escaped.
    constexpr std::string_view kURI = "-;/?:@&=+$_.!~*'()";
    auto plain = [&](unsigned char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             kURI.find(static_cast<char>(c)) != std::string_view::npos;
    };
    bool shorthand =
        tag.starts_with("!") && tag.find('!', tag.starts_with("!!") ? 2 : 1) == std::string::npos;
    if (shorthand && std::all_of(tag.begin(), tag.end(),
                                 [&](char c) { return plain(static_cast<unsigned char>(c)); })) {
      return tag;
    }
    std::string full = tag.starts_with("!!") ? "tag:yaml.org,2002:" + tag.substr(2) : tag;
    std::string out = "!<";
    for (unsigned char c : full) {
      out += plain(c) ? std::string(1, static_cast<char>(c))
                      : fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
    return out + ">";
  }

  // The anchor and the tag written before a node, or "".
  static std::string Props(const Node& n) {
    std::string out;
    if (!n.anchor.empty()) out = "&" + n.anchor;
    if ((n.style & kTagged) || !implicitTag(n.tag)) {
      if (!n.tag.empty()) out += (out.empty() ? "" : " ") + TagText(n.tag);
    }
    return out;
  }

  // Collections written on one line: flow style or empty.
  static bool Inline(const Node& n) {
    return (n.kind == Kind::kMapping || n.kind == Kind::kSequence) &&
           ((n.style & kFlow) || n.children.empty());
  }

  // A scalar on one line; `flow` inside a flow collection, `key` as a mapping key.
  static std::string InlineScalar(const Node& n, bool flow, bool key) {
    const std::string& s = n.value;
    // A quote inside single quotes is written doubled, which libfyaml 0.7 can misread before
    // a colon; such texts go in double quotes.
    if ((n.style & kSingleQuoted) && allPrintable(s, false) && s.find('\'') == std::string::npos) {
      return "'" + ReplaceAll(s, "'", "''") + "'";
    }
    if (n.style & (kDoubleQuoted | kSingleQuoted)) return doubleQuoted(s);
    bool fits = (!flow || flowSafe(s)) && (!key || s.size() < 1024);
    if ((n.style & kTagged) || n.tag != "!!str") {
      // A null, a number or a boolean goes back as it was read; a tag written beside the text
      // says what it is.
      if (s.empty()) return "";
      if (PlainShape(s) && fits && ((n.style & kTagged) || ResolvePlain(s) == n.tag)) return s;
      // Quoted, the text would read back as a string: the tag it resolved to goes with it.
      if (!(n.style & kTagged) && n.tag != "!!str") return TagText(n.tag) + " " + doubleQuoted(s);
      return doubleQuoted(s);
    }
    // Words older readers take for booleans are quoted when new; as read, they stay plain.
    bool plain = n.line > 0 ? PlainShape(s) && ResolvePlain(s) == "!!str" : PlainSafe(s);
    if (plain && fits) return s;
    return doubleQuoted(s);
  }

  std::string Flow(const Node& n) {
    std::string props = Props(n);
    std::string body;
    switch (n.kind) {
      case Kind::kAlias:
        return "*" + n.value;
      case Kind::kScalar:
        body = InlineScalar(n, true, false);
        break;
      case Kind::kMapping: {
        body = "{";
        for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
          if (i > 0) body += ", ";
          body += Key(*n.children[i], true) + ": " + FlowChild(*n.children[i + 1]);
        }
        body += "}";
        break;
      }
      case Kind::kSequence: {
        body = "[";
        for (size_t i = 0; i < n.children.size(); ++i) {
          if (i > 0) body += ", ";
          std::string v = FlowChild(*n.children[i]);
          body += v.empty() ? "null" : v;
        }
        body += "]";
        break;
      }
      case Kind::kDocument:
        break;
    }
    if (props.empty()) return body;
    return body.empty() ? props : props + " " + body;
  }

  static bool EmptyNull(const Node& k) {
    return k.kind == Kind::kScalar && k.value.empty() && k.tag == "!!null" && Props(k).empty();
  }

  // A node inside a flow collection: properties with no text after them are set apart from the
  // bracket or comma that follows, which a tag would otherwise take in.
  std::string FlowChild(const Node& n) {
    std::string v = Flow(n);
    if (n.kind == Kind::kScalar && !Props(n).empty() && v == Props(n)) v += " ";
    return v;
  }

  // A mapping key as written before its ":".
  std::string Key(const Node& k, bool flow) {
    if (flow && EmptyNull(k)) return "";
    if (k.kind == Kind::kAlias) return "*" + k.value + " ";  // "*a:" would name "a:"
    if (k.kind == Kind::kScalar) {
      std::string props = Props(k);
      // A null key with an anchor is the anchor alone ("&a : v").
      if (k.value.empty() && k.tag == "!!null" && k.style == 0) {
        return props.empty() ? "" : props + " ";
      }
      std::string s = InlineScalar(k, flow, true);
      if (s.empty()) s = "\"\"";  // an empty plain key cannot be written
      return props.empty() ? s : props + " " + s;
    }
    return Flow(k);
  }

  // Writes `n` after `prefix` (a key and its ":", or "-"), its nested lines at `indent`.
  void Value(const Node& n, int indent, const std::string& prefix, const std::string& comment,
             bool item) {
    std::string props = Props(n);
    std::string lead = prefix;
    auto join = [&](const std::string& text) {
      if (text.empty()) return lead;
      return lead.empty() ? text : lead + " " + text;
    };
    // An empty block scalar would take the comment lines after it in: written quoted instead.
    if (n.kind == Kind::kScalar && (n.style & (kLiteral | kFolded)) && !n.value.empty() &&
        literalSafe(n.value)) {
      Block(n, indent, join(props), comment);
      return;
    }
    if (n.kind == Kind::kScalar || n.kind == Kind::kAlias || Inline(n)) {
      if (!n.head_comment.empty() && !prefix.empty() && !item && &n != root_) {
        // The value stands on its own line below its key, under its comment.
        Line(prefix + comment);
        Comments(indent, n.head_comment);
        Line(Spaces(indent) + Flow(n) + Trailing(n.line_comment));
      } else {
        Line(join(Flow(n)) + comment + Trailing(n.line_comment));
      }
      if (&n != root_) Comments(indent, n.foot_comment);  // the document writes the top's
      return;
    }
    Line(join(props) + comment + Trailing(n.line_comment));
    // An item's is above its dash, the top's at the start.
    if (!item && &n != root_) Comments(indent, n.head_comment);
    if (n.kind == Kind::kMapping) {
      Pairs(n, indent, "");
    } else {
      Items(n, indent, "");
    }
    if (&n != root_) Comments(indent, n.foot_comment);
  }

  void Block(const Node& n, int indent, const std::string& lead, const std::string& comment) {
    const std::string& s = n.value;
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    std::string chomp = trailing == 0 ? "-" : (trailing == 1 && trailing < s.size()) ? "" : "+";
    // Folding would join lines: a folded text of one line is written folded, others literal.
    bool folded =
        (n.style & kFolded) && s.substr(0, s.size() - trailing).find('\n') == std::string::npos;
    std::string indicator = std::string(folded ? ">" : "|") + chomp;
    Line((lead.empty() ? indicator : lead + " " + indicator) + comment + Trailing(n.line_comment));
    std::string body = s.substr(0, s.size() - (chomp == "" ? 1 : 0));
    if (s.empty()) {
      // No text: no line, which a reader would take for the block's indentation.
    } else if (chomp == "-" || chomp == "") {
      for (const std::string& l : Split(body, "\n")) Line(l.empty() ? "" : Spaces(indent) + l);
    } else {
      // Kept line ends: every line end is one written line.
      std::vector<std::string> lines = Split(body, "\n");
      lines.pop_back();
      for (const std::string& l : lines) Line(l.empty() ? "" : Spaces(indent) + l);
    }
    if (&n != root_) Comments(indent, n.foot_comment);
  }

  void Pairs(const Node& m, int indent, std::string first_prefix) {
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      const Node& k = *m.children[i];
      const Node& v = *m.children[i + 1];
      std::string prefix;
      if (i == 0 && !first_prefix.empty()) {
        prefix = first_prefix;
      } else {
        Comments(indent, k.head_comment);
        prefix = Spaces(indent);
      }
      if (EmptyNull(k) || k.kind == Kind::kMapping || k.kind == Kind::kSequence) {
        // A null key has no text to stand before ":", and a collection key would have to fit
        // on one line: both are written as explicit keys.
        if (EmptyNull(k)) {
          Line(prefix + "?" + Trailing(k.line_comment));
        } else {
          Value(k, indent + step_, prefix + "?", "", false);
        }
        Value(v, indent + step_, Spaces(indent) + ":", "", false);
        Comments(indent, k.foot_comment);
        continue;
      }
      prefix += Key(k, false) + ":";
      // Sequences stand indented under their key.
      Value(v, indent + step_, prefix, Trailing(k.line_comment), false);
      Comments(indent, k.foot_comment);
    }
    if (m.children.size() % 2 == 1) error_ = "a mapping with a key and no value";
  }

  // Writes the items of `s` at `indent`; the first one after `first_prefix` when one is given
  // (an item that is itself a sequence, "- - a").
  void Items(const Node& s, int indent, const std::string& first_prefix) {
    for (size_t i = 0; i < s.children.size(); ++i) {
      const Node& item = *s.children[i];
      std::string dash;
      if (i == 0 && !first_prefix.empty()) {
        dash = first_prefix + "-";
      } else {
        Comments(indent, item.head_comment);
        dash = Spaces(indent) + "-";
      }
      // A collection starts on its dash's line ("- k: v", "- - a"); what stands above its first
      // entry is written above the dash, where a reader finds it again.
      bool compact = (item.kind == Kind::kMapping || item.kind == Kind::kSequence) &&
                     !Inline(item) && Props(item).empty() && item.line_comment.empty();
      if (compact) {
        // Before the first item of a compact sequence nothing of its line is written yet.
        int at = i == 0 && !first_prefix.empty()
                     ? static_cast<int>(first_prefix.find_first_not_of(' ') == std::string::npos
                                            ? first_prefix.size()
                                            : first_prefix.find_first_not_of(' '))
                     : indent;
        Comments(at, item.children[0]->head_comment);
      }
      if (compact && item.kind == Kind::kMapping) {
        Pairs(item, indent + step_, dash + Spaces(step_ - 1));
      } else if (compact) {
        Items(item, indent + step_, dash + Spaces(step_ - 1));
      } else {
        Value(item, indent + step_, dash, "", true);
        continue;
      }
      Comments(indent + step_, item.foot_comment);
    }
  }

  int step_;
  const Node* root_ = nullptr;
  std::string out_;
  std::string error_;
};

}  // namespace

Result<std::string> Emit(const Node& n, const EmitOptions& opts) {
  return Emitter(opts.indent > 0 ? opts.indent : 2).Document(n);
}

}  // namespace vl::yaml
