/*
 * Runs form bodies held in memory through MultipartReader and compares the parts or the error that
 * come out. Form builds a three-part body, Pieces serves a body in bounded steps, and ReadAllParts
 * drives the reader in the order it needs: NextPart first, then Read until it gives 0. The
 * reader's boundary is "XyZ", so the delimiter it looks for, with its line break and dashes, is 7
 * bytes long.
 */
#include "base/http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vl::http {
namespace {

// A source handing out `body` in pieces of at most `step` bytes, to cross every buffer edge.
MultipartReader::Source Pieces(std::string body, size_t step) {
  auto data = std::make_shared<std::string>(std::move(body));
  // The position is shared because std::function may copy the lambda; every copy goes on from the
  // same place.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, step](char* buf, size_t n) -> Result<size_t> {
    // At the end of the data k is 0, which the reader takes as the end of the source.
    size_t k = std::min({n, step, data->size() - *pos});
    std::copy_n(data->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

struct Got {
  std::string name, filename, content;
};

Result<std::vector<Got>> ReadAllParts(const std::string& body, size_t step, size_t read_size = 5) {
  MultipartReader mr(Pieces(body, step), "XyZ");
  std::vector<Got> out;
  for (;;) {
    auto p = mr.NextPart();
    if (!p) return Fail(p.error());
    // An empty optional is the closing boundary; a body cut short fails on the line before or in
    // Read.
    if (!*p) return out;
    Got g{(*p)->name, (*p)->filename, ""};
    // read_size must not be 0: Read would return 0 at once and every part would look empty.
    std::vector<char> buf(read_size);
    for (;;) {
      auto n = mr.Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      g.content.append(buf.data(), *n);
    }
    out.push_back(std::move(g));
  }
}

// The blanks after the second part's closing delimiter are deliberate: the reader must skip them
// before the line break.
std::string Form(const std::string& file_content) {
  return "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"envId\"\r\n\r\nlocal\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         file_content + "\r\n--XyZ  \r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" +
         "/x\r\n--XyZ--\r\n";
}

TEST(Multipart, PartsInOrderAcrossEveryPieceSize) {
  // Content that holds near-delimiters: a line break, "--XyZ" without one, "\r\n--XyZa".
  const std::string content = "line1\r\n--XyZ is not\r\n--XyZa either\r\n--Xy";
  // With 100000 the whole form arrives in one call; with 1 every delimiter is split at each of its
  // bytes.
  for (size_t step : {1, 2, 3, 7, 64, 100000}) {
    auto parts = ReadAllParts(Form(content), step);
    ASSERT_TRUE(parts) << step << ": " << parts.error().message();
    ASSERT_EQ(parts->size(), 3u) << step;
    EXPECT_EQ((*parts)[0].name, "envId");
    EXPECT_EQ((*parts)[0].content, "local");
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].filename, "a \"b\".txt");
    EXPECT_EQ((*parts)[1].content, content) << step;
    EXPECT_EQ((*parts)[2].name, "path");
    EXPECT_EQ((*parts)[2].content, "/x");
  }
}

// Reads of 128 KiB and more take content straight into the caller's buffer; near-delimiters of
// every length land across the edges of those reads and of the source's pieces.
TEST(Multipart, LargeReadsAcrossEveryPieceSize) {
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) {
    content.append(4093 + i % 17, static_cast<char>('a' + i % 26));
    // Appends 1 to 8 bytes of the near-delimiter. At i = 6 that is all 7 delimiter bytes, and only
    // the 'h' starting the next run shows it to be content.
    content += std::string("\r\n--XyZa").substr(0, 1 + i % 8);
  }
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{100000}, size_t{1} << 20}) {
    // 5 bytes and 64 KiB stay on the buffered path; 128 KiB is the smallest size that may read
    // directly.
    for (size_t read : {size_t{5}, size_t{64} << 10, size_t{128} << 10, size_t{1} << 20}) {
      if (step == 1 && read == 5) continue;  // the slowest pair, covered by the test above
      auto parts = ReadAllParts(Form(content), step, read);
      ASSERT_TRUE(parts) << step << "/" << read << ": " << parts.error().message();
      ASSERT_EQ(parts->size(), 3u) << step << "/" << read;
      EXPECT_EQ((*parts)[0].content, "local");
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of over 300,000
      // bytes.
      EXPECT_TRUE((*parts)[1].content == content) << step << "/" << read;
      EXPECT_EQ((*parts)[2].content, "/x");
    }
  }
  // A cut form fails the same way whatever the read size.
  const std::string form = Form(content);
  // In turn: 10 bytes into the file's content, amid it, right after the line break that ends its
  // delimiter, and before the final "--".
  for (size_t cut : {size_t{200}, form.size() / 2, form.size() - 60, form.size() - 4}) {
    auto parts = ReadAllParts(form.substr(0, cut), 4096, 1 << 20);
    ASSERT_FALSE(parts) << cut;
    EXPECT_EQ(parts.error().message(), "multipart: NextPart: unexpected EOF") << cut;
  }
}

TEST(Multipart, TruncatedAndMalformedForms) {
  const std::string good = Form("data");
  // Nothing at all, inside the first delimiter, inside the first header, inside the file name, and
  // before the final "--".
  for (size_t cut : {size_t{0}, size_t{12}, size_t{30}, good.size() / 2, good.size() - 4}) {
    auto parts = ReadAllParts(good.substr(0, cut), 3);
    ASSERT_FALSE(parts) << cut;
    EXPECT_EQ(parts.error().message(), "multipart: NextPart: unexpected EOF") << cut;
  }
  auto bad = ReadAllParts("--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed MIME header line: no colon here");
  // The header line never ends, so it fails on passing 16 KiB, before the source runs out.
  auto huge = ReadAllParts("--XyZ\r\nA: " + std::string(20000, 'a'), 1000);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "multipart: message too large");
}

TEST(Multipart, WindowsFileNamesKeepTheirSeparators) {
  auto parts = ReadAllParts(
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\a.txt\"\r\n"
      "\r\nx\r\n--XyZ--\r\n",
      4);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  // Neither 'd' nor 'a' is a special character, so the backslashes before them stay, unlike those
  // before quotes in Form.
  EXPECT_EQ((*parts)[0].filename, "C:\\dir\\a.txt");
}

TEST(Multipart, Boundary) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").value(), "abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\"").value(), "a b");
  EXPECT_EQ(MultipartBoundary("application/json").error().message(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(MultipartBoundary("multipart/form-data").error().message(),
            "no multipart boundary param in Content-Type");
}

}  // namespace
}  // namespace vl::http
