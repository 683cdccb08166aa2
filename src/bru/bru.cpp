/*
 * Reads a text format of named blocks into a File, lets callers look up, replace, insert and
 * remove blocks, and writes the result back. Parse splits the input into lines, keeps the exact
 * source of each block beside its decoded pairs or text, and remembers the blank lines between
 * blocks, the byte order mark and the line ending. Format reuses that source, so untouched blocks
 * come out as they were read, and only newly built blocks are laid out afresh. A File that carries
 * a YAML document takes a separate route through formatYAML.
 */
#include "bru/bru.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/strings.h"
#include "bru/yaml_doc.h"

namespace vl::bru {
namespace {

// Removed by Parse before the first line is examined, since blockHeader would reject it, and put
// back by Format when File::bom is set.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Blocks whose content is free text, kept line by line and not split into keys and values.
constexpr std::array<std::string_view, 10> kTextBlocks = {"body:json",
                                                          "body:text",
                                                          "body:xml",
                                                          "body:sparql",
                                                          "body:graphql",
                                                          "body:graphql:vars",
                                                          "script:pre-request",
                                                          "script:post-response",
                                                          "tests",
                                                          "docs"};

// Blocks made of "key: value" lines. Method blocks are read the same way but are recognised
// through kMethods in kindOf. A name in none of the tables is still accepted and kept as raw text.
constexpr std::array<std::string_view, 22> kDictBlocks = {"meta",
                                                          "params:query",
                                                          "params:path",
                                                          "query",
                                                          "headers",
                                                          "auth",
                                                          "auth:basic",
                                                          "auth:bearer",
                                                          "auth:apikey",
                                                          "auth:digest",
                                                          "auth:ntlm",
                                                          "auth:oauth2",
                                                          "auth:awsv4",
                                                          "auth:wsse",
                                                          "body:form-urlencoded",
                                                          "body:multipart-form",
                                                          "body:file",
                                                          "vars",
                                                          "vars:pre-request",
                                                          "vars:post-response",
                                                          "assert",
                                                          "settings"};

constexpr std::array<std::string_view, 9> kMethods = {
    "get", "post", "put", "delete", "patch", "options", "head", "connect", "trace"};

// Where Set puts a block a file does not have yet; "@method" stands for every method block.
constexpr std::array<std::string_view, 33> kOrder = {"meta",
                                                     "@method",
                                                     "params:query",
                                                     "params:path",
                                                     "headers",
                                                     "auth",
                                                     "auth:awsv4",
                                                     "auth:basic",
                                                     "auth:bearer",
                                                     "auth:digest",
                                                     "auth:ntlm",
                                                     "auth:oauth2",
                                                     "auth:wsse",
                                                     "auth:apikey",
                                                     "body:json",
                                                     "body:text",
                                                     "body:xml",
                                                     "body:sparql",
                                                     "body:form-urlencoded",
                                                     "body:multipart-form",
                                                     "body:file",
                                                     "body:graphql",
                                                     "body:graphql:vars",
                                                     "vars",
                                                     "vars:secret",
                                                     "vars:pre-request",
                                                     "vars:post-response",
                                                     "assert",
                                                     "script:pre-request",
                                                     "script:post-response",
                                                     "tests",
                                                     "settings",
                                                     "docs"};

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Position of a block in kOrder: "meta" is 0, "get" and "post" are both 1, "headers" is 4. Names
// outside the order rank after all others, so Set appends them.
int rank(std::string_view name) {
  if (IsMethod(name)) name = "@method";
  auto it = std::find(kOrder.begin(), kOrder.end(), name);
  return static_cast<int>(it - kOrder.begin());  // 33 for names not in the order
}

// Unknown blocks count as different even from themselves, because their content is held only in
// raw and comparing Text and Pairs would say nothing about it.
bool sameContent(const Block& old, const Block& b) {
  return old.Kind != KindUnknown && old.Name == b.Name && old.Kind == b.Kind &&
         old.Text == b.Text && old.Pairs == b.Pairs;
}

std::string_view trimTabsRight(std::string_view s) { return TrimRight(s, " \t"); }

// The name of a header line ("meta {", "vars:secret ["), or nothing when the line is no header.
std::optional<std::string_view> blockHeader(std::string_view line, char* bracket) {
  // Headers must start in the first column. Indented lines such as "  data {" are therefore
  // content and cannot open a block.
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return std::nullopt;
  std::string_view t = trimTabsRight(line);
  if (t.size() < 2 || (t.back() != '{' && t.back() != '[')) return std::nullopt;
  std::string_view name = trimTabsRight(t.substr(0, t.size() - 1));
  if (name.empty()) return std::nullopt;
  // The restricted character set keeps ordinary text that happens to end in a brace, such as "if
  // (x) {", from passing as a header.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '-' || c == '_' || c == '.';
    if (!ok) return std::nullopt;
  }
  *bracket = t.back();
  return name;
}

// The bracket decides before the name does: "vars:secret [" is a list although no table of kinds
// mentions it.
bru::Kind kindOf(std::string_view name, char bracket) {
  if (bracket == '[') return KindList;
  if (In(kTextBlocks, name)) return KindText;
  if (In(kDictBlocks, name) || IsMethod(name)) return KindDict;
  return KindUnknown;
}

// Up to n leading spaces (not tabs) removed.
std::string_view outdent(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < n && i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

const std::string kQuotes = "'''";

// Decodes the lines of a dict block in order, keeping duplicates. A leading "~" marks the pair
// disabled, and a key may be quoted to contain a colon: ~"a:b": 1 gives key "a:b", value "1",
// Disabled set.
Result<std::vector<Pair>> parseDict(const std::vector<std::string_view>& lines) {
  std::vector<Pair> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (t.empty()) continue;
    Pair p;
    if (t[0] == '~') {
      p.Disabled = true;
      t = trim(t.substr(1));
    }
    std::string_view value;
    if (!t.empty() && t[0] == '"') {
      size_t close = t.find('"', 1);
      if (close == std::string_view::npos) return Fail(Sprintf("unclosed quote in %q", clip(t)));
      p.Key = std::string(t.substr(1, close - 1));
      std::string_view rest = trim(t.substr(close + 1));
      if (rest.empty() || rest[0] != ':') {
        return Fail(Sprintf("expected \"key: value\", found %q", clip(t)));
      }
      value = rest.substr(1);
    } else {
      // Splits at the first colon only, so "time: 10:30" gives key "time" and value "10:30".
      size_t colon = t.find(':');
      if (colon == std::string_view::npos) {
        return Fail(Sprintf("expected \"key: value\", found %q", clip(t)));
      }
      p.Key = std::string(trim(t.substr(0, colon)));
      value = t.substr(colon + 1);
    }
    value = trim(value);
    // A value of just three quotes opens a multi-line value that runs to the next line holding
    // nothing else.
    if (value == kQuotes) {
      std::vector<std::string> body;
      bool closed = false;
      // Advances the outer loop's index, which ends on the closing line, so the outer loop carries
      // on with the line after it.
      for (++i; i < lines.size(); ++i) {
        if (trim(lines[i]) == kQuotes) {
          closed = true;
          break;
        }
        // Four spaces is the indent Block::text writes for these lines; anything deeper belongs to
        // the value and stays.
        body.emplace_back(outdent(lines[i], 4));
      }
      if (!closed) {
        return Fail(Sprintf("the value of %s opens ''' and never closes it", p.Key));
      }
      p.Value = Join(body, "\n");
    } else {
      p.Value = std::string(value);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Entries may be separated by commas, line breaks or both, so "a, ~b," gives "a" and a disabled
// "b". The empty piece after a trailing comma is dropped. Names go into Key and Value stays unset.
std::vector<Pair> parseList(const std::vector<std::string_view>& lines) {
  std::vector<Pair> out;
  for (std::string_view line : lines) {
    for (const std::string& piece : Split(line, ",")) {
      std::string_view t = trim(piece);
      if (t.empty()) continue;
      Pair p;
      if (t[0] == '~') {
        p.Disabled = true;
        t = trim(t.substr(1));
      }
      p.Key = std::string(t);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Undoes the two-space indent that Block::text adds. Lines are joined with "\n" and no final
// newline is added.
std::string parseText(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += outdent(lines[i], 2);
  }
  return out;
}

// Returns at least one line, and a final newline yields an empty last one: "a\n" gives "a" and "".
// The views point into s, so callers must keep the underlying string alive and cannot pass a
// temporary std::string.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Only the pair "\r\n" is changed; a lone "\r" stays.
std::string withoutCR(std::string_view s) { return ReplaceAll(s, "\r\n", "\n"); }

}  // namespace

// Removes every "\r" directly before a line break or the end of the text, so "a\r\r\nb\r" becomes
// "a\nb"; one in the middle of a line is kept. A leftover "\r" at a line end would form "\r\n" on
// writing, and Parse would then take the file for a CRLF one.
std::string withoutLineEndCR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      while (!out.empty() && out.back() == '\r') out.pop_back();
    }
    out += c;
  }
  while (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s.substr(start));
    if (!IsSpaceRune(r)) break;
    start += n;
  }
  // A single forward pass, since UTF-8 is decoded from the front: end moves to just after each
  // visible character and stays there over spaces. For " a b " start is 1 and end stops at 4. If s
  // is all space, start and end are equal and the view is empty.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    i += n;
    if (!IsSpaceRune(r)) end = i;
  }
  return s.substr(start, end - start);
}

// Shortens text quoted in error messages; the limit of 60 counts bytes, not characters.
std::string clip(std::string_view s) {
  if (s.size() <= 60) return std::string(s);
  return std::string(s.substr(0, 60)) + "\u2026";
}

bool IsMethod(std::string_view name) { return In(kMethods, name); }

// Quotes the keys that parseDict would otherwise misread: a colon would end the key early, and a
// leading "~" or quote has a meaning of its own.
std::string formatKey(std::string_view key) {
  bool quote = key.empty() || key.find_first_of(": \t") != std::string_view::npos ||
               key[0] == '~' || key[0] == '"';
  if (!quote) return std::string(key);
  // parseDict ends a quoted key at the next double quote and knows no escape, so double quotes
  // inside the key are written as single ones.
  return "\"" + ReplaceAll(key, "\"", "'") + "\"";
}

// Keys of assert blocks are expressions that may contain spaces, so a space alone does not cause
// quoting here. Whatever does cause it is also a cause in formatKey, which therefore adds the
// quotes.
std::string assertKey(std::string_view key) {
  bool quote =
      key.empty() || key.find(':') != std::string_view::npos || key[0] == '~' || key[0] == '"';
  if (!quote) return std::string(key);
  return formatKey(key);
}

// The first enabled pair wins; disabled ones are passed over, so a disabled "a" followed by an
// enabled "a" returns the second.
std::optional<std::string> Block::Get(std::string_view key) const {
  for (const Pair& p : Pairs) {
    if (p.Key == key && !p.Disabled) return p.Value;
  }
  return std::nullopt;
}

// A missing key and an empty value both give ""; use Get where the difference matters.
std::string Block::Value(std::string_view key) const { return Get(key).value_or(""); }

// Accepts null so that the result of File::Block can be passed straight in, and an absent block
// behaves like one without the key.
std::optional<std::string> Get(const Block* b, std::string_view key) {
  if (b == nullptr) return std::nullopt;
  return b->Get(key);
}

std::string Value(const Block* b, std::string_view key) {
  return b == nullptr ? std::string() : b->Value(key);
}

const std::vector<Pair>& pairs(const Block* b) {
  // Static so that the reference returned for a null block stays valid after the call.
  static const std::vector<Pair> kNone;
  return b == nullptr ? kNone : b->Pairs;
}

std::string Block::text() const {
  // Source text takes precedence over the decoded fields. Changing Pairs or Text of a parsed block
  // therefore has no effect on the output; build a replacement with NewDict, NewText or NewList,
  // which leave raw empty.
  if (!raw.empty()) return raw;
  std::vector<std::string> lines;
  if (Kind == KindText) {
    lines.push_back(Name + " {");
    const std::string text = withoutLineEndCR(Text);
    for (std::string_view line : splitLines(text)) {
      // Besides layout, the indent protects the content: a line "}" in the text becomes "  }",
      // which Parse does not take for the end of the block.
      lines.push_back("  " + std::string(line));
    }
    lines.push_back("}");
  } else if (Kind == KindList) {
    lines.push_back(Name + " [");
    for (size_t i = 0; i < Pairs.size(); ++i) {
      std::string line = "  ";
      if (Pairs[i].Disabled) line += "~";
      line += Pairs[i].Key;
      // A comma follows every entry but the last.
      if (i + 1 < Pairs.size()) line += ",";
      lines.push_back(std::move(line));
    }
    lines.push_back("]");
  } else {
    lines.push_back(Name + " {");
    for (const Pair& p : Pairs) {
      std::string line = "  ";
      if (p.Disabled) line += "~";
      line += Name == "assert" ? assertKey(p.Key) : formatKey(p.Key);
      line += ": ";
      // Normalised first, so "a\r\nb" is written as two clean lines in the quoted form. A value
      // without a line break stays on the key's line.
      std::string value = withoutCR(p.Value);
      if (value.find('\n') == std::string::npos) {
        lines.push_back(line + value);
        continue;
      }
      lines.push_back(line + kQuotes);
      for (std::string_view v : splitLines(value)) lines.push_back("    " + std::string(v));
      lines.push_back("  " + kQuotes);
    }
    lines.push_back("}");
  }
  return Join(lines, "\n");
}

// Returns the first block of that name, or null. The pointer is borrowed from the File and may
// dangle once the block is replaced or removed.
const Block* File::Block(std::string_view name) const {
  for (const BlockPtr& b : Blocks) {
    if (b->Name == name) return b.get();
  }
  return nullptr;
}

namespace {

// The block that takes the place of `old`: `old` itself when the content is equal, else `b`
// with the old blank lines unless it brings its own.
BlockPtr keepPlace(const BlockPtr& old, BlockPtr b) {
  // Keeping the old block keeps its raw text, so setting a value to what it already was leaves the
  // file's layout unchanged.
  if (sameContent(*old, *b)) return old;
  if (!b->gap && old->gap) {
    // b may be shared with the caller, so the gap goes onto a copy.
    auto copy = std::make_shared<bru::Block>(*b);
    copy->gap = old->gap;
    return copy;
  }
  return b;
}

}  // namespace

// Replaces the first block of the same name and drops later ones, leaving exactly one. If there is
// none, the block is inserted by rank: with "meta", "get" and "tests" present (0, 1, 30),
// "headers" at 4 goes before "tests".
void File::Set(BlockPtr b) {
  for (size_t i = 0; i < Blocks.size(); ++i) {
    if (Blocks[i]->Name != b->Name) continue;
    Blocks[i] = keepPlace(Blocks[i], std::move(b));
    const std::string& name = Blocks[i]->Name;
    auto later = std::remove_if(Blocks.begin() + static_cast<ptrdiff_t>(i) + 1, Blocks.end(),
                                [&](const BlockPtr& x) { return x->Name == name; });
    Blocks.erase(later, Blocks.end());
    return;
  }
  int r = rank(b->Name);
  // Looks for a strictly greater rank, so the new block lands after those of equal rank. When none
  // is greater, at is the end and the block is appended.
  auto at = std::find_if(Blocks.begin(), Blocks.end(),
                         [&](const BlockPtr& x) { return rank(x->Name) > r; });
  Blocks.insert(at, std::move(b));
}

// Finds the block by address, not by name, so the name may change in place: a "get" block can
// become "post" without moving. A null or unknown old falls back to Set.
void File::Replace(const bru::Block* old, BlockPtr b) {
  if (old != nullptr) {
    for (BlockPtr& x : Blocks) {
      if (x.get() == old) {
        x = keepPlace(x, std::move(b));
        return;
      }
    }
  }
  Set(std::move(b));
}

void File::Remove(std::string_view name) {
  std::erase_if(Blocks, [&](const BlockPtr& x) { return x->Name == name; });
}

// Appends without looking at kOrder or existing names, so the order of calls is the order in the
// file. Empty lists add no block.
void File::addDict(std::string name, std::vector<Pair> pairs) {
  if (pairs.empty()) return;
  Blocks.push_back(NewDict(std::move(name), std::move(pairs)));
}

// raw and gap are left unset, as in NewText and NewList. text() then lays the block out from its
// fields, and Format puts one blank line before it unless keepPlace carries over an older gap.
BlockPtr NewDict(std::string name, std::vector<Pair> pairs) {
  auto b = std::make_shared<Block>();
  b->Name = std::move(name);
  b->Kind = KindDict;
  b->Pairs = std::move(pairs);
  return b;
}

BlockPtr NewText(std::string name, std::string text) {
  auto b = std::make_shared<Block>();
  b->Name = std::move(name);
  b->Kind = KindText;
  b->Text = std::move(text);
  return b;
}

BlockPtr NewList(std::string name, std::vector<Pair> pairs) {
  auto b = std::make_shared<Block>();
  b->Name = std::move(name);
  b->Kind = KindList;
  b->Pairs = std::move(pairs);
  return b;
}

Result<File> Parse(std::string_view bytes) {
  File f;
  // One "\r\n" anywhere is enough; Format then uses it for every line.
  f.CRLF = bytes.find("\r\n") != std::string_view::npos;
  f.bom = bytes.starts_with(kBOM);
  // The lines are views into this local copy. Blocks store strings of their own, so nothing in the
  // returned File refers to it.
  std::string text = withoutCR(bytes);
  std::string_view body = text;
  if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
  std::vector<std::string_view> lines = splitLines(body);

  // Blank lines seen since the last block. They become the gap of the next block, or the file's
  // tail if no block follows.
  std::vector<std::string> pending;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (trim(line).empty()) {
      pending.emplace_back(line);
      continue;
    }
    char bracket = 0;
    auto name = blockHeader(line, &bracket);
    if (!name) {
      return Fail(Sprintf("line %d: expected the start of a block (like \"meta {\"), found %q",
                          i + 1, clip(line)));
    }
    const char close = bracket == '{' ? '}' : ']';
    size_t end = i + 1;
    // Only an unindented bracket closes the block, though spaces or tabs may follow it. Indented
    // braces, as in a JSON body, are content.
    while (end < lines.size() && !(trimTabsRight(lines[end]) == std::string_view(&close, 1))) {
      ++end;
    }
    if (end == lines.size()) {
      return Fail(Sprintf("line %d: the %s block is never closed (no %q at the start of a line)",
                          i + 1, *name, std::string(1, close)));
    }
    auto b = std::make_shared<Block>();
    b->Name = std::string(*name);
    b->Kind = kindOf(*name, bracket);
    std::vector<std::string_view> content(lines.begin() + static_cast<ptrdiff_t>(i) + 1,
                                          lines.begin() + static_cast<ptrdiff_t>(end));
    // Header, content and closing line are kept as read, trailing spaces included, with "\n"
    // between them.
    std::string raw(line);
    for (std::string_view c : content) (raw += '\n') += c;
    (raw += '\n') += lines[end];
    b->raw = std::move(raw);
    // Set even when there were no blank lines: an empty gap makes Format put the blocks on
    // adjoining lines, whereas an unset one means a default blank line.
    b->gap = std::move(pending);
    // A moved-from vector has no guaranteed content, so it is emptied before reuse.
    pending.clear();
    switch (b->Kind) {
      case KindDict: {
        auto p = parseDict(content);
        if (!p) return Fail(Sprintf("the %s block (line %d): %v", b->Name, i + 1, p.error()));
        b->Pairs = std::move(*p);
        break;
      }
      case KindList:
        b->Pairs = parseList(content);
        break;
      case KindText:
        b->Text = parseText(content);
        break;
      // Nothing is decoded; the block survives a round trip through raw alone.
      case KindUnknown:
        break;
    }
    f.Blocks.push_back(std::move(b));
    // Continues after the closing line once the loop has added one.
    i = end;
  }
  // For "meta {\n}\n" the tail is a single empty line, which Format turns back into the final
  // newline. Without that newline the tail is empty and none is added.
  f.tail = std::move(pending);
  return f;
}

std::string Format(const File& f) {
  if (f.yml) {
    // If the YAML cannot be produced, the stored source is written instead, with its line endings
    // and byte order mark restored.
    if (auto out = formatYAML(f, f.yml->role)) return std::move(*out);
    std::string out = f.CRLF ? ReplaceAll(f.yml->src, "\n", "\r\n") : f.yml->src;
    if (f.bom) out.insert(0, kBOM);
    return out;
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < f.Blocks.size(); ++i) {
    const Block& b = *f.Blocks[i];
    if (i > 0) {
      if (b.gap) {
        lines.insert(lines.end(), b.gap->begin(), b.gap->end());
      } else {
        lines.emplace_back();
      }
    }
    // Named because splitLines returns views into it; each line is copied into lines before the
    // string goes away.
    const std::string text = b.text();
    for (std::string_view line : splitLines(text)) lines.emplace_back(line);
  }
  if (f.tail) {
    lines.insert(lines.end(), f.tail->begin(), f.tail->end());
  } else {
    // A File without a recorded tail, such as one built in code, ends with a newline.
    lines.emplace_back();
  }
  // Line endings are applied here in one place, so lines inside raw blocks, stored with "\n", get
  // the file's ending too.
  std::string out = Join(lines, f.CRLF ? "\r\n" : "\n");
  if (f.bom) out.insert(0, kBOM);
  return out;
}

}  // namespace vl::bru
