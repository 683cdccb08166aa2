/*
 * Holds a request's body reading, parsed parts and path decoding, along with helpers for plain
 * replies and a recorder that keeps a reply in memory. A body is a chain: each limit or hold wraps
 * the reader already there, and Request::Read pulls through the outermost wrapper. The wrappers
 * point back at their request without owning it, and on refusal they set close_after and return
 * ErrBodyTooLarge. Clear drops the chain and the cached query together, so one request object can
 * be used again.
 */
#include "base/http/request.h"

#include <cstring>

#include "base/http/response.h"
#include "base/http/sniff.h"
#include "base/strings.h"

namespace vl::http {

const Error& ErrBodyTooLarge() {
  static const Error e = Error::Sentinel("http: request body too large");
  return e;
}

namespace {

// Fails once the body runs past the limit; a body of exactly the limit passes. With 5 left and a
// large buffer it asks for 6 bytes: if 6 arrive, the whole read fails and none is reported.
class LimitedBody : public Body {
 public:
  LimitedBody(std::unique_ptr<Body> inner, int64_t limit, Request* req)
      : inner_(std::move(inner)), left_(limit < 0 ? 0 : limit), req_(req) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return Fail(ErrBodyTooLarge());
    if (!inner_) return size_t{0};
    // Ask for one byte more than allowed to learn whether the body goes on.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_ + 1));
    if (want == 0) want = 1;
    auto r = inner_->Read(buf, want);
    if (!r) return r;
    if (static_cast<int64_t>(*r) > left_) {
      failed_ = true;
      req_->close_after = true;
      return Fail(ErrBodyTooLarge());
    }
    left_ -= static_cast<int64_t>(*r);
    return *r;
  }

 private:
  std::unique_ptr<Body> inner_;
  int64_t left_;
  Request* req_;
  bool failed_ = false;
};

// Asks for admission on each read and before touching the inner body, so a refused read consumes
// nothing.
class HeldBody : public Body {
 public:
  HeldBody(std::unique_ptr<Body> inner, Request* req) : inner_(std::move(inner)), req_(req) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!req_->BodyAdmitted()) {
      req_->close_after = true;
      return Fail(ErrBodyTooLarge());
    }
    if (!inner_) return size_t{0};
    return inner_->Read(buf, n);
  }

 private:
  std::unique_ptr<Body> inner_;
  Request* req_;
};

class TextBody : public Body {
 public:
  explicit TextBody(std::string d) : data_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

const Values& Request::Query() const {
  // Parsed on first use and kept: a later change to raw_query has no effect until Clear.
  if (!query_) query_ = ParseQuery(raw_query);
  return *query_;
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (const auto& h : header.ValuesView("Cookie")) {
    if (auto v = FindCookie(h, name)) return std::string(*v);
  }
  return std::nullopt;
}

Result<size_t> Request::Read(char* buf, size_t n) {
  if (!body_) return size_t{0};
  return body_->Read(buf, n);
}

Result<std::string> Request::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    auto r = Read(buf, sizeof buf);
    if (!r) return Fail(r.error());
    if (*r == 0) break;
    // Checked before appending, so out stays within the limit: with limit 5, 3 bytes held and 3
    // more read, 6 > 5 fails.
    if (out.size() + *r > limit) {
      close_after = true;
      return Fail(ErrBodyTooLarge());
    }
    out.append(buf, *r);
  }
  return out;
}

// Wraps the current body, so a second call adds a limit rather than replacing the first, and the
// tighter one decides.
void Request::LimitBody(int64_t limit) {
  body_ = std::make_unique<LimitedBody>(std::move(body_), limit, this);
}

void Request::HoldBody() { body_ = std::make_unique<HeldBody>(std::move(body_), this); }

bool DecodeRequestPathInto(std::string_view raw, std::string& out) {
  if (raw.find('%') == std::string_view::npos) {
    // Nothing escaped: the path is the raw path, unless it holds a backslash.
    if (raw.find('\\') != std::string_view::npos) return false;
    out.assign(raw);
    return true;
  }
  auto dec = Unescape(raw, false);
  if (!dec) return false;
  if (dec->find('\\') != std::string::npos) return false;
  // A separator escaped once is a slash or backslash the raw path does not show; escaped twice
  // it survives one decoding as "%2F" or "%5C".
  for (std::string_view text : {raw, std::string_view(*dec)}) {
    // The raw pass catches "%2F", the decoded pass "%252F". Setting bit 0x20 folds the last letter
    // to lower case.
    for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
      if (i + 2 >= text.size()) break;
      char a = text[i + 1], b = static_cast<char>(text[i + 2] | 0x20);
      if ((a == '2' && b == 'f') || (a == '5' && b == 'c')) return false;
    }
  }
  out = std::move(*dec);
  return true;
}

std::optional<std::string> DecodeRequestPath(std::string_view raw) {
  std::string out;
  if (!DecodeRequestPathInto(raw, out)) return std::nullopt;
  return out;
}

namespace {

// The room of a usual text is kept, not that of a rare large one (a long target), as the header
// table keeps its values': a reused request does not hold on to its largest request's memory.
void ClearKeepingUsualRoom(std::string& s) {
  constexpr size_t kKeptBytes = 1024;
  // clear() would keep the capacity; swapping with an empty temporary releases it.
  if (s.capacity() > kKeptBytes)
    std::string().swap(s);
  else
    s.clear();
}

}  // namespace

// A field added to the request needs resetting here too, or a reused request carries the previous
// one's value.
void Request::Clear() {
  for (std::string* s : {&method, &target, &path, &raw_path, &raw_query, &host, &remote_addr})
    ClearKeepingUsualRoom(*s);
  proto_minor = 1;
  header.Clear();
  tls = false;
  content_length = -1;
  close_after = false;
  body_.reset();
  body_admitted_ = false;
  query_.reset();
  path_values_.clear();
  values_.clear();
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  path_values_[std::string(name)] = std::string(value);
}

std::unique_ptr<Body> StringBody(std::string data) {
  return std::make_unique<TextBody>(std::move(data));
}

std::unique_ptr<Request> NewRequest(std::string method, std::string target, std::string body) {
  auto r = std::make_unique<Request>();
  r->method = std::move(method);
  // Copied, not moved: the views below point into target.
  r->target = target;
  std::string_view t = target;
  std::string_view p, q;
  Cut(t, "?", &p, &q);
  r->raw_path = std::string(p);
  auto dec = DecodeRequestPath(p);
  r->path = dec ? *dec : std::string(p);
  r->raw_query = std::string(q);
  r->host = "example.com";
  r->remote_addr = "192.0.2.1:1234";
  r->content_length = static_cast<int64_t>(body.size());
  r->SetBody(StringBody(std::move(body)));
  return r;
}

void PlainError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  // A length set for the intended body would not fit this one. Header changes must come before
  // WriteHeader.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  if (!text.empty()) {
    std::string body(text);
    body.push_back('\n');
    (void)w.Write(body);
  }
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  auto& h = w.Header();
  h.Set("Location", url);
  // Noted before the type is set below: a caller that chose its own type gets no default body.
  bool had_type = h.Has("Content-Type");
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    std::string esc = HTMLEscape(url);
    (void)w.Write("<a href=\"" + esc + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

void Recorder::WriteHeader(int c) {
  // The first status wins, and sent_header is a copy, so later header changes do not show in it.
  if (wrote_header) return;
  wrote_header = true;
  code = c;
  sent_header = header_;
}

Result<size_t> Recorder::Write(std::string_view data) {
  // Writing without a status implies 200; the type is guessed before WriteHeader, which takes the
  // copy.
  if (!wrote_header) {
    if (!header_.Has("Content-Type") && !data.empty()) {
      header_.Set("Content-Type", std::string(DetectContentType(data)));
    }
    WriteHeader(200);
  }
  body.append(data);
  return data.size();
}

}  // namespace vl::http
