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

HeadRefusal JudgeHead(const HeadFraming& head) {
  if (head.hosts > 1) return {400, "too many Host headers"};
  if (head.hosts == 0 && head.version >= 11) return {400, "missing required Host header"};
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

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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
