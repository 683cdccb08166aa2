/*
 * Splits a multipart/form-data body into parts while it is still arriving. The caller takes the
 * boundary from the content type, then alternates NextPart, which gives a part's names, with Read,
 * which gives its bytes until 0. Both work on one buffer with a read position, refilled by Fill,
 * and a flag telling whether the position is inside a part. NextPart drains whatever the caller
 * left unread, so parts may be skipped.
 */
#include "api/modules/memory/multipart.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace vl::modules::memory {
namespace {

constexpr size_t kChunk = 64 << 10;
constexpr size_t kMaxHeaderBlock = 16 << 10;

// Changes ASCII letters only, independent of the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// The parameters after the first ';' of a header value: key (lower case) → value, with
// quoted-string values unquoted.
std::vector<std::pair<std::string, std::string>> Params(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = Lower(TrimSpace(v.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string value;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        // Only an escaped quote or backslash is unescaped: browsers send Windows paths with
        // bare backslashes.
        if (v[j] == '\\' && j + 1 < v.size() && (v[j + 1] == '"' || v[j + 1] == '\\')) ++j;
        value.push_back(v[j++]);
      }
      // Continues at the next ';', ignoring anything between the closing quote and it. A ';'
      // inside the quotes therefore does not split the value.
      i = v.find(';', j);
    } else {
      size_t end = v.find(';', j);
      value = std::string(TrimSpace(v.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  if (Lower(TrimSpace(media)) != "multipart/form-data") return std::nullopt;
  for (auto& [k, v] : Params(content_type)) {
    if (k == "boundary" && !v.empty() && v.size() <= 200) return v;
  }
  return std::nullopt;
}

// The body is read as if it began with a line break, so that the first boundary, which has
// none before it, is found like every other; anything before it is a preamble and skipped.
MultipartReader::MultipartReader(ReadFn read, std::string boundary)
    : read_(std::move(read)), delim_("\r\n--" + boundary), buf_("\r\n"), in_part_(true) {}

// Drops the consumed bytes, then appends up to one chunk. Positions found in the buffer before the
// call are stale afterwards, so callers search again from pos_.
Result<void> MultipartReader::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = read_(buf_.data() + old, kChunk);
  if (!n) {
    // Takes back the space added for the chunk, so its filler bytes are not read as data.
    buf_.resize(old);
    return std::unexpected(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return Ok();
}

Result<size_t> MultipartReader::Read(char* out, size_t n) {
  if (!in_part_ || n == 0) return 0;
  for (;;) {
    size_t at = buf_.find(delim_, pos_);
    // The delimiter is next: step over it and close the part. NextPart then judges what follows
    // it.
    if (at == pos_) {
      pos_ += delim_.size();
      in_part_ = false;
      return 0;
    }
    size_t avail = buf_.size() - pos_;
    // Without a full delimiter in view, its beginning may already be at the end of the buffer, so
    // that many bytes less one are held back. With the 7-byte delimiter for boundary "abc" and 10
    // unread bytes, 4 are handed out and 6 wait for more input.
    size_t safe = at != std::string::npos
                      ? at - pos_
                      : (avail >= delim_.size() ? avail - (delim_.size() - 1) : 0);
    if (safe > 0) {
      size_t take = std::min(n, safe);
      std::copy_n(buf_.data() + pos_, take, out);
      pos_ += take;
      return take;
    }
    if (eof_) return Fail("the upload ended inside a part");
    if (auto ok = Fill(); !ok) return std::unexpected(ok.error());
  }
}

Result<std::string> MultipartReader::HeaderBlock() {
  for (;;) {
    // A part without headers starts with the blank line itself. This must be tested first, or the
    // search below would run on into the part's content.
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
      return std::string();
    }
    size_t at = buf_.find("\r\n\r\n", pos_);
    if (at != std::string::npos) {
      std::string block = buf_.substr(pos_, at - pos_);
      pos_ = at + 4;
      return block;
    }
    if (buf_.size() - pos_ > kMaxHeaderBlock) return Fail("a part's headers are too long");
    if (eof_) return Fail("the upload ended inside a part's headers");
    if (auto ok = Fill(); !ok) return std::unexpected(ok.error());
  }
}

Result<std::optional<multipartPart>> MultipartReader::NextPart() {
  if (done_) return std::optional<multipartPart>();
  char scratch[4096];
  // On the first call this skips the preamble, later the unread rest of a part. Read clears
  // in_part_ when it reaches the delimiter.
  while (in_part_) {
    auto n = Read(scratch, sizeof scratch);
    if (!n) return std::unexpected(n.error());
  }
  // After a boundary: "--" ends the form, otherwise optional padding and a line break.
  for (;;) {
    size_t avail = buf_.size() - pos_;
    if (avail >= 2 && buf_.compare(pos_, 2, "--") == 0) {
      done_ = true;
      return std::optional<multipartPart>();
    }
    size_t i = pos_;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
    // Judged only once two bytes follow the padding, so a line break cut between two reads is not
    // taken for an error.
    if (i + 2 <= buf_.size()) {
      if (buf_.compare(i, 2, "\r\n") != 0) return Fail("a part boundary is malformed");
      pos_ = i + 2;
      break;
    }
    if (avail > 256) return Fail("a part boundary is malformed");
    if (eof_) return Fail("the upload ended after a part boundary");
    if (auto ok = Fill(); !ok) return std::unexpected(ok.error());
  }
  auto block = HeaderBlock();
  if (!block) return std::unexpected(block.error());
  multipartPart part;
  for (const std::string& line : Split(*block, "\r\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (Lower(TrimSpace(std::string_view(line).substr(0, colon))) != "content-disposition") {
      continue;
    }
    for (auto& [k, v] : Params(std::string_view(line).substr(colon + 1))) {
      if (k == "name") part.FormName = v;
      if (k == "filename") part.FileName = v;
    }
  }
  // Set after the headers are consumed, so that Read starts at the first content byte.
  in_part_ = true;
  return std::optional<multipartPart>(std::move(part));
}

}  // namespace vl::modules::memory
