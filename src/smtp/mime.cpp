#include "smtp/mime.h"

#include <cstdint>

#include "base/strings.h"

namespace vl::smtp {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Decodes one UTF-8 sequence at s[i]; an invalid byte is returned as U+FFFD with length 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    *len = 2;
    return ((b & 0x1Fu) << 6) | (at(1) & 0x3F);
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((b & 0x0Fu) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *len = 3;
      return r;
    }
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r =
        ((b & 0x07u) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *len = 4;
      return r;
    }
  }
  *len = 1;
  return 0xFFFD;
}

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

class QPWriter {
 public:
  std::string out;

  void Write(std::string_view p) {
    for (unsigned char b : p) {
      bool plain =
          (b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t' || b == '\n' || b == '\r';
      if (plain) {
        Put(b);
      } else {
        Encode(b);
      }
    }
  }
  void Close() {
    CheckLastByte();
    Flush();
  }

 private:
  static constexpr size_t kMax = 76;

  void Put(unsigned char b) {
    if (b == '\n' || b == '\r') {
      // The LF of a CR LF was already turned into a line break.
      if (cr_ && b == '\n') {
        cr_ = false;
        return;
      }
      cr_ = b == '\r';
      CheckLastByte();
      line_ += "\r\n";
      Flush();
      return;
    }
    if (line_.size() == kMax - 1) SoftBreak();
    line_ += static_cast<char>(b);
    cr_ = false;
  }
  void Encode(unsigned char b) {
    if (kMax - 1 - line_.size() < 3) SoftBreak();
    line_ += '=';
    line_ += kUpperHex[b >> 4];
    line_ += kUpperHex[b & 0x0F];
  }
  // A blank or tab before a line break would be lost in transit, so it is encoded.
  void CheckLastByte() {
    if (line_.empty()) return;
    unsigned char b = static_cast<unsigned char>(line_.back());
    if (b == ' ' || b == '\t') {
      line_.pop_back();
      Encode(b);
    }
  }
  void SoftBreak() {
    line_ += "=\r\n";
    Flush();
  }
  void Flush() {
    out += line_;
    line_.clear();
  }

  std::string line_;
  bool cr_ = false;
};

}  // namespace

std::string QuotedPrintable(std::string_view body) {
  QPWriter w;
  w.Write(body);
  w.Close();
  return std::move(w.out);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++n) DecodeRune(s, i, &len);
  return n;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0, len = 0; i < s.size() && k < n; i += len, ++k) DecodeRune(s, i, &len);
  return s.substr(0, i);
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    if (!IsSpaceRune(DecodeRune(s, start, &len))) break;
    start += len;
  }
  s.remove_prefix(start);
  // Scan forward and remember where the last non-space rune ends.
  size_t end = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!IsSpaceRune(DecodeRune(s, i, &len))) end = i + len;
  }
  return s.substr(0, end);
}

std::string HeaderLine(std::string_view text) {
  std::string joined;
  std::string piece;
  auto finish = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    char32_t r = DecodeRune(text, i, &len);
    if ((IsControl(r) && r != '\t') || r == 0x2028 || r == 0x2029) {
      finish();
      continue;
    }
    piece.append(text.substr(i, len));
  }
  finish();
  return std::string(TrimUnicodeSpace(joined));
}

bool HasControlOrSeparator(std::string_view text) {
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    char32_t r = DecodeRune(text, i, &len);
    if (IsControl(r) || r == 0x2028 || r == 0x2029) return true;
  }
  return false;
}

bool NeedsEncodedWords(std::string_view text) {
  for (unsigned char b : text) {
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return true;
  }
  return text.find("=?") != std::string_view::npos;
}

std::vector<std::string> QEncodedWords(std::string_view text, int first_budget) {
  constexpr int kFraming = 12;  // "=?utf-8?q?" and "?="
  std::vector<std::string> words;
  std::string current;
  int limit = first_budget - kFraming;
  auto close = [&] {
    words.push_back("=?utf-8?q?" + current + "?=");
    current.clear();
    limit = 63;
  };
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    DecodeRune(text, i, &len);
    std::string enc;
    for (size_t k = 0; k < len; ++k) {
      unsigned char b = static_cast<unsigned char>(text[i + k]);
      if (len == 1 && b == ' ') {
        enc += '_';
      } else if (len == 1 && b > 0x20 && b < 0x7F && b != '=' && b != '?' && b != '_') {
        enc += static_cast<char>(b);
      } else {
        enc += '=';
        enc += kUpperHex[b >> 4];
        enc += kUpperHex[b & 0x0F];
      }
    }
    if (!current.empty() && static_cast<int>(current.size() + enc.size()) > limit) close();
    current += enc;
  }
  close();
  return words;
}

std::string AddressField(std::string_view prefix, const std::vector<std::string>& addresses) {
  std::string out(prefix);
  size_t running = prefix.size();
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string& a = addresses[i];
    if (i > 0) {
      out += ',';
      if (running + a.size() + 3 > 78) {
        out += "\r\n";
        running = 0;
      } else {
        running += 1;
      }
      out += ' ';
      running += 1;
    }
    out += a;
    running += a.size();
  }
  return out;
}

}  // namespace vl::smtp
