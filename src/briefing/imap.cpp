/*
 * Runs the client side of an IMAP session over a stream, turning server responses into sequence
 * numbers and message envelopes. Incoming bytes collect in `buf_`; `ReadResponse` takes whole
 * responses out of it, literals included, and `Run` sends a command and gathers untagged responses
 * until its own tag comes back. The public commands are built on `Run`, and `FetchEnvelopes` also
 * passes each response through the recursive parser. The greeting has to be read before the first
 * command, and a mailbox opened before searching or fetching. Commands run one at a time, because
 * they share the buffer and the tag counter.
 */
#include "briefing/imap.h"

#include <charconv>

#include "base/strings.h"

namespace vl::briefing::imap {
namespace {

// Checked between reads while no line end has been found, so the buffer can pass it by the size of
// one read.
constexpr size_t kMaxLine = 1 << 20;
// Limits each literal on its own, not the sum of those in one response.
constexpr size_t kMaxLiteral = 16 << 20;

// Decides where an atom ends outside brackets. `One` lets '%', '*' and '\' through as well, so a
// flag such as \Seen stays one atom.
bool atomChar(char c) {
  return c > 0x20 && c < 0x7f && c != '(' && c != ')' && c != '{' && c != '"' && c != '\\' &&
         c != '%' && c != '*' && c != ']';
}

// Reads the text in one pass: `Items` and `One` call each other for nested lists and share `pos_`.
// The input is only viewed and must outlive the parser, while the nodes own copies of their text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<std::vector<Node>> Items(bool in_list) {
    std::vector<Node> out;
    for (;;) {
      while (pos_ < s_.size() && s_[pos_] == ' ') pos_++;
      if (pos_ >= s_.size()) {
        if (in_list) return Fail("unexpected end of a list");
        return out;
      }
      char c = s_[pos_];
      // `One` consumed the opening parenthesis and the matching one is consumed here; at the top
      // level there is nothing to close, so it is an error.
      if (c == ')') {
        if (!in_list) return Fail("unexpected )");
        pos_++;
        return out;
      }
      auto node = One();
      if (!node) return Fail(node.error());
      out.push_back(std::move(*node));
    }
  }

 private:
  Result<Node> One() {
    char c = s_[pos_];
    Node n;
    if (c == '(') {
      pos_++;
      auto items = Items(true);
      if (!items) return Fail(items.error());
      n.kind = Node::kList;
      n.items = std::move(*items);
      return n;
    }
    if (c == '"') {
      pos_++;
      n.kind = Node::kString;
      while (pos_ < s_.size() && s_[pos_] != '"') {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the string.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) pos_++;
        n.text.push_back(s_[pos_++]);
      }
      if (pos_ >= s_.size()) return Fail("unterminated quoted string");
      pos_++;
      return n;
    }
    if (c == '{') {
      size_t close = s_.find('}', pos_);
      if (close == std::string_view::npos) return Fail("bad literal");
      std::string_view digits = s_.substr(pos_ + 1, close - pos_ - 1);
      // The plus marks a literal sent without waiting for consent; its length reads the same way.
      if (digits.ends_with('+')) digits.remove_suffix(1);
      size_t len = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), len);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
        return Fail("bad literal");
      }
      size_t start = close + 1;
      // The first test ensures two bytes after the brace, so the subtraction in the second cannot
      // wrap below zero.
      if (s_.substr(start, 2) != "\r\n" || s_.size() - start - 2 < len) {
        return Fail("bad literal");
      }
      n.kind = Node::kString;
      n.text = std::string(s_.substr(start + 2, len));
      // Moves past the literal by its length, not by its content: for {5}, a line break and
      // "hello", parsing resumes after the "o", and quotes or parentheses inside would mean
      // nothing.
      pos_ = start + 2 + len;
      return n;
    }
    // An atom; a bracketed part (BODY[HEADER], [CODE text]) stays inside it.
    size_t start = pos_;
    // Inside brackets, spaces and parentheses do not end the atom, so BODY[HEADER.FIELDS (DATE)]
    // is one node.
    int depth = 0;
    while (pos_ < s_.size()) {
      char d = s_[pos_];
      if (d == '[') {
        depth++;
      } else if (d == ']' && depth > 0) {
        depth--;
      } else if (depth == 0 && (d == ' ' || d == '(' || d == ')')) {
        break;
      } else if (depth == 0 && !atomChar(d) && d != '%' && d != '*' && d != '\\') {
        break;
      }
      pos_++;
    }
    // Nothing was consumed, for example at a stray ']'; without this error `Items` would call
    // again at the same place forever.
    if (pos_ == start) return Fail(std::string("unexpected character ") + c);
    n.text = std::string(s_.substr(start, pos_ - start));
    // Only the bare word becomes nil; a quoted "NIL" has already been returned as a string.
    n.kind = EqualFold(n.text, "NIL") ? Node::kNil : Node::kAtom;
    return n;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string textOf(const Node& n) { return n.kind == Node::kNil ? "" : n.text; }

// The text after "TAG STATUS" (or "* STATUS"), with a leading [CODE] dropped.
std::string statusText(std::string_view rest) {
  rest = TrimSpace(rest);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close != std::string_view::npos) rest = TrimSpace(rest.substr(close + 1));
  }
  return std::string(rest);
}

// The whole text must be a decimal number that fits 32 bits; empty text, a sign or trailing
// characters give nullopt.
std::optional<uint32_t> number(std::string_view s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fields are found by position, and a short list leaves the later ones empty. In an address, item
// 1 is the source route and is skipped.
Envelope envelopeOf(const Node& list) {
  Envelope e;
  const auto& it = list.items;
  if (it.size() > 0) e.Date = textOf(it[0]);
  if (it.size() > 1) e.Subject = textOf(it[1]);
  if (it.size() > 2 && it[2].kind == Node::kList) {
    for (const auto& a : it[2].items) {
      if (a.kind != Node::kList || a.items.size() < 4) continue;
      e.From.push_back({textOf(a.items[0]), textOf(a.items[2]), textOf(a.items[3])});
    }
  }
  return e;
}

}  // namespace

Result<std::vector<Node>> Parse(std::string_view response) { return Parser(response).Items(false); }

Arg StringArg(std::string_view s) {
  for (unsigned char c : s) {
    // A quoted string cannot carry line breaks, NUL or 8-bit bytes, so such text is sent as a
    // literal, unescaped.
    if (c == '\r' || c == '\n' || c == 0 || c >= 0x80) return {std::string(s), true};
  }
  std::string q = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return {q, false};
}

Result<std::string> Client::ReadLine() {
  for (;;) {
    auto nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      // Bytes after the line end stay in the buffer for the next line or literal.
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return line;
    }
    if (buf_.size() > kMaxLine) return Fail("response line too long");
    auto more = stream_->Read();
    if (!more) return Fail(more.error());
    buf_ += *more;
  }
}

// Only makes sure that `n` bytes are buffered; the caller takes them out.
Result<void> Client::Expect(size_t n) {
  while (buf_.size() < n) {
    auto more = stream_->Read();
    if (!more) return Fail(more.error());
    buf_ += *more;
  }
  return Ok();
}

// One whole response: a line, and where it ends in a literal's length, the literal's bytes and
// the rest of the response after them.
Result<std::string> Client::ReadResponse() {
  std::string out;
  for (;;) {
    auto line = ReadLine();
    if (!line) return Fail(line.error());
    out += *line;
    if (!line->ends_with('}')) return out;
    auto open = line->rfind('{');
    if (open == std::string::npos) return out;
    // Leaves out both braces: for a line ending in "{12}" this is "12". If it is not a number, the
    // line just happened to end in a brace and is complete.
    std::string_view digits(line->data() + open + 1, line->size() - open - 2);
    auto len = number(digits);
    if (!len) return out;
    // Refused before `Expect` starts to buffer the announced bytes.
    if (*len > kMaxLiteral) return Fail("literal too long");
    if (auto ok = Expect(*len); !ok) return Fail(ok.error());
    // `ReadLine` removed this line break, but the parser requires it between the length and the
    // literal's bytes.
    out += "\r\n";
    out += buf_.substr(0, *len);
    buf_.erase(0, *len);
  }
}

Result<void> Client::Greeting() {
  auto line = ReadResponse();
  if (!line) return Fail(line.error());
  if (line->starts_with("* OK") || line->starts_with("* PREAUTH")) return Ok();
  if (line->starts_with("* BYE")) return Fail(statusText(std::string_view(*line).substr(5)));
  return Fail("unexpected greeting");
}

Result<std::vector<std::string>> Client::Run(std::string_view verb, const std::vector<Arg>& args) {
  // A new tag for each command, V1, V2 and so on. It is matched with a space after it, so V1 does
  // not match a response to V10.
  std::string tag = "V" + std::to_string(++tag_);
  std::string pending = tag + " " + std::string(verb);
  std::vector<std::string> untagged;
  // Collects untagged responses until a continuation request or this command's completion.
  auto readUntil = [&](bool want_continuation) -> Result<std::optional<std::string>> {
    for (;;) {
      auto resp = ReadResponse();
      if (!resp) return Fail(resp.error());
      if (resp->starts_with("+")) {
        // An empty optional means that the server asks for more; a filled one holds the tagged
        // completion line.
        if (want_continuation) return std::optional<std::string>();
        continue;
      }
      if (resp->starts_with(tag + " ")) return std::optional<std::string>(*resp);
      untagged.push_back(std::move(*resp));
    }
  };
  for (const auto& a : args) {
    pending += " ";
    if (!a.literal) {
      pending += a.text;
      continue;
    }
    // A synchronising literal: the server must agree before its bytes follow.
    pending += "{" + std::to_string(a.text.size()) + "}\r\n";
    if (auto ok = stream_->Write(pending); !ok) return Fail(ok.error());
    pending.clear();
    auto got = readUntil(true);
    if (!got) return Fail(got.error());
    // A completion instead of a continuation means that the server ended the command early, so the
    // literal is not sent.
    if (*got) return Fail(statusText(std::string_view(**got).substr(tag.size() + 1)));
    // The literal's bytes open the next write, followed by the next argument or the closing line
    // break.
    pending = a.text;
  }
  pending += "\r\n";
  if (auto ok = stream_->Write(pending); !ok) return Fail(ok.error());
  auto done = readUntil(false);
  if (!done) return Fail(done.error());
  // The optional is filled here, as `readUntil(false)` skips continuation requests and returns
  // only a completion or an error.
  std::string_view status = std::string_view(**done).substr(tag.size() + 1);
  if (status.starts_with("OK")) return untagged;
  if (status.starts_with("NO") || status.starts_with("BAD")) {
    // Cuts off the status word, and `statusText` then drops a bracketed code: "NO [CODE] denied"
    // reports "denied". A bare "NO" gives an empty message.
    return Fail(statusText(status.substr(
        status.find(' ') == std::string_view::npos ? status.size() : status.find(' '))));
  }
  return Fail("unexpected completion: " + std::string(status));
}

Result<void> Client::Login(std::string_view user, std::string_view password) {
  auto r = Run("LOGIN", {StringArg(user), StringArg(password)});
  if (!r) return Fail(r.error());
  return Ok();
}

// EXAMINE opens the mailbox read-only, so later commands do not change its messages.
Result<void> Client::Examine(std::string_view mailbox) {
  auto r = Run("EXAMINE", {StringArg(mailbox)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<uint32_t>> Client::Search(std::string_view keys) {
  // The keys go out exactly as given, without quoting, so the caller must supply valid search
  // syntax.
  auto r = Run("SEARCH", {{std::string(keys), false}});
  if (!r) return Fail(r.error());
  std::vector<uint32_t> out;
  for (const auto& line : *r) {
    if (!line.starts_with("* SEARCH")) continue;
    for (auto word : Split(std::string_view(line).substr(8), " ")) {
      // Empty words between spaces fail to parse as numbers and drop out here.
      if (auto n = number(word)) out.push_back(*n);
    }
  }
  return out;
}

Result<std::vector<Message>> Client::FetchEnvelopes(const std::vector<uint32_t>& seqs) {
  // A FETCH needs at least one number, so an empty request is answered without asking the server.
  if (seqs.empty()) return std::vector<Message>{};
  std::string set;
  for (auto n : seqs) {
    if (!set.empty()) set += ",";
    set += std::to_string(n);
  }
  auto r = Run("FETCH", {{set, false}, {"(ENVELOPE)", false}});
  if (!r) return Fail(r.error());
  std::vector<Message> out;
  for (const auto& resp : *r) {
    auto items = Parse(resp);
    if (!items) return Fail(items.error());
    // * n FETCH (ENVELOPE (...) ...)
    if (items->size() < 4 || (*items)[0].text != "*" || !EqualFold((*items)[2].text, "FETCH") ||
        (*items)[3].kind != Node::kList) {
      continue;
    }
    auto seq = number((*items)[1].text);
    if (!seq) continue;
    Message m;
    m.Seq = *seq;
    const auto& attrs = (*items)[3].items;
    // Attributes alternate between name and value; the bound leaves out a last name that has no
    // value.
    for (size_t i = 0; i + 1 < attrs.size(); i += 2) {
      if (EqualFold(attrs[i].text, "ENVELOPE") && attrs[i + 1].kind == Node::kList) {
        m.Env = envelopeOf(attrs[i + 1]);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<void> Client::Logout() {
  // The server's untagged BYE arrives before the completion and is gathered and discarded like any
  // other untagged response.
  auto r = Run("LOGOUT", {});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace vl::briefing::imap
