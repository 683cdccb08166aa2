#include "base/http/framing.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace vl::http {

HeadScreen::Verdict HeadScreen::Feed(std::string_view more) {
  if (done_) return Verdict::kDone;
  const size_t n = more.size();
  size_t i = 0;
  while (i < n) {
    if (line_start_) {
      if (!request_line_ && (more[i] == ' ' || more[i] == '\t')) return Verdict::kFolded;
      line_start_ = false;
    }
    const char* from = more.data() + i;
    const void* nl = std::memchr(from, '\n', n - i);
    size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - from) : n - i;
    if (take > 0) {
      line_ += take;
      after_cr_ = from[take - 1] == '\r';
    }
    i += take;
    // The line's text, a carriage return that may end it aside.
    const size_t text = line_ - (after_cr_ ? 1 : 0);
    if (!request_line_ && text > kMaxFieldLine) return Verdict::kFieldTooLarge;
    if (nl == nullptr) break;
    i++;
    line_ = 0;
    after_cr_ = false;
    line_start_ = true;
    if (text == 0) {
      // Blank lines before the request line are the parser's to judge.
      if (request_line_) continue;
      done_ = true;
      size_ += i;
      return Verdict::kDone;
    }
    request_line_ = false;
  }
  size_ += n;
  return Verdict::kMore;
}

HeadScreen HeadScreen::ForTrailers() {
  HeadScreen screen;
  screen.request_line_ = false;
  return screen;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnreserved(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Unreserved characters and sub-delimiters only, or with percent escapes too (a registered
// name), or with colons too (the rest of a future address literal).
enum class NameChars { kName, kLiteral };
bool AllNameChars(std::string_view s, NameChars kind) {
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (IsUnreserved(c) || IsSubDelim(c) || (kind == NameChars::kLiteral && c == ':')) continue;
    if (kind == NameChars::kName && c == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) &&
        IsHexDigit(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// A decimal octet: 0 to 255 without leading zeros.
bool IsDecOctet(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

bool IsIPv4(std::string_view s) {
  for (int i = 0; i < 3; i++) {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || !IsDecOctet(s.substr(0, dot))) return false;
    s.remove_prefix(dot + 1);
  }
  return IsDecOctet(s);
}

// The 16-bit pieces of one side of an IPv6 address's "::" (an IPv4 address, last on its side
// when `v4_last`, counts as two); -1 when a piece is malformed.
int IPv6Pieces(std::string_view s, bool v4_last) {
  if (s.empty()) return 0;
  int n = 0;
  while (true) {
    const size_t colon = s.find(':');
    const std::string_view piece = s.substr(0, colon);
    if (colon == std::string_view::npos && v4_last && piece.find('.') != std::string_view::npos)
      return IsIPv4(piece) ? n + 2 : -1;
    if (piece.empty() || piece.size() > 4) return -1;
    for (char c : piece) {
      if (!IsHexDigit(c)) return -1;
    }
    n++;
    if (colon == std::string_view::npos) return n;
    s.remove_prefix(colon + 1);
  }
}

// Eight 16-bit pieces, or fewer around one "::" that stands for at least one more.
bool IsIPv6(std::string_view s) {
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) return IPv6Pieces(s, true) == 8;
  const std::string_view after = s.substr(gap + 2);
  if (after.find("::") != std::string_view::npos) return false;
  const int left = IPv6Pieces(s.substr(0, gap), false);
  const int right = IPv6Pieces(after, true);
  return left >= 0 && right >= 0 && left + right <= 7;
}

// "v", a version in hex digits, ".", then unreserved characters, sub-delimiters and colons.
bool IsIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
  for (char c : s.substr(1, dot - 1)) {
    if (!IsHexDigit(c)) return false;
  }
  return AllNameChars(s.substr(dot + 1), NameChars::kLiteral);
}

bool IsPort(std::string_view s) {
  // Leading zeros do not make a port larger.
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
  if (s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

bool ValidHost(std::string_view value) {
  std::string_view port;
  bool has_port = false;
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = value.substr(1, close - 1);
    if (!IsIPv6(literal) && !IsIPvFuture(literal)) return false;
    const std::string_view after = value.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    has_port = !after.empty();
    port = has_port ? after.substr(1) : after;
  } else {
    // A registered name holds no colon, so the first one starts the port. An IPv4 address is
    // made of a name's characters.
    const size_t colon = value.find(':');
    if (!AllNameChars(value.substr(0, colon), NameChars::kName)) return false;
    has_port = colon != std::string_view::npos;
    if (has_port) port = value.substr(colon + 1);
  }
  return !has_port || IsPort(port);
}

std::optional<AbsoluteForm> SplitAbsoluteForm(std::string_view target) {
  size_t scheme = 0;
  if (target.size() >= 7 && EqualFoldASCII(target.substr(0, 7), "http://")) {
    scheme = 7;
  } else if (target.size() >= 8 && EqualFoldASCII(target.substr(0, 8), "https://")) {
    scheme = 8;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = target.substr(scheme);
  const size_t end = std::min(rest.find_first_of("/?"), rest.size());
  return AbsoluteForm{rest.substr(0, end), rest.substr(end)};
}

HeadRefusal JudgeHead(const HeadFraming& head) {
  if (head.hosts > 1) return {400, "too many Host headers"};
  if (head.hosts == 0 && head.version >= 11) return {400, "missing required Host header"};
  if (head.hosts == 1 && !ValidHost(head.host)) return {400, "malformed Host header"};
  const auto absolute = SplitAbsoluteForm(head.target);
  if (absolute) {
    // The authority names the host the request is for: one host, not empty, and no user
    // information, which an http URI sent as a target must not carry.
    const std::string_view a = absolute->authority;
    if (a.empty() || a[0] == ':' || !ValidHost(a)) return {400, "malformed request target"};
  } else if (head.hosts == 1 && head.host.empty()) {
    // Every host check behind the server compares a name; an empty one would match none of
    // the names it refuses.
    return {400, "empty Host header"};
  }
  // This server is an origin, never a proxy: no tunnel, and "*" only where OPTIONS asks about
  // the server itself.
  if (head.method == "CONNECT") return {405, "CONNECT is not served here"};
  if (head.target == "*" && head.method != "OPTIONS") {
    return {400, "the asterisk form is for OPTIONS only"};
  }
  if (head.transfer_encoding.empty()) return {};
  // A proxy that speaks HTTP/1.0 may have passed the coding on without decoding it.
  if (head.version < 11) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
  if (head.content_length) return {400, "both Transfer-Encoding and Content-Length"};
  size_t codings = 0, chunked = 0;
  bool last_chunked = false;
  for (std::string_view line : head.transfer_encoding) {
    while (!line.empty()) {
      size_t comma = line.find(',');
      std::string_view item = Trim(line.substr(0, comma), " \t");
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
      // Empty list elements do not count.
      if (item.empty()) continue;
      codings++;
      last_chunked = EqualFoldASCII(item, "chunked");
      if (last_chunked) chunked++;
    }
  }
  if (!last_chunked) return {400, "chunked is not the final transfer coding"};
  if (chunked > 1) return {400, "chunked applied more than once"};
  if (codings > 1) return {501, "unsupported transfer coding"};
  return {};
}

namespace {

// The line of the last chunk: a size of zero (any number of zeros), then extensions if any.
bool IsLastChunkLine(std::string_view line) {
  size_t digits = line.find_first_not_of('0');
  return digits != 0 && (digits == std::string_view::npos || !IsHexDigit(line[digits]));
}

}  // namespace

ChunkFraming::Verdict ChunkFraming::Pending(std::string_view pending) {
  if (trailer_at_ == std::string_view::npos) {
    const size_t start = pending.starts_with("\r\n") ? 2 : 0;
    const std::string_view head = pending.substr(start, kMaxLine + 2);
    const size_t eol = head.find("\r\n");
    if (eol == std::string_view::npos) {
      // The line so far, a carriage return that may end it aside.
      const size_t text = pending.size() - start - (pending.ends_with('\r') ? 1 : 0);
      return text > kMaxLine ? Verdict::kLineTooLong : Verdict::kOk;
    }
    // A whole line of a chunk with data is the parser's to take next.
    if (!IsLastChunkLine(head.substr(0, eol))) return Verdict::kOk;
    trailer_at_ = start + eol + 2;
  }
  return pending.size() - trailer_at_ > trailer_room_ ? Verdict::kTrailerTooLarge : Verdict::kOk;
}

ChunkFraming::Verdict ChunkFraming::Taken(size_t wire, size_t data) {
  if (wire > data) {
    // One chunk-size line: 16 bytes of it come free.
    excess_ += wire - data;
    excess_ -= std::min<size_t>(excess_, 16);
  }
  excess_ -= std::min(excess_, 2 * data);
  return excess_ > kMaxExcess ? Verdict::kTooMuchFraming : Verdict::kOk;
}

}  // namespace vl::http
