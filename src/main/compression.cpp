/*
 * Compresses HTTP answers with gzip while they are written, and prepares gzip forms of files ahead
 * of time. gzipMiddleware wraps the real writer in a GzipResponseWriter, which holds back status
 * and body until 1 KiB has gathered, a flush comes or the handler ends, and then commits to gzip
 * or plain. Headers can change only up to that point. Live answers and gzipForm take their zlib
 * streams from the same CompressorPool, so both use the same settings.
 */
#include "main/compression.h"

#include <zlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/http/request.h"
#include "base/http/sniff.h"
#include "base/strings.h"

namespace vl::main {
namespace {

// Gzip compressors at the default level, reused across requests.
class CompressorPool {
 public:
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static CompressorPool& Get() {
    static CompressorPool* p = new CompressorPool();
    return *p;
  }
  // The caller owns the stream until it gives it back with Put. A new one is set up outside the
  // lock.
  std::unique_ptr<z_stream> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto z = std::move(free_.back());
        free_.pop_back();
        // Clears the state of the previous body but keeps the allocated memory and the settings,
        // which is what makes reuse worthwhile.
        deflateReset(z.get());
        return z;
      }
    }
    auto z = std::make_unique<z_stream>();
    *z = z_stream{};
    // 15 window bits plus 16 selects the gzip wrapper.
    deflateInit2(z.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    return z;
  }
  void Put(std::unique_ptr<z_stream> z) {
    std::lock_guard lock(mu_);
    // At most 64 idle streams are kept. Beyond that deflateEnd must free zlib's inner memory,
    // which the unique_ptr knows nothing about.
    if (free_.size() < 64) {
      free_.push_back(std::move(z));
    } else {
      deflateEnd(z.get());
    }
  }

 private:
  std::mutex mu_;
  // Held by pointer because zlib's inner state points back to its z_stream, so the struct must not
  // change its address.
  std::vector<std::unique_ptr<z_stream>> free_;
};

constexpr size_t kMinSize = 1024;

// After the status is taken, the writer is in one of these states: candidate_ (buffering, nothing
// sent), zw_ set (compressing), prepared_ (complete gzip body sent), or none of them (plain
// pass-through).
class GzipResponseWriter : public http::ResponseWriter {
 public:
  explicit GzipResponseWriter(http::ResponseWriter& real) : rw_(real) {}
  ~GzipResponseWriter() override { Close(); }

  http::HeaderMap& Header() override { return rw_.Header(); }

  void WriteHeader(int code) override {
    if (wroteHdr_) return;
    wroteHdr_ = true;
    code_ = code;
    if (headersAllowCompression(code)) {
      // The status is withheld, since Content-Encoding and Content-Length are not settled yet.
      candidate_ = true;
      return;
    }
    committed_ = true;
    rw_.WriteHeader(code);
  }

  Result<size_t> Write(std::string_view data) override {
    // Further bytes would follow a finished gzip stream as plain data.
    if (prepared_) return Fail("gzip: the whole body was sent already");
    if (!wroteHdr_) {
      // The type must be set before WriteHeader, which judges by it whether to compress.
      if (!rw_.Header().Has("Content-Type") && !data.empty()) {
        rw_.Header().Set("Content-Type", std::string(http::DetectContentType(data)));
      }
      WriteHeader(200);
    }
    if (candidate_) {
      buf_.append(data);
      // With writes of 600 and 500 bytes, the first only fills the buffer; the second makes 1100
      // and commits all of it to gzip.
      if (buf_.size() >= kMinSize) {
        auto r = commitGzip();
        if (!r) return Fail(r.error());
      }
      // Callers are told how much of their data was taken, not how many compressed bytes went out.
      return data.size();
    }
    if (zw_) {
      auto r = Deflate(data, Z_NO_FLUSH);
      if (!r) return Fail(r.error());
      return data.size();
    }
    return rw_.Write(data);
  }

  // A file body goes on to the real writer as a file: as it is when the answer is plain, and in
  // its prepared gzip form when it is the whole body of an answer to compress, which then needs
  // no compressor. Anything else is written as bytes.
  Result<size_t> WriteFile(const http::FileBody& body) override {
    if (!wroteHdr_) return Write(body.bytes);
    // The buffer must be empty: the prepared form is a whole body and cannot follow earlier bytes.
    if (candidate_ && buf_.empty() && body.gzip != nullptr) {
      candidate_ = false;
      committed_ = true;
      prepared_ = true;
      auto& h = rw_.Header();
      h.Set("Content-Encoding", "gzip");
      h.Del("Content-Length");
      h.Del("Accept-Ranges");
      rw_.WriteHeader(code_);
      auto r = rw_.WriteFile(*body.gzip);
      if (!r) return Fail(r.error());
      return body.bytes.size();
    }
    if (candidate_ || zw_) return Write(body.bytes);
    return rw_.WriteFile(body);
  }

  Result<void> Flush() override {
    if (!wroteHdr_) WriteHeader(200);
    // A flush cannot wait for 1 KiB, so even a short candidate is compressed from here on.
    if (candidate_) {
      auto r = commitGzip();
      if (!r) return r;
    }
    if (zw_) {
      // A sync flush pushes out everything the compressor still holds, so the client can decode
      // all that was written so far.
      auto r = Deflate({}, Z_SYNC_FLUSH);
      if (!r) return r;
    }
    return rw_.Flush();
  }

  Result<std::unique_ptr<http::NetConn>> Hijack() override {
    candidate_ = false;
    buf_.clear();
    auto c = rw_.Hijack();
    if (!c) return Fail("underlying ResponseWriter does not support hijacking");
    // From now on the connection belongs to the caller, and Close must not write to it.
    hijacked_ = true;
    return c;
  }

  http::ResponseWriter* Unwrap() override { return &rw_; }
  int Status() const override { return code_; }

  void Close() {
    // Makes a second call do nothing: the middleware closes the writer and the destructor does so
    // again.
    if (hijacked_ || closed_) return;
    closed_ = true;
    // Still a candidate means that less than 1 KiB came and no flush, so the answer goes out plain
    // with its headers unchanged.
    if (candidate_) commitPlain();
    if (zw_) {
      (void)Deflate({}, Z_FINISH);
      CompressorPool::Get().Put(std::move(zw_));
    }
  }

 private:
  bool headersAllowCompression(int code) {
    auto& h = rw_.Header();
    if (h.Has("Content-Encoding")) return false;
    // 204 and 304 have no body, and a 206 carries byte ranges of the form it was cut from.
    if (code < 200 || code == 204 || code == 206 || code == 304) return false;
    if (!compressibleType(h.Get("Content-Type"))) return false;
    std::string cl = h.Get("Content-Length");
    if (IsDigits(cl)) {
      // Leading zeros are dropped so that the digit count tells the size: "000900" becomes 900 and
      // is refused, 5000 is allowed. Five digits or more are at least 10000 and are never parsed,
      // so stoi cannot overflow.
      size_t nz = cl.find_first_not_of('0');
      std::string digits = nz == std::string::npos ? "0" : cl.substr(nz);
      if (digits.size() < 5 && std::stoi(digits) < 1024) return false;
    }
    return true;
  }

  Result<void> commitGzip() {
    candidate_ = false;
    committed_ = true;
    auto& h = rw_.Header();
    h.Set("Content-Encoding", "gzip");
    // The length was that of the plain body, and offered ranges would no longer match the bytes
    // sent. Both must go before WriteHeader.
    h.Del("Content-Length");
    h.Del("Accept-Ranges");
    zw_ = CompressorPool::Get().Take();
    rw_.WriteHeader(code_);
    std::string pending;
    pending.swap(buf_);
    return Deflate(pending, Z_NO_FLUSH);
  }

  void commitPlain() {
    candidate_ = false;
    committed_ = true;
    rw_.WriteHeader(code_);
    if (!buf_.empty()) (void)rw_.Write(buf_);
    buf_.clear();
  }

  // Feeds the input to zlib and passes the output on in pieces of up to 16 KiB. A full buffer
  // means that more may be waiting: 40000 bytes of output take passes of 16384, 16384 and 7232.
  // Z_BUF_ERROR is no failure here, as it says only that a pass had nothing left to do.
  Result<void> Deflate(std::string_view in, int flush) {
    z_stream* z = zw_.get();
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z->avail_in = static_cast<uInt>(in.size());
    char out[16384];
    do {
      z->next_out = reinterpret_cast<Bytef*>(out);
      z->avail_out = sizeof out;
      int rc = deflate(z, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: compressor failed");
      size_t n = sizeof out - z->avail_out;
      if (n > 0) {
        auto w = rw_.Write(std::string_view(out, n));
        if (!w) return Fail(w.error());
      }
    } while (z->avail_out == 0);
    return Ok();
  }

  http::ResponseWriter& rw_;
  bool candidate_ = false;
  std::string buf_;
  int code_ = 0;
  std::unique_ptr<z_stream> zw_;
  bool committed_ = false;
  bool wroteHdr_ = false;
  bool hijacked_ = false;
  bool closed_ = false;
  bool prepared_ = false;  // the whole body went out in its prepared gzip form
};

}  // namespace

std::optional<std::string> gzipForm(std::string_view name, std::string_view data) {
  if (data.size() < kMinSize || !compressibleType(http::TypeByExtensionView(Ext(name)))) {
    return std::nullopt;
  }
  // The compressors' own settings, so that the prepared form is what they would send.
  auto z = CompressorPool::Get().Take();
  // With room for the worst case, one deflate call can finish the stream. The bound depends on the
  // stream's settings, so the stream is taken first.
  const size_t bound = deflateBound(z.get(), static_cast<uLong>(data.size()));
  if (bound < data.size() || bound > (size_t{1} << 31)) {  // no embedded file comes near
    CompressorPool::Get().Put(std::move(z));
    return std::nullopt;
  }
  std::string out(bound, '\0');
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  int rc = deflate(z.get(), Z_FINISH);
  out.resize(out.size() - z->avail_out);
  CompressorPool::Get().Put(std::move(z));
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The first gzip element decides: "gzip;q=0, gzip" is refused. Names must match in full, so "*"
// and "x-gzip" do not count.
bool acceptsGzip(std::string_view header) {
  for (const auto& el : Split(header, ",")) {
    auto pieces = Split(TrimSpace(el), ";");
    if (pieces.empty() || !EqualFoldASCII(TrimSpace(pieces[0]), "gzip")) continue;
    for (size_t i = 1; i < pieces.size(); i++) {
      if (EqualFoldASCII(TrimSpace(pieces[i]), "q=0")) return false;
    }
    return true;
  }
  return false;
}

bool compressibleType(std::string_view content_type) {
  std::string_view t = content_type;
  // Parameters such as "; charset=utf-8" are cut off before the comparison.
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  std::string ct = ToLower(TrimSpace(t));
  if (ct.starts_with("text/")) return true;
  static const char* kTypes[] = {
      "image/svg+xml",         "application/xml",        "application/json",
      "application/wasm",      "application/ld+json",    "application/x-ndjson",
      "application/xhtml+xml", "application/javascript", "application/manifest+json"};
  for (const char* k : kTypes) {
    if (ct == k) return true;
  }
  return false;
}

http::Handler gzipMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Added before the decision, so plain answers carry it too and caches keep the variants apart.
    w.Header().Add("Vary", "Accept-Encoding");
    // Range requests and WebSocket upgrades get the real writer, without buffering or changed
    // headers.
    if (!acceptsGzip(r.header.GetView("Accept-Encoding")) || !r.header.GetView("Range").empty() ||
        EqualFoldASCII(r.header.GetView("Upgrade"), "websocket")) {
      next(w, r);
      return;
    }
    GzipResponseWriter gw(w);
    next(gw, r);
    // Ends the body before the middleware returns; if the handler throws, the destructor does it.
    gw.Close();
  };
}

}  // namespace vl::main
