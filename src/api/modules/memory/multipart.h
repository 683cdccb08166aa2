// A streaming reader of multipart/form-data bodies: parts one after another, each read as it
// arrives through a bounded buffer, so an upload of many gigabytes never sits in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::modules::memory {

// The boundary of a "multipart/form-data; boundary=..." content type, or nullopt when the type
// is anything else.
std::optional<std::string> multipartBoundary(std::string_view content_type);

struct multipartPart {
  std::string FormName;  // name= of Content-Disposition
  std::string FileName;  // filename=, empty when absent
};

class MultipartReader {
 public:
  // `read` fills up to n bytes and returns the count, 0 at the end of the body.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
  MultipartReader(ReadFn read, std::string boundary);

  // The next part's headers (skipping what is left of the current part); nullopt at the end of
  // the form.
  Result<std::optional<multipartPart>> NextPart();
  // Bytes of the current part; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  Result<void> Fill();
  Result<std::string> HeaderBlock();

  ReadFn read_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool in_part_ = false;
  bool done_ = false;
};

}  // namespace vl::modules::memory
