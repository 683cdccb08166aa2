// Reading: libfyaml's event stream into our node tree, then comments attached by a scan of the
// source.
#include <fmt/format.h>
#include <libfyaml.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/yaml/scalars.h"
#include "base/yaml/yaml.h"

namespace vl::yaml {
namespace {

using DiagPtr = std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)>;
using ParserPtr = std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)>;

constexpr size_t kNoEnd = static_cast<size_t>(-1);

std::string shortTag(std::string_view full) {
  constexpr std::string_view kStandard = "tag:yaml.org,2002:";
  if (full.starts_with(kStandard)) return "!!" + std::string(full.substr(kStandard.size()));
  if (full == "!") return "!!str";  // the non-specific tag of a quoted scalar
  return std::string(full);
}

// Where a node is, for positions and for the comments of the line it ends on.
struct Span {
  Node* node;
  size_t start;
  size_t end;  // kNoEnd for block collections, which end on a later line than they begin
};

class Builder {
 public:
  explicit Builder(std::string_view src) : src_(src) {
    // A lone CR breaks a line as LF and CR LF do.
    line_starts_.push_back(0);
    for (size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\n' || (src[i] == '\r' && (i + 1 == src.size() || src[i + 1] != '\n'))) {
        line_starts_.push_back(i + 1);
      }
    }
  }

  // Takes one event; false with `error_` set ends the parse.
  bool Take(fy_event* ev) {
    switch (ev->type) {
      case FYET_DOCUMENT_START:
        doc_ = std::make_shared<Node>();
        doc_->kind = Kind::kDocument;
        stack_ = {doc_};
        TagDirectives(ev->document_start.document_state);
        return true;
      case FYET_MAPPING_START:
        return Open(Kind::kMapping, ev->mapping_start.anchor, ev->mapping_start.tag,
                    ev->mapping_start.mapping_start);
      case FYET_SEQUENCE_START:
        return Open(Kind::kSequence, ev->sequence_start.anchor, ev->sequence_start.tag,
                    ev->sequence_start.sequence_start);
      case FYET_MAPPING_END:
        return Close(ev->mapping_end.mapping_end);
      case FYET_SEQUENCE_END:
        return Close(ev->sequence_end.sequence_end);
      case FYET_SCALAR:
        return Scalar(ev);
      case FYET_ALIAS:
        return Alias(ev->alias.anchor);
      default:
        return true;
    }
  }

  NodePtr doc() const { return doc_; }
  const std::string& error() const { return error_; }

  // Attaches the source's comments to the nodes read.
  void AttachComments();

 private:
  // 1-based line and column of a byte offset.
  std::pair<int, int> Position(size_t pos) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), pos);
    size_t line = static_cast<size_t>(it - line_starts_.begin()) - 1;
    return {static_cast<int>(line) + 1, static_cast<int>(pos - line_starts_[line]) + 1};
  }
  size_t LineOf(size_t pos) const {
    return static_cast<size_t>(std::upper_bound(line_starts_.begin(), line_starts_.end(), pos) -
                               line_starts_.begin()) -
           1;
  }

  // The source text between a token's marks; what the parser has read so far ends there.
  std::pair<size_t, size_t> Range(fy_token* t) {
    const fy_mark* a = t != nullptr ? fy_token_start_mark(t) : nullptr;
    const fy_mark* b = t != nullptr ? fy_token_end_mark(t) : nullptr;
    if (a == nullptr || b == nullptr) return {src_.size(), src_.size()};
    size_t from = std::min(a->input_pos, src_.size());
    size_t to = std::clamp(b->input_pos, from, src_.size());
    read_to_ = std::max(read_to_, to);
    return {from, to};
  }
  std::string_view Raw(fy_token* t) {
    auto [from, to] = Range(t);
    return src_.substr(from, to - from);
  }

  // The handles the document may use: the two every document has and those of its %TAG lines.
  void TagDirectives(fy_document_state* state) {
    prefixes_ = {{"!", "!"}, {"!!", "tag:yaml.org,2002:"}};
    void* iter = nullptr;
    while (const fy_tag* t =
               state != nullptr ? fy_document_state_tag_directive_iterate(state, &iter) : nullptr) {
      if (t->handle != nullptr && t->prefix != nullptr) prefixes_[t->handle] = t->prefix;
    }
  }

  // A tag as written ("!!str", "!local", "!e!suffix", "!<verbatim>") resolved to its full form.
  std::optional<std::string> Tag(fy_token* tag) {
    std::string_view raw = Raw(tag);
    if (raw.starts_with("!<") && raw.ends_with(">")) {
      // A verbatim tag names something: "!<>" is none.
      auto verbatim = detail::DecodeTagText(raw.substr(2, raw.size() - 3));
      if (!verbatim || verbatim->empty()) return std::nullopt;
      return verbatim;
    }
    if (raw == "!") return std::string(raw);  // the non-specific tag
    if (!raw.starts_with("!")) return std::nullopt;
    size_t second = raw.find('!', 1);
    std::string handle(second == std::string_view::npos ? "!" : raw.substr(0, second + 1));
    auto prefix = prefixes_.find(handle);
    auto suffix = detail::DecodeTagText(raw.substr(handle.size()));
    if (prefix == prefixes_.end() || !suffix) return std::nullopt;
    return prefix->second + *suffix;
  }

  // A block scalar's value: its header is the first "|" or ">" after what was read before it,
  // on the line above its text.
  std::optional<std::string> BlockScalar(size_t start, size_t end) {
    size_t header_end = start;
    if (header_end > 0 && src_[header_end - 1] == '\n') --header_end;
    if (header_end > 0 && src_[header_end - 1] == '\r') --header_end;
    size_t line = LineOf(header_end == start || header_end == 0 ? header_end : header_end - 1);
    size_t from = std::max(line_starts_[line], read_to_);
    size_t at = from < header_end ? src_.find_first_of("|>", from) : std::string_view::npos;
    if (at == std::string_view::npos || at >= header_end) return std::nullopt;
    int parent = block_columns_.empty() ? 0 : block_columns_.back();
    return detail::BlockValue(src_.substr(at, header_end - at), src_.substr(start, end - start),
                              parent);
  }

  bool Fail(fy_token* at, std::string_view why) {
    const fy_mark* m = at != nullptr ? fy_token_start_mark(at) : nullptr;
    error_ = m != nullptr ? Sprintf("line %d, column %d: %s", m->line + 1, m->column + 1, why)
                          : std::string(why);
    return false;
  }

  // Adds `n` under the open collection and sets its anchor, tag and position.
  bool Place(const NodePtr& n, fy_token* anchor, fy_token* tag, size_t start, size_t end) {
    if (anchor != nullptr) {
      n->anchor = std::string(Raw(anchor));
      anchors_[n->anchor] = n;
      // An anchor token starts after its "&".
      if (const fy_mark* m = fy_token_start_mark(anchor)) {
        start = std::min(start, m->input_pos > 0 ? m->input_pos - 1 : 0);
      }
    }
    if (tag != nullptr) {
      n->style |= kTagged;
      auto full = Tag(tag);
      if (!full) return Fail(tag, "this tag cannot be read");
      n->tag = shortTag(*full);
      if (const fy_mark* m = fy_token_start_mark(tag)) start = std::min(start, m->input_pos);
    }
    start = std::min(start, src_.size());
    std::tie(n->line, n->column) = Position(start);
    if (stack_.empty()) return true;  // a document's content after its end: not kept
    stack_.back()->children.push_back(n);
    spans_.push_back({n.get(), start, end});
    return true;
  }

  bool Open(Kind kind, fy_token* anchor, fy_token* tag, fy_token* start_token) {
    if (static_cast<int>(stack_.size()) > kMaxDepth) {
      return Fail(start_token, Sprintf("nesting deeper than %d levels", kMaxDepth));
    }
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->tag = kind == Kind::kMapping ? "!!map" : "!!seq";
    fy_token_type t = start_token != nullptr ? fy_token_get_type(start_token) : FYTT_NONE;
    if (t == FYTT_FLOW_MAPPING_START || t == FYTT_FLOW_SEQUENCE_START) n->style |= kFlow;
    const fy_mark* m = start_token != nullptr ? fy_token_start_mark(start_token) : nullptr;
    size_t start = m != nullptr ? m->input_pos : src_.size();
    (void)Raw(start_token);
    if (!Place(n, anchor, tag, start, kNoEnd)) return false;
    open_spans_.push_back(spans_.empty() ? 0 : spans_.size() - 1);
    stack_.push_back(n);
    // Block scalars count an explicit indentation from their collection's column.
    if (!(n->style & kFlow))
      block_columns_.push_back(Position(std::min(start, src_.size())).second - 1);
    return true;
  }

  bool Close(fy_token* end_token) {
    if (stack_.size() <= 1) return true;
    Node* n = stack_.back().get();
    stack_.pop_back();
    if (!(n->style & kFlow) && !block_columns_.empty()) block_columns_.pop_back();
    size_t span = open_spans_.back();
    open_spans_.pop_back();
    if ((n->style & kFlow) && end_token != nullptr && span < spans_.size()) {
      if (const fy_mark* m = fy_token_end_mark(end_token)) spans_[span].end = m->input_pos;
    }
    return true;
  }

  bool Scalar(fy_event* ev) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::kScalar;
    fy_token* value = ev->scalar.value;
    fy_scalar_style style = value != nullptr ? fy_token_scalar_style(value) : FYSS_PLAIN;
    // The properties stand before the text (a block's header searches past them).
    (void)Raw(ev->scalar.anchor);
    (void)Raw(ev->scalar.tag);
    size_t before = read_to_;
    auto [start, end] = Range(value);
    std::string_view raw = src_.substr(start, end - start);
    std::optional<std::string> text;
    switch (style) {
      case FYSS_SINGLE_QUOTED:
        text = detail::SingleQuotedValue(raw);
        break;
      case FYSS_DOUBLE_QUOTED:
        text = detail::DoubleQuotedValue(raw);
        break;
      case FYSS_LITERAL:
      case FYSS_FOLDED:
        read_to_ = before;
        text = BlockScalar(start, end);
        read_to_ = std::max(read_to_, end);
        break;
      default:
        text = detail::PlainValue(raw);
        break;
    }
    // The source is valid UTF-8, so text that is not was misread: refused rather than kept.
    if (!text || !ValidUTF8(*text)) return Fail(value, "this scalar cannot be read");
    n->value = std::move(*text);
    switch (style) {
      case FYSS_SINGLE_QUOTED:
      case FYSS_DOUBLE_QUOTED:
        n->style |= style == FYSS_SINGLE_QUOTED ? kSingleQuoted : kDoubleQuoted;
        // The token holds the text between the quotes.
        if (start > 0) --start;
        end = std::min(end + 1, src_.size());
        break;
      case FYSS_LITERAL:
        n->style |= kLiteral;
        break;
      case FYSS_FOLDED:
        n->style |= kFolded;
        break;
      default:
        break;
    }
    if (start < end) text_ranges_.push_back({start, end});
    n->tag = style == FYSS_PLAIN ? ResolvePlain(n->value) : "!!str";
    // A block scalar's text begins on the line after its indicator; its own line is where the
    // key ended.
    size_t span_end = (n->style & (kLiteral | kFolded)) ? kNoEnd : end;
    return Place(n, ev->scalar.anchor, ev->scalar.tag, start, span_end);
  }

  bool Alias(fy_token* anchor) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::kAlias;
    n->value = std::string(Raw(anchor));
    auto it = anchors_.find(n->value);
    if (it == anchors_.end())
      return Fail(anchor, Sprintf("unknown anchor %q referenced", n->value));
    for (const NodePtr& open : stack_) {
      if (open == it->second) {
        return Fail(anchor, Sprintf("anchor %q value contains itself", n->value));
      }
    }
    n->target = it->second;
    size_t start = src_.size();
    size_t end = src_.size();
    if (const fy_mark* m = fy_token_start_mark(anchor))
      start = m->input_pos > 0 ? m->input_pos - 1 : 0;
    if (const fy_mark* m = fy_token_end_mark(anchor)) end = m->input_pos;
    return Place(n, nullptr, nullptr, start, end);
  }

  std::string_view src_;
  std::vector<size_t> line_starts_;
  NodePtr doc_;
  std::vector<NodePtr> stack_;
  std::vector<size_t> open_spans_;
  std::map<std::string, NodePtr> anchors_;
  std::vector<Span> spans_;
  std::vector<std::pair<size_t, size_t>> text_ranges_;  // scalar texts: no comment inside
  size_t read_to_ = 0;                                  // the end of the last token read
  std::vector<int> block_columns_;                      // of the open block collections
  std::map<std::string, std::string> prefixes_;         // tag handles
  std::string error_;
};

void append(std::string& to, std::string_view comment) {
  if (!to.empty()) to += '\n';
  to += comment;
}

void Builder::AttachComments() {
  if (!doc_ || doc_->children.empty()) return;
  std::sort(text_ranges_.begin(), text_ranges_.end());
  std::vector<std::string> pending;  // full-line comments waiting for the next node
  size_t range = 0;
  size_t next_span = 0;
  auto flush_to = [&](Node* n) {
    for (const std::string& c : pending) append(n->head_comment, c);
    pending.clear();
  };
  for (size_t i = 0; i < src_.size(); ++i) {
    while (range < text_ranges_.size() && text_ranges_[range].second <= i) ++range;
    if (range < text_ranges_.size() && text_ranges_[range].first <= i) {
      i = text_ranges_[range].second - 1;
      continue;
    }
    if (src_[i] != '#' || (i > 0 && src_[i - 1] != ' ' && src_[i - 1] != '\t' &&
                           src_[i - 1] != '\n' && src_[i - 1] != '\r')) {
      continue;
    }
    size_t eol = src_.find_first_of("\r\n", i);
    if (eol == std::string_view::npos) eol = src_.size();
    std::string_view text = src_.substr(i, eol - i);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
      text.remove_suffix(1);
    }
    size_t line = LineOf(i);
    bool full_line = src_.find_first_not_of(" \t", line_starts_[line]) == i;
    // Nodes that start before the comment have had their chance at earlier comments.
    while (next_span < spans_.size() && spans_[next_span].start < i) {
      if (!pending.empty()) flush_to(spans_[next_span].node);
      ++next_span;
    }
    Node* owner = nullptr;
    if (!full_line) {
      // The node that ends last on this line before the comment, the outermost on a tie.
      size_t best_end = 0;
      for (size_t s = 0; s < next_span; ++s) {
        const Span& sp = spans_[s];
        if (sp.end == kNoEnd || sp.end > i || sp.end == 0 || LineOf(sp.end - 1) != line) continue;
        if (owner == nullptr || sp.end > best_end) {
          owner = sp.node;
          best_end = sp.end;
        }
      }
    }
    if (owner != nullptr) {
      append(owner->line_comment, text);
    } else {
      pending.emplace_back(text);
    }
    i = eol;
  }
  while (next_span < spans_.size() && !pending.empty()) {
    flush_to(spans_[next_span].node);
    ++next_span;
  }
  // What follows the last node belongs to the document's top level.
  for (const std::string& c : pending) append(doc_->children[0]->foot_comment, c);
}

// The first error the parser reported (its positions count from 1).
std::string firstError(fy_diag* diag) {
  void* iter = nullptr;
  if (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    return Sprintf("line %d, column %d: %s", e->line, e->column,
                   e->msg != nullptr ? e->msg : "syntax error");
  }
  return "syntax error";
}

// YAML text is printable Unicode: the first character that is not, as an error, or "".
std::string unprintable(std::string_view text) {
  int line = 1;
  int column = 1;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text.substr(i));
    bool ok = r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
              (r >= 0xA0 && r <= 0xD7FF) ||
              (r >= 0xE000 && r <= 0xFFFD && !(r == 0xFFFD && n == 1)) || r >= 0x10000;
    if (!ok) {
      return Sprintf("line %d, column %d: %s", line, column,
                     r == 0xFFFD ? "the text is not valid UTF-8"
                                 : fmt::format("the character U+{:04X} cannot stand in YAML text",
                                               static_cast<unsigned>(r)));
    }
    if (r == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += n;
  }
  return "";
}

// A tab that would indent a block entry ("? : c:<TAB>? d") is refused before libfyaml sees it:
// version 0.7 reports it and then crashes when the parser is destroyed. YAML never allows a tab
// there, so only text inside a quoted or block scalar of that exact shape is refused wrongly.
std::string tabIndentation(std::string_view text) {
  int line = 1;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '#' && (i == 0 || l[i - 1] == ' ' || l[i - 1] == '\t')) break;  // a comment
      if (l[i] != '\t') continue;
      size_t b = i;
      while (b > 0 && (l[b - 1] == ' ' || l[b - 1] == '\t')) --b;
      bool after = b == 0 || l[b - 1] == '-' || l[b - 1] == '?' || l[b - 1] == ':';
      size_t a = i;
      while (a < l.size() && (l[a] == ' ' || l[a] == '\t')) ++a;
      bool before = a < l.size() && (l[a] == '-' || l[a] == '?' || l[a] == ':') &&
                    (a + 1 == l.size() || l[a + 1] == ' ' || l[a + 1] == '\t');
      if (after && before) {
        return Sprintf("line %d, column %d: a tab cannot indent a block entry", line, i + 1);
      }
    }
    ++line;
    start = end + 1;
  }
  return "";
}

}  // namespace

Result<NodePtr> Parse(std::string_view text) {
  if (std::string bad = unprintable(text); !bad.empty()) return Fail(bad);
  if (std::string bad = tabIndentation(text); !bad.empty()) return Fail(bad);
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.colorize = false;
  DiagPtr diag(fy_diag_create(&dcfg), fy_diag_destroy);
  if (!diag) return Fail("cannot create the YAML parser");
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
  cfg.diag = diag.get();
  ParserPtr parser(fy_parser_create(&cfg), fy_parser_destroy);
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return Fail("cannot create the YAML parser");
  }
  Builder b(text);
  bool ok = true;
  while (fy_event* ev = fy_parser_parse(parser.get())) {
    bool end = ev->type == FYET_DOCUMENT_END;
    ok = b.Take(ev);
    fy_parser_event_free(parser.get(), ev);
    if (!ok || end) break;  // the first document only
  }
  if (!ok) return Fail(b.error());
  if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get())) {
    return Fail(firstError(diag.get()));
  }
  NodePtr doc = b.doc();
  if (!doc) {
    doc = std::make_shared<Node>();
    doc->kind = Kind::kDocument;
    return doc;
  }
  // "---" alone is an empty document, as one with no text at all.
  if (doc->children.size() == 1) {
    const Node& root = *doc->children[0];
    if (root.kind == Kind::kScalar && root.value.empty() && root.tag == "!!null" &&
        root.style == 0 && root.anchor.empty()) {
      doc->children.clear();
    }
  }
  b.AttachComments();
  return doc;
}

}  // namespace vl::yaml
