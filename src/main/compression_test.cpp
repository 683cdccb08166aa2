#include "main/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/http/request.h"

namespace vl::main {
namespace {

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
    w.Header().Set("Content-Length", std::to_string(n));
    w.Header().Set("Accept-Ranges", "bytes");
    w.WriteHeader(200);
    (void)w.Write(std::string(n, 'a'));
  };
}

TEST(Gzip, SizeDecidesAndHeadersFollow) {
  auto small = Through(JSONOf(900));
  EXPECT_EQ(small.w.sent_header.Get("Content-Encoding"), "");
  EXPECT_EQ(small.w.body.size(), 900u);
  EXPECT_EQ(small.w.sent_header.Get("Vary"), "Accept-Encoding");

  auto big = Through(JSONOf(5000));
  EXPECT_EQ(big.w.sent_header.Get("Content-Encoding"), "gzip");
  EXPECT_FALSE(big.w.sent_header.Has("Content-Length"));
  EXPECT_FALSE(big.w.sent_header.Has("Accept-Ranges"));
  EXPECT_EQ(Gunzip(big.w.body), std::string(5000, 'a'));

  auto refused = Through(JSONOf(5000), "gzip;q=0");
  EXPECT_EQ(refused.w.sent_header.Get("Content-Encoding"), "");
  EXPECT_EQ(refused.w.sent_header.Get("Vary"), "Accept-Encoding");
  auto ranged = Through(JSONOf(5000), "gzip", "bytes=0-10");
  EXPECT_EQ(ranged.w.sent_header.Get("Content-Encoding"), "");
}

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

}  // namespace
}  // namespace vl::main
