// Apple's XML property lists, as usbmuxd and the phone's lockdown service exchange them: a
// compact writer and a lenient reader of the value kinds those messages use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vl::devicesync {

struct PlistValue;
using plistDict = std::map<std::string, PlistValue>;
using plistArray = std::vector<PlistValue>;

// Bytes of a <data> element (kept apart from text, which is a <string>).
struct PlistData {
  std::string bytes;
  bool operator==(const PlistData&) const = default;
};
// A point in time; never read as such and refused by the writer.
struct PlistDate {
  std::string text;
  bool operator==(const PlistDate&) const = default;
};

// One value; std::monostate is the absent value of an element the reader does not know.
struct PlistValue {
  using Variant = std::variant<std::monostate, plistDict, plistArray, std::string, int64_t, bool,
                               PlistData, uint32_t, int, double, PlistDate>;
  Variant v;

  PlistValue() = default;
  PlistValue(plistDict d) : v(std::move(d)) {}
  PlistValue(plistArray a) : v(std::move(a)) {}
  PlistValue(std::string s) : v(std::move(s)) {}
  PlistValue(const char* s) : v(std::string(s)) {}
  PlistValue(int64_t i) : v(i) {}
  PlistValue(int i) : v(i) {}
  PlistValue(uint32_t i) : v(i) {}
  PlistValue(bool b) : v(b) {}
  PlistValue(PlistData d) : v(std::move(d)) {}
  PlistValue(double f) : v(f) {}
  PlistValue(PlistDate d) : v(std::move(d)) {}

  bool absent() const { return std::holds_alternative<std::monostate>(v); }
  const plistDict* dict() const { return std::get_if<plistDict>(&v); }
  const plistArray* array() const { return std::get_if<plistArray>(&v); }
  const std::string* text() const { return std::get_if<std::string>(&v); }
  const PlistData* data() const { return std::get_if<PlistData>(&v); }
  const bool* boolean() const { return std::get_if<bool>(&v); }
  // The value of an integer of any of the integer kinds.
  std::optional<int64_t> integer() const;

  bool operator==(const PlistValue&) const = default;
};

// The whole document: XML declaration, DOCTYPE, <plist> and the dictionary on one line.
Result<std::string> encodePlist(const plistDict& root);
// Appends one value; "plist: cannot encode %T" for a kind that has no element here.
Result<void> encodePlistValue(std::string& buf, const PlistValue& v);
// The root value of a document (wrapped in <plist> or bare).
Result<PlistValue> decodePlist(std::string_view doc);

// The lenient XML reader under decodePlist: unknown or malformed entity references stay literal
// text, HTML's named entities are understood, a mismatched end tag closes the open element, and
// comments, processing instructions and the DOCTYPE are passed over (no DTD is ever read).
class plistReader {
 public:
  enum class Kind { kStart, kEnd, kText };
  struct Token {
    Kind kind;
    std::string name;  // local name of a start or end element
    std::string text;  // character data, entities expanded
  };

  explicit plistReader(std::string_view in) : in_(in) {}
  // The next token; an error at the end of the input ("unexpected EOF" while elements are
  // open, else "EOF") or on a construct that never ends.
  Result<Token> next();
  bool atEOF() const { return pending_.empty() && pos_ >= in_.size(); }

 private:
  Error syntax(std::string_view what) const;
  std::string_view in_;
  size_t pos_ = 0;
  std::vector<std::string> open_;
  std::vector<Token> pending_;  // queued end elements, last first
};

// The reader's error at the end of input with nothing open.
bool isPlistEOF(const Error& e);

// The value of the element `name` whose start tag was just read.
Result<PlistValue> decodePlistValue(plistReader& r, std::string_view name);
// The text of the element whose start tag was just read, up to its end; nested elements are
// skipped with their text.
Result<std::string> readCharData(plistReader& r);

}  // namespace vl::devicesync
