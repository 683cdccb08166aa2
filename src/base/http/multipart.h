// A streaming reader of multipart/form-data bodies: parts are read in the order they arrive and
// a part's content is handed out piece by piece, so a large file part is never held whole.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/header.h"

namespace vl::http {

// One part's header: the form field's name and, for a file, its file name as sent.
struct MultipartPart {
  std::string name;
  std::string filename;
  HeaderMap header;
};

// The boundary of a "multipart/form-data" content type; an error for any other type or a
// missing boundary ("no multipart boundary param in Content-Type").
Result<std::string> MultipartBoundary(std::string_view content_type);

// Reads parts from `source` (fills up to n bytes, 0 at the end). Not safe for use from more
// than one thread at a time.
class MultipartReader {
 public:
  using Source = std::function<Result<size_t>(char*, size_t)>;
  MultipartReader(Source source, std::string_view boundary);

  // Skips what is left of the current part and reads the next part's header; nullopt after the
  // form's closing boundary. A body that ends before it is an error ("unexpected EOF").
  Result<std::optional<MultipartPart>> NextPart();
  // Up to n bytes of the current part's content; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  enum class State { kContent, kBoundary, kDone };
  // Makes at least `want` unread bytes available unless the source ends; false at its end.
  Result<bool> Fill(size_t want);
  size_t Avail() const { return end_ - pos_; }
  // Where the next real delimiter starts in `rest`, or npos; `complete` is false when the bytes
  // after a candidate are still missing.
  size_t FindDelimiter(std::string_view rest, bool& complete) const;
  Result<size_t> ReadDirect(char* buf, size_t n);
  Result<size_t> ReadBuffered(char* buf, size_t n);

  Source source_;
  std::string delim_;  // "\r\n--" and the boundary
  // Bytes read but not handed out are buf_[pos_, end_); the room after end_ is never cleared.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t end_ = 0;
  size_t pos_ = 0;
  size_t clear_ = 0;  // unread bytes known to hold no delimiter's start
  bool eof_ = false;
  State state_ = State::kContent;  // the preamble reads as content of no part
};

}  // namespace vl::http
