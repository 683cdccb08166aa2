#include "api/modules/memory/heapdump_ops.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "base/http/multipart.h"

namespace vl::modules::memory {
namespace {

using namespace std::chrono;

TEST(HeapDumpList, ParsesOnlyWellFormedLines) {
  auto dumps = parseHeapDumpList(
      " a-20260301-070509.hprof|10|1772348709 \n"
      "b.hprof|x|y\n"
      "c.hprof|1|2|3\n"
      "../x.hprof|1|2\n"
      "notes.txt|1|2\n");
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(dumps[0].Name, "a-20260301-070509.hprof");
  EXPECT_EQ(dumps[0].SizeBytes, 10);
  EXPECT_EQ(dumps[0].At, Time(seconds(1772348709)));
  EXPECT_EQ(dumps[1].SizeBytes, 0);

  // Stamps no Time can hold saturate instead of overflowing its nanoseconds.
  auto far = parseHeapDumpList("f.hprof|1|9223372036854775807\nn.hprof|1|-9223372036854775808\n");
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[0].At, Time::max());
  EXPECT_EQ(far[1].At, Time::min());
}

TEST(HeapDumpList, NewestFirst) {
  std::vector<heapDump> dumps = {
      {"x-20260301-070509.hprof", 1, Time(seconds(10))},
      {"y-20260301-070509.hprof", 1, Time(seconds(10))},
      {"z-20260301-070509.hprof", 1, Time(seconds(20))},
      {"old-20250101-000000.hprof", 1, Time(seconds(2000000000))},
      {"nostamp.hprof", 1, Time(seconds(1800000000))},  // 2027: newer than every stamp
  };
  sortHeapDumps(dumps);
  std::vector<std::string> names;
  for (const auto& d : dumps) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"nostamp.hprof", "z-20260301-070509.hprof",
                                             "y-20260301-070509.hprof", "x-20260301-070509.hprof",
                                             "old-20250101-000000.hprof"}));
}

// A host may list names whose stamp no Time holds: such a dump takes its file time's place
// among the others, its stamped neighbours at either end of the range keep theirs.
TEST(HeapDumpList, StampsOutsideWhatATimeHoldsSortByFileTime) {
  auto dumps = parseHeapDumpList(
      "api-11111111-222222.hprof|1|1700000000\n"  // file time 2023-11-14
      "api-16770921-001244.hprof|1|1800000000\n"  // stamp 1677, the earliest
      "api-00000101-000000.hprof|1|1769904000\n"  // file time 2026-02-01
      "api-20250601-000000.hprof|1|1900000000\n"
      "api-22620411-234716.hprof|1|0\n");  // stamp 2262, the latest
  sortHeapDumps(dumps);
  std::vector<std::string> names;
  for (const auto& d : dumps) names.push_back(d.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"api-22620411-234716.hprof", "api-00000101-000000.hprof",
                                      "api-20250601-000000.hprof", "api-11111111-222222.hprof",
                                      "api-16770921-001244.hprof"}));
}

TEST(HeapDumpMarkers, FailureTable) {
  struct Case {
    std::string out;
    int status;
    std::string msg;
  } cases[] = {
      {"VL_NOSPACE avail=10K need=20K\n", 507,
       "not enough free space where the dump would go: a heap dump is about the size of the "
       "heap, and filling the disk would leave the host worse than it is now (VL_NOSPACE "
       "avail=10K need=20K)"},
      {"VL_NOJVM\nVL_NOSPACE avail=1K need=2K\n", 507, ""},
      {"VL_NOPROC\n", 404, "that process is no longer running"},
      {"VL_EXISTS /x/a.hprof\n", 409,
       "a heap dump of that name was taken a moment ago and is kept: try again in a second"},
      {"VL_NOJVM\n", 400, "the dump produced no file and the host said nothing about why"},
      {"VL_NOJVM\n12: Unable to open socket file\n\tat sun.tools.X\n", 400,
       "the dump produced no file. The host said: 12: Unable to open socket file"},
      {"VL_SIZE 100\n", 0, ""},
  };
  for (const auto& c : cases) {
    auto [status, msg] = heapDumpFailure(c.out);
    EXPECT_EQ(status, c.status) << c.out;
    if (!c.msg.empty() || c.status == 0) {
      EXPECT_EQ(msg, c.msg) << c.out;
    }
  }
}

TEST(HeapDumpMarkers, DetailAndSize) {
  EXPECT_EQ(markerDetail("a\nVL_NOJVM\n  one \n\n two\tthree\n", "VL_NOJVM"), "one two three");
  EXPECT_EQ(markerDetail("nothing", "VL_NOJVM"), "");
  std::string longer = "VL_NOJVM\n" + std::string(500, 'x');
  EXPECT_EQ(markerDetail(longer, "VL_NOJVM"), std::string(400, 'x') + "…[truncated]");
  EXPECT_EQ(markerLine("a\nb VL_NOJATTACH c\nd", "VL_NOJATTACH"), "b VL_NOJATTACH c");
  EXPECT_EQ(heapDumpSize("x\nVL_SIZE 12345\n"), 12345);
  EXPECT_EQ(heapDumpSize("VL_SIZE abc\n"), 0);
  EXPECT_EQ(heapDumpSize("none"), 0);
  EXPECT_EQ(auditResult(std::nullopt), "ok");
  EXPECT_EQ(auditResult(Error("  boom \n")), "error: boom");
}

class StringReader : public ssh::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, s_.size() - pos_, size_t{1000}});
    std::memcpy(buf, s_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class StringWriter : public ssh::Writer {
 public:
  Result<void> Write(std::string_view d) override {
    out.append(d);
    return Ok();
  }
  std::string out;
};

std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HeapDumpStream, InflatesGzipAndPassesPlainBytes) {
  std::string plain;
  for (int i = 0; i < 200000; ++i) plain += static_cast<char>(i * 7 % 251);
  for (const std::string& in :
       {plain, Gzip(plain), Gzip(plain.substr(0, 1000)) + Gzip(plain.substr(1000))}) {
    StringReader r(in);
    StringWriter w;
    ASSERT_TRUE(readHeapDumpStream(w, r));
    EXPECT_EQ(w.out, plain);
  }
  for (const std::string& tiny : {std::string(), std::string("J")}) {
    StringReader r(tiny);
    StringWriter w;
    ASSERT_TRUE(readHeapDumpStream(w, r));
    EXPECT_EQ(w.out, tiny);
  }
  std::string cut = Gzip(plain);
  cut.resize(cut.size() / 2);
  StringReader r(cut);
  StringWriter w;
  EXPECT_FALSE(readHeapDumpStream(w, r));
}

// A form read through reads of a few bytes each, so that boundaries fall across reads.
Result<std::string> FilePart(const std::string& body, const std::string& boundary,
                             std::string* filename = nullptr, size_t step = 5) {
  size_t pos = 0;
  http::MultipartReader m(
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t take = std::min({n, step, body.size() - pos});
        std::memcpy(buf, body.data() + pos, take);
        pos += take;
        return take;
      },
      boundary);
  for (;;) {
    auto p = m.NextPart();
    if (!p) return std::unexpected(p.error());
    if (!*p) return Fail("no file");
    if ((*p)->name != "file") continue;
    if (filename) *filename = (*p)->filename;
    std::string out;
    char buf[7];
    for (;;) {
      auto n = m.Read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }
}

// The import's way of reading an upload: the file part found among others and streamed whole,
// with boundary-like text and NUL bytes inside it, whatever the read sizes.
TEST(HeapDumpImport, StreamsTheFilePartOfAForm) {
  EXPECT_EQ(*http::MultipartBoundary("multipart/form-data; boundary=\"ab c\""), "ab c");
  EXPECT_EQ(*http::MultipartBoundary("Multipart/Form-Data;boundary=xyz"), "xyz");
  EXPECT_FALSE(http::MultipartBoundary("application/json"));
  EXPECT_FALSE(http::MultipartBoundary("multipart/form-data"));

  static constexpr char kData[] = "JAVA\r\n--not-the-boundary\r\n\0bytes";
  std::string data(kData, sizeof kData - 1);
  data += std::string(3000, 'x') + "\r\n-";
  std::string body =
      "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nvalue\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"C:\\\\dumps\\\\a.hprof\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      data + "\r\n--B--\r\n";
  std::string filename;
  for (size_t step : {size_t{1}, size_t{5}, size_t{100000}}) {
    auto got = FilePart(body, "B", &filename, step);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, data);
    EXPECT_EQ(filename, "C:\\dumps\\a.hprof");
  }
  auto none = FilePart("--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--B--", "B");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no file");
  auto cut = FilePart("--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nxyz", "B");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "multipart: NextPart: unexpected EOF");
}

}  // namespace
}  // namespace vl::modules::memory
