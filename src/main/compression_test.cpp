/*
 * Tests the compression decision from the outside: handlers run through gzipMiddleware against a
 * recording writer, and the tests look at the headers and bytes that came out. Through performs
 * one exchange, JSONOf makes bodies of a given size, and Gunzip turns a compressed body back for
 * comparison. FileRecorder also notes which bodies arrived as files, which tells a prepared gzip
 * form from one compressed on the way. The helper functions for the Accept-Encoding and
 * Content-Type headers are tested directly.
 */
#include "main/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/http/request.h"

namespace vl::main {
namespace {

// Decodes a gzip stream of any length in 4 KiB steps. The loop ends at the end of the stream or at
// an error, so a damaged or cut body gives less text and fails the comparison in the test.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return out;
}

TEST(Gzip, AcceptEncoding) {
  // Beyond the simple cases, the table fixes that case and spaces do not matter, that a wildcard
  // is not taken as gzip, that only the literal q=0 refuses, and that the first gzip element
  // settles the answer.
  struct Case {
    const char* header;
    bool want;
  } cases[] = {{"gzip", true},
               {"deflate, GZIP", true},
               {"gzip;q=0", false},
               {"gzip; Q=0 ", false},
               {"*", false},
               {"x-gzip", false},
               {"gzip;q=0.0", true},
               {"", false},
               {"br, gzip;q=0.5", true},
               {"gzip;q=0, gzip", false}};
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.want) << c.header;
}

TEST(Gzip, CompressibleTypes) {
  EXPECT_TRUE(compressibleType("text/html; charset=utf-8"));
  // Case and outer spaces are ignored, as they are for header values in general use.
  EXPECT_TRUE(compressibleType(" Application/JSON "));
  EXPECT_TRUE(compressibleType("application/x-ndjson"));
  EXPECT_FALSE(compressibleType("image/png"));
  EXPECT_FALSE(compressibleType(""));
  EXPECT_FALSE(compressibleType("application/octet-stream"));
}

struct Exchange {
  http::Recorder w;
  std::unique_ptr<http::Request> r;
};

// Runs one request through the middleware. An empty accept or range leaves that header out. The
// middleware has closed its writer by the time this returns, so the recorded body is complete.
Exchange Through(http::Handler h, std::string accept = "gzip", std::string range = "") {
  Exchange ex;
  ex.r = http::NewRequest("GET", "/x");
  if (!accept.empty()) ex.r->header.Set("Accept-Encoding", accept);
  if (!range.empty()) ex.r->header.Set("Range", range);
  gzipMiddleware(std::move(h))(ex.w, *ex.r);
  return ex;
}

http::Handler JSONOf(size_t n) {
  return [n](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    // Declares the plain length and ranges, so the tests can see both removed when the body is
    // compressed and kept otherwise.
    w.Header().Set("Content-Length", std::to_string(n));
    w.Header().Set("Accept-Ranges", "bytes");
    w.WriteHeader(200);
    (void)w.Write(std::string(n, 'a'));
  };
}

TEST(Gzip, SizeDecidesAndHeadersFollow) {
  // The declared length of 900 already rules compression out when the status is written, so
  // nothing is buffered.
  auto small = Through(JSONOf(900));
  EXPECT_EQ(small.w.sent_header.Get("Content-Encoding"), "");
  EXPECT_EQ(small.w.body.size(), 900u);
  EXPECT_EQ(small.w.sent_header.Get("Vary"), "Accept-Encoding");

  // 5000 bytes pass the limit in a single write, which commits to gzip at once.
  auto big = Through(JSONOf(5000));
  EXPECT_EQ(big.w.sent_header.Get("Content-Encoding"), "gzip");
  EXPECT_FALSE(big.w.sent_header.Has("Content-Length"));
  EXPECT_FALSE(big.w.sent_header.Has("Accept-Ranges"));
  EXPECT_EQ(Gunzip(big.w.body), std::string(5000, 'a'));

  // Vary is expected here although nothing is compressed, because the answer still depends on
  // Accept-Encoding.
  auto refused = Through(JSONOf(5000), "gzip;q=0");
  EXPECT_EQ(refused.w.sent_header.Get("Content-Encoding"), "");
  EXPECT_EQ(refused.w.sent_header.Get("Vary"), "Accept-Encoding");
  auto ranged = Through(JSONOf(5000), "gzip", "bytes=0-10");
  EXPECT_EQ(ranged.w.sent_header.Get("Content-Encoding"), "");
}

// Ten bytes are far below 1 KiB, so it is the flush that starts the compression. The later write
// joins the same gzip stream, which ends when the middleware closes the writer.
TEST(Gzip, FlushCompressesAtOnce) {
  auto ex = Through([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("0123456789");
    (void)w.Flush();
    (void)w.Write("more");
  });
  EXPECT_EQ(ex.w.sent_header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(ex.w.body), "0123456789more");
}

TEST(Gzip, TypeIsJudgedWhenTheStatusIsTaken) {
  // Well over 1 KiB, so the size cannot be the reason when this body stays plain.
  std::string html = "<!doctype html><html>" + std::string(3000, 'x');
  // Status first without a type: not compressed, even though the body is HTML.
  auto explicit_status = Through([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(html);
  });
  EXPECT_EQ(explicit_status.w.sent_header.Get("Content-Encoding"), "");
  // Writing first sniffs the type, which is compressible.
  auto sniffed = Through([&](http::ResponseWriter& w, http::Request&) { (void)w.Write(html); });
  EXPECT_EQ(sniffed.w.sent_header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffed.w.sent_header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(sniffed.w.body), html);
}

TEST(Gzip, StatusesWithoutBodiesPassThrough) {
  // The type alone would allow compression, so only the status can be what stops it. The code must
  // reach the real writer unchanged.
  for (int code : {204, 304, 206}) {
    auto ex = Through([code](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(code);
    });
    EXPECT_EQ(ex.w.code, code);
    EXPECT_EQ(ex.w.sent_header.Get("Content-Encoding"), "");
    EXPECT_EQ(ex.w.sent_header.Get("Vary"), "Accept-Encoding");
  }
}

// Records which bodies came as files.
class FileRecorder : public http::Recorder {
 public:
  // Notes the file and then writes its bytes as usual, so the body is recorded as well and both
  // can be checked.
  Result<size_t> WriteFile(const http::FileBody& b) override {
    files.emplace_back(b.bytes);
    return Write(b.bytes);
  }
  std::vector<std::string> files;
};

TEST(Gzip, APreparedFormIsSentAsAFileInPlaceOfCompressing) {
  std::string js = "export const x = 1;\n";
  while (js.size() < 5000) js += "console.log('" + std::to_string(js.size()) + "');\n";
  auto prepared = gzipForm("app.js", js);
  ASSERT_TRUE(prepared);
  http::FileBody gz{-1, 0, *prepared, nullptr};
  // Each case offers the same answer under other conditions and states what reaches the real
  // writer: the prepared file, the plain file, or no file at all when the bytes were compressed on
  // the way.
  struct Case {
    const char* name;
    std::string accept, type, body;
    bool offer;        // the body offers its gzip form
    std::string sent;  // the file body the real writer got ("" when none came as a file)
    std::string encoding;
  } cases[] = {
      {"prepared form", "gzip", "text/javascript; charset=utf-8", js, true, *prepared, "gzip"},
      {"no form: compressed here", "gzip", "text/javascript; charset=utf-8", js, false, "", "gzip"},
      {"gzip not accepted", "", "text/javascript; charset=utf-8", js, true, js, ""},
      {"below 1 KiB", "gzip", "text/javascript; charset=utf-8", js.substr(0, 900), true,
       js.substr(0, 900), ""},
      {"not compressible", "gzip", "image/png", js, true, js, ""},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/app.js");
    if (!c.accept.empty()) r->header.Set("Accept-Encoding", c.accept);
    FileRecorder w;
    gzipMiddleware([&](http::ResponseWriter& rw, http::Request&) {
      rw.Header().Set("Content-Type", c.type);
      rw.Header().Set("Content-Length", std::to_string(c.body.size()));
      rw.Header().Set("Accept-Ranges", "bytes");
      rw.WriteHeader(200);
      // The form offered is always that of the full script. The 900-byte case can offer it too,
      // because its declared length rules out gzip before the form is looked at.
      auto n = rw.WriteFile(http::FileBody{-1, 0, c.body, c.offer ? &gz : nullptr});
      // The handler is told the plain size even when the shorter gzip form was sent.
      EXPECT_TRUE(n && *n == c.body.size()) << c.name;
      // Nothing may follow a whole body sent in its prepared form.
      if (c.offer && c.encoding == "gzip") {
        EXPECT_FALSE(rw.Write("more")) << c.name;
      }
    })(w, *r);
    EXPECT_EQ(w.sent_header.Get("Content-Encoding"), c.encoding) << c.name;
    EXPECT_EQ(w.sent_header.Get("Vary"), "Accept-Encoding") << c.name;
    if (c.encoding == "gzip") {
      EXPECT_FALSE(w.sent_header.Has("Content-Length")) << c.name;
      EXPECT_FALSE(w.sent_header.Has("Accept-Ranges")) << c.name;
      EXPECT_EQ(Gunzip(w.body), c.body) << c.name;
    } else {
      // A plain answer keeps the length the handler declared.
      EXPECT_EQ(w.sent_header.Get("Content-Length"), std::to_string(c.body.size())) << c.name;
      EXPECT_EQ(w.body, c.body) << c.name;
    }
    if (c.sent.empty()) {
      EXPECT_TRUE(w.files.empty()) << c.name;
    } else {
      // Exactly one file must arrive, so a form that was sent and then also compressed would show
      // up here.
      EXPECT_EQ(w.files, std::vector<std::string>{c.sent}) << c.name;
    }
  }
}

// The prepared and the live form must agree byte for byte, not just decode to the same text. This
// holds because both use the same stream settings and the handler writes the body in one piece.
// The live answer takes the stream that gzipForm has just put back, so the test also depends on
// the reset in the pool.
TEST(Gzip, PreparedFormsAreWhatTheCompressorsSend) {
  std::string css;
  while (css.size() < 20000) css += ".c" + std::to_string(css.size() % 977) + "{color:red}\n";
  auto prepared = gzipForm("shell/app.css", css);
  ASSERT_TRUE(prepared);
  auto live = Through([&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/css; charset=utf-8");
    // Above 1 KiB, so the declared length does not stop the compression.
    w.Header().Set("Content-Length", std::to_string(css.size()));
    w.WriteHeader(200);
    (void)w.Write(css);
  });
  EXPECT_EQ(live.w.body, *prepared);
  EXPECT_EQ(Gunzip(*prepared), css);
  // None for what the compressors leave alone.
  EXPECT_FALSE(gzipForm("shell/app.css", css.substr(0, 1023)));
  // Each of these three calls breaks one condition: the slice above is one byte short of 1 KiB, a
  // PNG is not a compressible type, and a name without an extension gives no type to go by.
  EXPECT_FALSE(gzipForm("logo.png", css));
  EXPECT_FALSE(gzipForm("noextension", css));
}

}  // namespace
}  // namespace vl::main
