#include "base/http/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace vl::http {
namespace {

// What one read of the source asks for at least; the buffer grows beyond it only for a part
// header or a delimiter cut by the end of the buffered bytes.
constexpr size_t kReadSize = 256 << 10;
constexpr size_t kMaxPartHeader = 16 << 10;
// A read of content at least this large goes straight into the caller's buffer. Smaller reads
// gather in the own buffer, which asks the source for kReadSize at a time: fewer calls down to
// the socket than passing each small read on.
constexpr size_t kDirectRead = 128 << 10;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The parameters of a header value such as `form-data; name="a"; filename="b"`, keys lower case.
std::vector<std::pair<std::string, std::string>> Params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && IsSpace(value[i])) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = Lower(TrimSpace(value.substr(i, eq - i)));
    i = eq + 1;
    std::string val;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // As browsers send them, a backslash escapes only a special character: a Windows path
        // keeps its separators.
        if (value[i] == '\\' && i + 1 < value.size() &&
            std::string_view("()<>@,;:\\\"/[]?=").find(value[i + 1]) != std::string_view::npos)
          ++i;
        val.push_back(value[i]);
      }
      i = value.find(';', i);
    } else {
      size_t end = value.find(';', i);
      val = std::string(TrimSpace(value.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  if (Lower(TrimSpace(media)) != "multipart/form-data")
    return Fail("request Content-Type isn't multipart/form-data");
  for (auto& [k, v] : Params(content_type))
    if (k == "boundary" && !v.empty() && v.size() <= 70) return v;
  return Fail("no multipart boundary param in Content-Type");
}

MultipartReader::MultipartReader(Source source, std::string_view boundary)
    : source_(std::move(source)), delim_("\r\n--" + std::string(boundary)) {
  // The body's first boundary has no line break before it; one put in front lets every
  // boundary be found the same way.
  cap_ = kReadSize + 2;
  buf_.reset(new char[cap_]);
  std::memcpy(buf_.get(), "\r\n", 2);
  end_ = 2;
}

Result<bool> MultipartReader::Fill(size_t want) {
  while (Avail() < want && !eof_) {
    if (cap_ - end_ < kReadSize / 2 && pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, Avail());
      end_ -= pos_;
      pos_ = 0;
    }
    if (cap_ - end_ < std::max(want - Avail(), kReadSize / 2)) {
      size_t cap = std::max(cap_ * 2, end_ + want + kReadSize);
      std::unique_ptr<char[]> grown(new char[cap]);
      std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    auto n = source_(buf_.get() + end_, cap_ - end_);
    if (!n) return Fail(n.error());
    end_ += *n;
    if (*n == 0) eof_ = true;
  }
  return Avail() >= want;
}

size_t MultipartReader::FindDelimiter(std::string_view rest, bool& complete) const {
  complete = true;
  for (size_t at = rest.find(delim_); at != std::string_view::npos;
       at = rest.find(delim_, at + 1)) {
    // A real delimiter is followed by "--", or by blanks and a line break.
    size_t j = at + delim_.size();
    while (j < rest.size() && IsSpace(rest[j])) ++j;
    if (j + 2 > rest.size()) {
      if (eof_) return at;  // the caller reports the cut-off form
      complete = false;
      return at;
    }
    if (rest.substr(j, 2) == "--" || rest.substr(j, 2) == "\r\n") return at;
  }
  return std::string_view::npos;
}

Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  if (state_ != State::kContent || n == 0) return size_t{0};
  if (clear_ == 0 && !eof_ && n >= kDirectRead && Avail() < delim_.size()) {
    return ReadDirect(buf, n);
  }
  return ReadBuffered(buf, n);
}

Result<size_t> MultipartReader::ReadDirect(char* buf, size_t n) {
  // The few bytes held back as a possible delimiter's start go first, the source fills the
  // rest, and only what follows a delimiter, or may begin one, goes back to the own buffer.
  size_t held = Avail();
  std::memcpy(buf, buf_.get() + pos_, held);
  auto got = source_(buf + held, n - held);
  if (!got) return Fail(got.error());
  if (*got == 0) eof_ = true;
  const size_t total = held + *got;
  bool complete = true;
  size_t at = FindDelimiter(std::string_view(buf, total), complete);
  size_t give = at != std::string::npos  ? at
                : total >= delim_.size() ? total - delim_.size() + 1
                                         : 0;
  size_t rest = total - give;
  if (rest > cap_) {
    cap_ = rest + kReadSize;
    buf_.reset(new char[cap_]);
  }
  std::memcpy(buf_.get(), buf + give, rest);
  pos_ = 0;
  end_ = rest;
  if (give > 0) return give;
  // Nothing sure to be content yet: the own buffer takes it from here.
  return ReadBuffered(buf, n);
}

Result<size_t> MultipartReader::ReadBuffered(char* buf, size_t n) {
  for (;;) {
    if (clear_ > 0) {
      size_t k = std::min(n, clear_);
      std::memcpy(buf, buf_.get() + pos_, k);
      pos_ += k;
      clear_ -= k;
      return k;
    }
    bool complete = true;
    size_t at = FindDelimiter(std::string_view(buf_.get() + pos_, Avail()), complete);
    if (at != std::string::npos && complete) {
      if (at == 0) {
        state_ = State::kBoundary;
        return size_t{0};
      }
      clear_ = at;
      continue;
    }
    // Bytes that cannot begin a delimiter may go out now.
    size_t safe = at != std::string::npos    ? at
                  : Avail() >= delim_.size() ? Avail() - delim_.size() + 1
                                             : 0;
    if (safe > 0) {
      clear_ = safe;
      continue;
    }
    if (eof_) return Fail("multipart: NextPart: unexpected EOF");
    auto f = Fill(Avail() + delim_.size() + 4);
    if (!f) return Fail(f.error());
  }
}

Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  if (state_ == State::kDone) return std::optional<MultipartPart>{};
  char skip[8192];
  while (state_ == State::kContent) {
    auto n = Read(skip, sizeof skip);
    if (!n) return Fail(n.error());
  }
  // At a delimiter: the form ends with "--", a part begins after a line break.
  auto f = Fill(delim_.size() + 2);
  if (!f) return Fail(f.error());
  pos_ += delim_.size();
  while (Avail() > 0 && IsSpace(buf_[pos_])) ++pos_;
  if (!*f || Avail() < 2) return Fail("multipart: NextPart: unexpected EOF");
  if (std::string_view(buf_.get() + pos_, 2) == "--") {
    state_ = State::kDone;
    return std::optional<MultipartPart>{};
  }
  pos_ += 2;  // "\r\n"
  MultipartPart part;
  int lines = 0;
  for (;;) {
    std::string_view rest(buf_.get() + pos_, Avail());
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) {
      if (Avail() > kMaxPartHeader) return Fail("multipart: message too large");
      if (eof_) return Fail("multipart: NextPart: unexpected EOF");
      auto g = Fill(Avail() + 1);
      if (!g) return Fail(g.error());
      continue;
    }
    std::string_view line = rest.substr(0, eol);
    pos_ += eol + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Fail("malformed MIME header line: " + std::string(line));
    part.header.Add(std::string(TrimSpace(line.substr(0, colon))),
                    std::string(TrimSpace(line.substr(colon + 1))));
    if (++lines > 100) return Fail("multipart: message too large");
  }
  std::string disposition = part.header.Get("Content-Disposition");
  if (Lower(TrimSpace(disposition.substr(0, disposition.find(';')))) == "form-data") {
    for (auto& [k, v] : Params(disposition)) {
      if (k == "name") part.name = v;
      if (k == "filename") part.filename = v;
    }
  }
  state_ = State::kContent;
  return std::optional<MultipartPart>{std::move(part)};
}

}  // namespace vl::http
