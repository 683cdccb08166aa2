/*
 * Turns shell syntax into BSON: unquoted keys, single quotes, regex literals and constructors such
 * as ObjectId(...) are rewritten as Extended JSON, which libbson then parses. unmarshalMongoArg
 * drives this by trying the text as it stands first, and only if that fails running shellReader
 * over it and parsing again. Both attempts go through ReadExtendedJSON, which refuses relaxed
 * dates and wraps the value under the key v, so that documents, arrays and strings share one
 * reader. holderValue and unmarshalMongoText take the value out again. Date texts are matched
 * against a short table of fixed layouts.
 */
#include "dbclient/adapter/mongo_shell_syntax.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/json/append.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

namespace {

// Dates are kept in milliseconds, BSON's own unit: a nanosecond count covers only 1677 to 2262,
// and the layouts take any four-digit year.
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The dollar sign counts as a letter, so operators such as $set can be written as unquoted keys.
bool IsWordStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
bool IsWordChar(char c) { return IsWordStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int64_t FloorMillis(Millis t) { return t.time_since_epoch().count(); }

// Writes the canonical form with the milliseconds as a quoted $numberLong, the form that
// refuseRelaxedDates lets through.
std::string DateJSON(int64_t ms) { return Sprintf("{\"$date\":{\"$numberLong\":\"%d\"}}", ms); }

bool IsHex24(std::string_view s) {
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) { return HexDigit(c) >= 0; });
}

// The whole text must be one number that fits T: "12a" fails because p stops before the end, and
// 2147483648 fails for a 32-bit T with an out-of-range error.
template <class T>
bool ParseWhole(std::string_view s, T* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars accepts a minus but not a plus, so a plus is skipped by hand.
  if (*b == '+') ++b;  // a sign is allowed either way
  if (b == e) return false;
  auto [p, ec] = std::from_chars(b, e, *out, 10);
  return ec == std::errc() && p == e;
}

// The single-pass rewriter of shell syntax into Extended JSON.
class shellReader {
 public:
  explicit shellReader(std::string_view in) : in_(in) {}

  // Dispatches on the current character, and each branch moves pos_ past what it has read. State
  // is not reset, so a reader serves one run only.
  Result<std::string> Run() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '"' || c == '\'') {
        auto s = ReadString();
        if (!s) return Fail(s.error());
        // Strings are decoded and then quoted afresh, which turns single quotes and shell-only
        // escapes such as \x41 into valid JSON.
        Write(jsonQuote(*s));
      } else if (c == '/' &&
                 (last_ == 0 || last_ == '(' || last_ == ',' || last_ == ':' || last_ == '[')) {
        // A slash starts a regex only where a value can begin: at the very start or after an
        // opening bracket, a comma or a colon. Anywhere else it is copied like other characters.
        if (auto r = ReadRegex(); !r) return Fail(r.error());
      } else if (c == ',') {
        // Looks past blanks for a closing bracket, because JSON allows no trailing comma: [1, 2, ]
        // becomes [1, 2 ].
        size_t n = SkipBlanksFrom(pos_ + 1);
        if (n < in_.size() && (in_[n] == '}' || in_[n] == ']')) {
          ++pos_;  // trailing comma
        } else {
          Write(",");
          ++pos_;
        }
      } else if (IsWordStart(c)) {
        if (auto r = ReadWord(); !r) return Fail(r.error());
      } else if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && pos_ + 1 < in_.size() &&
                                IsDigit(in_[pos_ + 1]))) {
        // A number is one run, exponent included, so "1e3" is not read as the word "e3".
        size_t b = pos_;
        if (c == '-' || c == '+') ++pos_;
        while (pos_ < in_.size() && (IsDigit(in_[pos_]) || in_[pos_] == '.')) ++pos_;
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
          size_t e = pos_ + 1;
          if (e < in_.size() && (in_[e] == '+' || in_[e] == '-')) ++e;
          // The exponent is taken only if a digit follows it. In "1e" the run ends after 1, and
          // the e is then read as a word and refused.
          if (e < in_.size() && IsDigit(in_[e])) {
            pos_ = e;
            while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
          }
        }
        // Copied as typed; whether the run is a valid number is left to the JSON parser.
        Write(in_.substr(b, pos_ - b));
      } else {
        Write(in_.substr(pos_, 1));
        ++pos_;
      }
    }
    return out_;
  }

 private:
  // All output passes through here, because last_ must hold the last non-blank character written.
  // Blanks leave it alone, so in "a: /x/" the slash still sees the colon.
  void Write(std::string_view s) {
    out_ += s;
    for (size_t i = s.size(); i > 0; --i) {
      if (!IsBlank(s[i - 1])) {
        last_ = s[i - 1];
        break;
      }
    }
  }

  size_t SkipBlanksFrom(size_t p) const {
    while (p < in_.size() && IsBlank(in_[p])) ++p;
    return p;
  }

  // Starts on the opening quote and leaves pos_ just behind the closing one. The result is the
  // decoded text, without quotes or escapes.
  Result<std::string> ReadString() {
    char quote = in_[pos_++];
    std::string v;
    while (pos_ < in_.size()) {
      char c = in_[pos_++];
      if (c == quote) return v;
      if (c != '\\') {
        v += c;
        continue;
      }
      // A backslash as the last character leaves the loop and is reported as an unterminated
      // string.
      if (pos_ >= in_.size()) break;
      char e = in_[pos_++];
      switch (e) {
        case '0':
          v += '\0';
          break;
        case 'b':
          v += '\b';
          break;
        case 'f':
          v += '\f';
          break;
        case 'n':
          v += '\n';
          break;
        case 'r':
          v += '\r';
          break;
        case 't':
          v += '\t';
          break;
        case 'v':
          v += '\v';
          break;
        case 'u':
        case 'x': {
          size_t n = e == 'u' ? 4 : 2;
          if (pos_ + n > in_.size()) return Fail(Sprintf("bad \\%c escape in a string", e));
          char32_t r = 0;
          for (size_t i = 0; i < n; ++i) {
            int d = HexDigit(in_[pos_ + i]);
            if (d < 0) return Fail(Sprintf("bad \\%c escape in a string", e));
            r = r * 16 + static_cast<char32_t>(d);
          }
          pos_ += n;
          AppendRune(v, r);
          break;
        }
        default:
          // An unknown escape stands for the character itself, which covers escaped quotes,
          // backslashes and slashes.
          v += e;
      }
    }
    return Fail("unterminated string");
  }

  // The pattern is kept as typed, backslashes included, and jsonQuote escapes it for JSON.
  // /a\/b/mi gives the pattern a\/b and the options im.
  Result<void> ReadRegex() {
    size_t b = ++pos_;
    bool in_class = false;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '\\') {
        // Skips the backslash together with the character it escapes. This can carry pos_ past the
        // end, which the check after the loop covers with >=.
        pos_ += 2;
        continue;
      }
      if (in_class) {
        // Inside a character class a slash is an ordinary character, so /[/]/ ends at its third
        // slash.
        if (c == ']') in_class = false;
      } else if (c == '[') {
        in_class = true;
      } else if (c == '/') {
        break;
      }
      ++pos_;
    }
    if (pos_ >= in_.size()) return Fail("unterminated regular expression");
    std::string_view pattern = in_.substr(b, pos_ - b);
    ++pos_;
    std::string flags;
    while (pos_ < in_.size() && in_[pos_] >= 'a' && in_[pos_] <= 'z') flags += in_[pos_++];
    // BSON stores regex options in alphabetical order.
    std::sort(flags.begin(), flags.end());
    Write("{\"$regularExpression\":{\"pattern\":" + jsonQuote(pattern) +
          ",\"options\":" + jsonQuote(flags) + "}}");
    return Ok();
  }

  // Decides what a bare word means from what follows it. The test for a colon comes first, so that
  // words like new or true can still be keys.
  Result<void> ReadWord() {
    size_t b = pos_;
    while (pos_ < in_.size() && IsWordChar(in_[pos_])) ++pos_;
    std::string word(in_.substr(b, pos_ - b));
    size_t next = SkipBlanksFrom(pos_);
    if (next < in_.size() && in_[next] == ':') {
      Write(jsonQuote(word));
      return Ok();
    }
    if (word == "true" || word == "false" || word == "null") {
      Write(word);
      return Ok();
    }
    if (word == "new") {
      // The constructor name replaces new, so new Date() and Date() take the same path from here
      // on. A name without a bracket behind it is refused.
      pos_ = next;
      if (pos_ >= in_.size() || !IsWordStart(in_[pos_])) {
        return Fail("expected a constructor after new");
      }
      b = pos_;
      while (pos_ < in_.size() && IsWordChar(in_[pos_])) ++pos_;
      word = std::string(in_.substr(b, pos_ - b));
      next = SkipBlanksFrom(pos_);
      if (next >= in_.size() || in_[next] != '(') {
        return Fail(Sprintf(
            "%s is not supported in a query argument: use a quoted string, a number or Extended "
            "JSON",
            word));
      }
    }
    if (next < in_.size() && in_[next] == '(') {
      pos_ = next + 1;
      return ReadConstructor(word);
    }
    return Fail(Sprintf(
        "%s is not supported in a query argument: use a quoted string, a number or Extended JSON",
        word));
  }

  // Starts just behind the opening bracket and reads at most one value, either a quoted string or
  // a run of number characters. The name is checked only after the closing bracket has been found.
  Result<void> ReadConstructor(const std::string& name) {
    pos_ = SkipBlanksFrom(pos_);
    if (pos_ >= in_.size()) {
      return Fail(Errorf("%s(...): %w", name, Error("missing closing bracket")));
    }
    std::string lit;
    bool quoted = false;
    if (in_[pos_] == '"' || in_[pos_] == '\'') {
      auto s = ReadString();
      if (!s) return Fail(Errorf("%s(...): %w", name, s.error()));
      lit = *s;
      quoted = true;
    } else {
      constexpr std::string_view kNum = "+-.0123456789eE";
      while (pos_ < in_.size() && kNum.find(in_[pos_]) != std::string_view::npos) {
        lit += in_[pos_++];
      }
    }
    pos_ = SkipBlanksFrom(pos_);
    // Also reached when the value holds something else: in ObjectId(abc) nothing is read as a
    // number, and the letter a is not a closing bracket.
    if (pos_ >= in_.size() || in_[pos_] != ')') {
      return Fail(Sprintf("%s(...) takes one quoted value", name));
    }
    ++pos_;
    if (name == "Date" || name == "ISODate") {
      int64_t ms = 0;
      // Empty brackets mean the current time. An empty quoted string does not: it goes to
      // parseShellDate and fails.
      if (!quoted && lit.empty()) {
        ms = FloorMillis(
            std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
      } else if (!quoted) {
        // An unquoted number is a count of milliseconds since 1970, so Date(0) is the start of
        // that year.
        if (!ParseWhole(lit, &ms)) return Fail(Sprintf("%s(%s): not a date", name, lit));
      } else {
        auto t = parseShellDate(lit);
        if (!t) return Fail(t.error());
        ms = FloorMillis(*t);
      }
      Write(DateJSON(ms));
      return Ok();
    }
    if (name == "ObjectId") {
      if (!quoted) return Fail("ObjectId(...) takes a quoted 24-character hex string");
      if (!IsHex24(lit)) {
        return Fail(Sprintf("ObjectId(%q): not a 24-character hex string", lit));
      }
      Write("{\"$oid\":" + jsonQuote(lit) + "}");
      return Ok();
    }
    if (name == "NumberInt" || name == "NumberLong") {
      bool ok = false;
      // Parsed into the width of the named type only to check the range; the text itself is what
      // gets written. Quoted and unquoted numbers are both accepted.
      if (name == "NumberInt") {
        int32_t v = 0;
        ok = ParseWhole(lit, &v);
      } else {
        int64_t v = 0;
        ok = ParseWhole(lit, &v);
      }
      if (!ok) return Fail(Sprintf("%s(%s): not a whole number in range", name, lit));
      Write(Sprintf("{\"$%s\":%s}", name == "NumberInt" ? "numberInt" : "numberLong",
                    jsonQuote(lit)));
      return Ok();
    }
    if (name == "NumberDecimal") {
      bson_decimal128_t d;
      // The parsed value is thrown away. The call only proves that the text is a decimal before it
      // is passed on in quotes, which keeps its digits as typed.
      if (lit.empty() || !bson_decimal128_from_string(lit.c_str(), &d)) {
        return Fail(Sprintf("NumberDecimal(%s): not a decimal", lit));
      }
      Write("{\"$numberDecimal\":" + jsonQuote(lit) + "}");
      return Ok();
    }
    return Fail(Sprintf("%s(...) is not supported in a query argument", name));
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  char last_ = 0;
};

// Reads `n` digits at `p`.
std::optional<int> Digits(std::string_view s, size_t& p, size_t n) {
  // The width is exact, so 2024-1-2 is not a date. On failure p stays where it was, and it moves
  // only after all digits have been read.
  if (p + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[p + i])) return std::nullopt;
    v = v * 10 + (s[p + i] - '0');
  }
  p += n;
  return v;
}

bool Expect(std::string_view s, size_t& p, char c) {
  if (p >= s.size() || s[p] != c) return false;
  ++p;
  return true;
}

// One layout: date, then (when `sep` is not 0) the separator and a time with or without seconds,
// an optional fraction after the seconds, and the zone when `zone`.
std::optional<Millis> TryLayout(std::string_view s, char sep, bool seconds, bool fraction,
                                bool zone) {
  size_t p = 0;
  auto y = Digits(s, p, 4);
  if (!y || !Expect(s, p, '-')) return std::nullopt;
  auto mo = Digits(s, p, 2);
  if (!mo || !Expect(s, p, '-')) return std::nullopt;
  auto d = Digits(s, p, 2);
  if (!d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(*mo),
                                  std::chrono::day(*d)};
  // Rejects dates that do not exist, such as 2024-02-30, which have passed the digit checks.
  if (!ymd.ok()) return std::nullopt;
  Millis t = std::chrono::sys_days(ymd);
  if (sep != 0) {
    if (!Expect(s, p, sep)) return std::nullopt;
    auto h = Digits(s, p, 2);
    if (!h || *h > 23 || !Expect(s, p, ':')) return std::nullopt;
    auto mi = Digits(s, p, 2);
    if (!mi || *mi > 59) return std::nullopt;
    t += std::chrono::hours(*h) + std::chrono::minutes(*mi);
    if (seconds) {
      if (!Expect(s, p, ':')) return std::nullopt;
      auto sec = Digits(s, p, 2);
      if (!sec || *sec > 59) return std::nullopt;
      t += std::chrono::seconds(*sec);
      if (fraction && p < s.size() && s[p] == '.') {
        ++p;
        // Up to nine digits; those past the third are below a millisecond and dropped (the
        // offsets are whole minutes, so dropping them first floors the result as well).
        int64_t ms = 0;
        int n = 0;
        while (p < s.size() && IsDigit(s[p]) && n < 9) {
          if (n < 3) ms = ms * 10 + (s[p] - '0');
          ++p;
          ++n;
        }
        if (n == 0) return std::nullopt;
        // Pads short fractions to milliseconds: .5 is read as 5 and multiplied by 10 twice to 500,
        // while .1239 stops counting at 123.
        for (int i = n; i < 3; ++i) ms *= 10;
        t += std::chrono::milliseconds(ms);
      }
    }
    if (zone) {
      if (p < s.size() && s[p] == 'Z') {
        ++p;
      } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        int sign = s[p++] == '-' ? -1 : 1;
        auto oh = Digits(s, p, 2);
        if (!oh || !Expect(s, p, ':')) return std::nullopt;
        auto om = Digits(s, p, 2);
        if (!om) return std::nullopt;
        // The text gives local time, so the offset is subtracted to reach UTC: 15:04:05+02:00
        // becomes 13:04:05. Layouts without a zone are taken as UTC already.
        t -= sign * (std::chrono::hours(*oh) + std::chrono::minutes(*om));
      } else {
        return std::nullopt;
      }
    }
  }
  // Leftover characters mean that another layout is needed, or that the text is no date at all.
  if (p != s.size()) return std::nullopt;
  return t;
}

}  // namespace

// Scans double-quoted strings for a $date key and looks at the first character of its value. A
// quote, a minus or a digit marks a relaxed date and is refused, while an opening brace passes.
// The scan does not parse, so it leaves other errors to the JSON reader.
Result<void> refuseRelaxedDates(std::string_view s) {
  size_t p = 0;
  while (p < s.size()) {
    if (s[p] != '"') {
      ++p;
      continue;
    }
    size_t b = ++p;
    while (p < s.size() && s[p] != '"') p += s[p] == '\\' ? 2 : 1;
    if (p >= s.size()) return Ok();  // the reader reports the broken string
    std::string_view str = s.substr(b, p - b);
    ++p;
    if (str != "$date") continue;
    size_t q = p;
    while (q < s.size() && IsBlank(s[q])) ++q;
    // Without a colon behind it, "$date" is a plain string value and not a key.
    if (q >= s.size() || s[q] != ':') continue;
    ++q;
    while (q < s.size() && IsBlank(s[q])) ++q;
    if (q < s.size() && (s[q] == '"' || s[q] == '-' || IsDigit(s[q]))) {
      return Fail(
          "a $date must be the canonical {\"$numberLong\": \"<milliseconds>\"} form; use "
          "ISODate(...) for a date text");
    }
  }
  return Ok();
}

namespace {

Result<Bson> ReadExtendedJSON(std::string_view text, MongoArgKind kind) {
  if (auto r = refuseRelaxedDates(text); !r) return Fail(r.error());
  // libbson reads a document at the top level, so the value is put under the key v. This lets a
  // bare array or string go through the same call.
  std::string wrapped = "{\"v\": " + std::string(text) + "\n}";
  Bson out;
  bson_error_t err;
  // bson_init_from_json sets up its target itself, so the fresh document is released first. On
  // failure it is initialised again, so that the destructor finds a valid one.
  bson_destroy(out.get());
  if (!bson_init_from_json(out.get(), wrapped.data(), static_cast<ssize_t>(wrapped.size()), &err)) {
    bson_init(out.get());
    return Fail(std::string(err.message));
  }
  bson_iter_t it;
  // Text such as 1, "w": 2 would slip a second key into the wrapper, so exactly one is demanded.
  if (bson_count_keys(out.get()) != 1 || !bson_iter_init_find(&it, out.get(), "v")) {
    return Fail("the argument is not one value");
  }
  bson_type_t t = bson_iter_type(&it);
  // The BSON type after parsing counts, not the bracket typed: {"$oid": "..."} becomes an ObjectId
  // and is refused as a document.
  switch (kind) {
    case MongoArgKind::kDocument:
      if (t != BSON_TYPE_DOCUMENT) return Fail("the value is not a document");
      break;
    case MongoArgKind::kArray:
      if (t != BSON_TYPE_ARRAY) return Fail("the value is not an array");
      break;
    case MongoArgKind::kText:
      if (t != BSON_TYPE_UTF8) return Fail("the value is not a string");
      break;
  }
  return out;
}

}  // namespace

std::string jsonQuote(std::string_view s) {
  std::string out;
  json::AppendString(out, s, /*escape_html=*/false);
  return out;
}

Result<std::string> mongoShellJSON(std::string_view text) { return shellReader(text).Run(); }

// Tries the layouts in turn. Each one must use up the whole text, so at most one fits. The layout
// without seconds takes no zone, and a date alone means midnight UTC.
Result<Millis> parseShellDate(std::string_view text) {
  struct Layout {
    char sep;
    bool seconds, fraction, zone;
  };
  constexpr Layout kLayouts[] = {
      {'T', true, true, true},  {'T', true, true, false}, {'T', false, false, false},
      {' ', true, true, false}, {0, false, false, false},
  };
  for (const auto& l : kLayouts) {
    if (auto t = TryLayout(text, l.sep, l.seconds, l.fraction, l.zone)) return *t;
  }
  return Fail(Sprintf("ISODate(%q): not a date (use 2024-01-02 or 2024-01-02T15:04:05Z)", text));
}

// Stricter than parseShellDate: the T, the seconds and a zone are required, and only the fraction
// is optional.
Result<Millis> parseRFC3339(std::string_view text) {
  if (auto t = TryLayout(text, 'T', true, true, true)) return *t;
  return Fail(Sprintf("parsing time %q: not an RFC 3339 time", text));
}

// Returns the holder document {v: value}, not the bare value. {status: 'open'} fails the first
// attempt, is rewritten to {"status": "open"} and passes the second.
Result<Bson> unmarshalMongoArg(std::string_view text, MongoArgKind kind) {
  auto direct = ReadExtendedJSON(text, kind);
  if (direct) return direct;
  auto rewritten = mongoShellJSON(text);
  // An error from the rewriter replaces the first one, since it speaks of shell syntax such as an
  // unsupported constructor.
  if (!rewritten) return Fail(rewritten.error());
  // If the rewriter changed nothing, a second attempt would only fail in the same way, so the
  // first error is returned.
  if (*rewritten == text) return Fail(direct.error());
  return ReadExtendedJSON(*rewritten, kind);
}

// Copies the value out, so the result does not depend on the holder's lifetime. A value that is
// neither a document nor an array gives an empty document.
Bson holderValue(const Bson& holder) {
  Bson out;
  bson_iter_t it;
  if (bson_iter_init_find(&it, holder.get(), "v") &&
      (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it))) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_document(&it, &len, &data);
    } else {
      bson_iter_array(&it, &len, &data);
    }
    bson_t view;
    if (bson_init_static(&view, data, len)) {
      // Freed only once the view is known to be valid; otherwise out stays the empty document it
      // was.
      bson_destroy(out.get());
      bson_copy_to(&view, out.get());
    }
  }
  return out;
}

Result<Bson> unmarshalMongoDoc(std::string_view text) {
  auto h = unmarshalMongoArg(text, MongoArgKind::kDocument);
  if (!h) return Fail(h.error());
  return holderValue(*h);
}

Result<std::string> unmarshalMongoText(std::string_view text) {
  auto h = unmarshalMongoArg(text, MongoArgKind::kText);
  if (!h) return Fail(h.error());
  bson_iter_t it;
  // The result needs no check, because kText has already made sure that v exists and holds a
  // string.
  bson_iter_init_find(&it, h->get(), "v");
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // Built from the length, so a zero byte inside the string does not cut it short.
  return std::string(s, len);
}

}  // namespace vl::dbclient::adapter
