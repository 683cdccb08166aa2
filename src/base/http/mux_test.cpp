/*
 * Checks routing, request path decoding, content types and file serving in process. A request
 * comes from NewRequest, a handler or mux runs against a Recorder, and the recorded code, headers
 * and body are compared, often row by row from a table of cases. The routing tests register
 * handlers that answer with their own name, so the body tells which pattern won. The file tests
 * run FileServer over embedded, sealed and on-disk files; the sealed ones are held to the answers
 * of the embedded ones rather than to fixed texts.
 */
#include "base/http/mux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/files.h"
#include "base/http/fileserver.h"
#include "base/http/sniff.h"
#include "base/testing/temp_dir.h"

namespace vl::http {
namespace {

// Answers with the name, followed by the value of "{id}" when there is one: "chat" on
// /api/chats/42 gives "chat:42". Other wildcards are not echoed, so "/{x}/b" gives a bare "x-b".
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string id = r.PathValue("id");
    (void)w.Write(name + (id.empty() ? "" : ":" + id));
  };
}

Recorder Serve(const ServeMux& m, std::string method, std::string target) {
  auto r = NewRequest(std::move(method), std::move(target));
  Recorder w;
  m.Serve(w, *r);
  return w;
}

TEST(ServeMux, MostSpecificPatternWins) {
  ServeMux m;
  m.Handle("/", Named("root"));
  m.Handle("/static/", Named("static"));
  m.Handle("/api/ping", Named("ping"));
  m.Handle("/dbclient/", Named("dbclient"));
  m.Handle("GET /api/chats/{id}", Named("chat"));
  m.Handle("DELETE /api/chats/{id}", Named("chat-del"));
  m.Handle("/api/files/{rest...}", Named("files"));
  struct Case {
    const char *method, *target;
    int code;
    const char* body;
  } cases[] = {
      {"GET", "/api/ping", 200, "ping"},         {"POST", "/api/ping", 200, "ping"},
      {"GET", "/api/ping/x", 200, "root"},       {"GET", "/static/a/b.js", 200, "static"},
      {"GET", "/nothing", 200, "root"},          {"GET", "/api/chats/42", 200, "chat:42"},
      {"HEAD", "/api/chats/42", 200, "chat:42"}, {"DELETE", "/api/chats/42", 200, "chat-del:42"},
      {"GET", "/api/files/a/b", 200, "files"},   {"GET", "/dbclient/x", 200, "dbclient"},
  };
  for (const auto& c : cases) {
    auto w = Serve(m, c.method, c.target);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.target;
    // The recorder keeps the body of a HEAD answer too, which lets the HEAD row check which
    // handler ran.
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }
}

// Literal, "{name}", subtree and rest patterns that overlap at every depth, so that each
// request reaches several candidates and the most specific one must be picked among them.
TEST(ServeMux, OverlappingPatternsPickTheMostSpecific) {
  ServeMux m;
  m.Handle("/", Named("root"));
  // /a/b is claimed by four patterns besides "/": this one, "/a/{id}", "/{x}/b" and "/a/". The
  // literal path must win; /a/c falls to "/a/{id}", and /a/c/d, one segment too long for that, to
  // the "/a/" subtree.
  m.Handle("/a/b", Named("ab"));
  m.Handle("/a/{id}", Named("a-id"));
  m.Handle("/{x}/b", Named("x-b"));
  m.Handle("/a/", Named("a-tree"));
  // Both this and the next pattern can answer HEAD /h, so their order decides that row: swapped,
  // it would expect "head-h".
  m.Handle("GET /h", Named("get-h"));
  m.Handle("HEAD /h", Named("head-h"));
  m.Handle("POST /m", Named("m-post"));
  // The subtree root holds a wildcard, so the redirect has to keep the requested value: /t/5 goes
  // to /t/5/, and /t/5/x still yields id 5.
  m.Handle("/t/{id}/", Named("t-tree"));
  m.Handle("/f/{rest...}", Named("f-rest"));
  m.Handle("/f/x/{id}", Named("fx"));
  struct Case {
    const char *method, *target;
    int code;
    const char* body;      // for 200
    const char* location;  // for 301; the Allow header for 405
  } cases[] = {
      {"GET", "/a/b", 200, "ab", ""},
      {"GET", "/a/c", 200, "a-id:c", ""},
      {"GET", "/a/x%20y", 200, "a-id:x y", ""},
      {"GET", "/z/b", 200, "x-b", ""},
      {"GET", "/a/c/d", 200, "a-tree", ""},
      {"GET", "/a/", 200, "a-tree", ""},
      {"GET", "/a", 301, "", "/a/"},
      {"GET", "/a?q=1", 301, "", "/a/?q=1"},
      {"HEAD", "/h", 200, "get-h", ""},  // equal patterns: the first registered
      {"GET", "/h", 200, "get-h", ""},
      {"POST", "/h", 405, "", "GET, HEAD"},
      {"POST", "/m", 200, "m-post", ""},
      {"GET", "/m", 405, "", "POST"},
      {"GET", "/t/5", 301, "", "/t/5/"},
      {"GET", "/t/5/x", 200, "t-tree:5", ""},
      {"GET", "/t//x", 301, "", "/t/x"},
      {"GET", "/f", 200, "root", ""},  // a named rest is no folder to redirect to
      {"GET", "/f/x/y", 200, "fx:y", ""},
      {"GET", "/f/x/y/z", 200, "f-rest", ""},
      {"GET", "/f/x", 200, "f-rest", ""},
      {"GET", "/b/a", 200, "root", ""},
  };
  for (const auto& c : cases) {
    auto w = Serve(m, c.method, c.target);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.target;
    if (c.code == 200) {
      EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    } else if (c.code == 301) {
      EXPECT_EQ(w.sent_header.Get("Location"), c.location) << c.target;
    } else if (c.code == 405) {
      // Here location holds the expected Allow list. POST /h gets 405 although "/" would take any
      // method: a path known under other methods is not handed to the catch-all.
      EXPECT_EQ(w.sent_header.Get("Allow"), c.location) << c.target;
    }
  }
}

TEST(ServeMux, PatternsRegisteredAfterServingAreFound) {
  ServeMux m;
  m.Handle("/", Named("root"));
  // This request has to come before the next registrations: it makes the mux build its index, so
  // the later patterns are found only if that index is replaced.
  EXPECT_EQ(Serve(m, "GET", "/late").body, "root");
  m.Handle("/late", Named("late"));
  m.Handle("/late/{id}", Named("late"));
  EXPECT_EQ(Serve(m, "GET", "/late").body, "late");
  EXPECT_EQ(Serve(m, "GET", "/late/7").body, "late:7");
}

TEST(ServeMux, WrongMethodGets405WithAllow) {
  ServeMux m;
  m.Handle("/", Named("root"));
  m.Handle("GET /api/chats/{id}", Named("chat"));
  m.Handle("PATCH /api/chats/{id}", Named("chat"));
  auto w = Serve(m, "POST", "/api/chats/1");
  EXPECT_EQ(w.code, 405);
  // HEAD is listed though no pattern names it, because GET covers it.
  EXPECT_EQ(w.sent_header.Get("Allow"), "GET, HEAD, PATCH");
}

TEST(ServeMux, SubtreeRootWithoutSlashRedirects) {
  ServeMux m;
  m.Handle("/", Named("root"));
  m.Handle("/dbclient/", Named("dbclient"));
  // Both "/" and the redirect could answer here; the redirect must win and carry the query along.
  auto w = Serve(m, "GET", "/dbclient?x=1");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.sent_header.Get("Location"), "/dbclient/?x=1");
  // A path that is not a subtree root is not redirected.
  EXPECT_EQ(Serve(m, "GET", "/api").body, "root");
}

TEST(ServeMux, UncleanPathsRedirect) {
  ServeMux m;
  m.Handle("/", Named("root"));
  // ".." drops the segment before it and the double slash collapses, so /a/../b//c becomes /b/c.
  // The redirect comes first even though "/" matches.
  auto w = Serve(m, "GET", "/a/../b//c");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.sent_header.Get("Location"), "/b/c");
}

TEST(ServeMux, DuplicateAndMalformedPatternsRefused) {
  ServeMux m;
  ASSERT_TRUE(m.TryHandle("/a", Named("a")));
  EXPECT_FALSE(m.TryHandle("/a", Named("again")));
  // Wildcard names do not tell patterns apart: both forms match the same requests, so the pair
  // must not be accepted together.
  EXPECT_FALSE(m.TryHandle("GET /x/{a}", Named("x")) && m.TryHandle("GET /x/{b}", Named("y")));
  EXPECT_FALSE(m.TryHandle("nope", Named("n")));
  // A rest wildcard takes what remains of the path, so nothing may follow it.
  EXPECT_FALSE(m.TryHandle("/{a...}/b", Named("n")));
  EXPECT_TRUE(m.TryHandle("POST /a", Named("post")));
}

TEST(RequestPath, EscapedSeparatorsAreRefusedEverywhere) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> want;
  };
  // A decoded separator could make one segment look like two, so such a path is refused. "%252f"
  // turns into "%2f" after one decoding and is refused as well, while "/100%25" ends in a bare "%"
  // with no digits after it and passes.
  for (const Case& c : std::vector<Case>{
           {"/static/snapshots/s1.txt", "/static/snapshots/s1.txt"},
           {"/a%20b/c%2Ed", "/a b/c.d"},
           {"/static/snapshots%2fs1.txt", std::nullopt},
           {"/static/snapshots%2F", std::nullopt},
           {"/static%5csnapshots", std::nullopt},
           {"/static%5Csnapshots", std::nullopt},
           {"/static/snapshots%252fs1.txt", std::nullopt},
           {"/static/snapshots%255Cs1.txt", std::nullopt},
           {"/static/x/..%2fsnapshots/s1.txt", std::nullopt},
           {"/a\\b", std::nullopt},
           {"/a%zz", std::nullopt},
           {"/100%25", "/100%"},
       }) {
    EXPECT_EQ(DecodeRequestPath(c.raw), c.want) << c.raw;
  }
}

TEST(ServeMux, NoRouteIs404) {
  ServeMux m;
  m.Handle("/only", Named("only"));
  auto w = Serve(m, "GET", "/other");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

// Leading blanks are skipped before the markup is recognised; JSON gets no type of its own and
// counts as plain text, as does empty input, while control bytes make the data binary.
TEST(Sniff, DetectsCommonTypes) {
  EXPECT_EQ(DetectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("<?xml version=\"1.0\"?>"), "text/xml; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\nxxxx"), "image/png");
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x01\x02\x03", 3)), "application/octet-stream");
  EXPECT_EQ(DetectContentType(""), "text/plain; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".JS"), "text/javascript; charset=utf-8");
}

// A type looked up once is looked up again after its extension is given another; the view
// given before still reads as it did.
TEST(Sniff, ExtensionTypesFollowTheirChanges) {
  // Asked before the type exists, so that a remembered miss would show in the lookup below. The
  // table belongs to the whole process, so the extension must be one that no other test uses.
  EXPECT_EQ(TypeByExtension(".vltest"), "");
  AddExtensionType(".VLtest", "application/x-first");
  std::string_view first = TypeByExtensionView(".vlTEST");
  EXPECT_EQ(first, "application/x-first");
  AddExtensionType(".vltest", "application/x-second");
  EXPECT_EQ(TypeByExtension(".vltest"), "application/x-second");
  // first is a view, so replacing the type must not overwrite or free the text it points to.
  EXPECT_EQ(first, "application/x-first");
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(std::string(40, 'x')), "");
}

// Serves three embedded files through FileServer. files_ is declared first and so destroyed last,
// which keeps the entries alive for as long as the file system and the handler exist.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_[0] = {"index.html", "<!doctype html><p>home"};
    files_[1] = {"app.js", "console.log(1)"};
    files_[2] = {"sub/data.bin", std::string_view("0123456789", 10)};
    fs_ = EmbedFS(EmbeddedFS(files_));
    handler_ = FileServer(fs_);
  }
  Recorder Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = NewRequest("GET", std::move(target));
    for (auto& [k, v] : headers) r->header.Set(k, v);
    Recorder w;
    handler_(w, *r);
    return w;
  }
  EmbeddedFile files_[3];
  std::shared_ptr<FileSystem> fs_;
  Handler handler_;
};

TEST_F(FileServerTest, ServesFilesWithTypeAndLength) {
  auto w = Get("/app.js");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "console.log(1)");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("Content-Length"), "14");
  EXPECT_EQ(w.sent_header.Get("Accept-Ranges"), "bytes");
}

TEST_F(FileServerTest, FoldersAndIndex) {
  EXPECT_EQ(Get("/").body, "<!doctype html><p>home");
  // An index file is reached through its folder, so its own name redirects there. The targets are
  // relative: "sub/" seen from /sub resolves to /sub/.
  auto redirect = Get("/index.html");
  EXPECT_EQ(redirect.code, 301);
  EXPECT_EQ(redirect.sent_header.Get("Location"), "./");
  auto dir = Get("/sub");
  EXPECT_EQ(dir.code, 301);
  EXPECT_EQ(dir.sent_header.Get("Location"), "sub/");
  // This folder has no index.html, so a listing is built instead.
  auto listing = Get("/sub/");
  EXPECT_EQ(listing.code, 200);
  EXPECT_NE(listing.body.find("<a href=\"data.bin\">data.bin</a>"), std::string::npos);
  EXPECT_EQ(Get("/missing.js").code, 404);
  EXPECT_EQ(Get("/../../etc/passwd").code, 404);
}

TEST_F(FileServerTest, Ranges) {
  struct Case {
    const char* range;
    int code;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=x", 416, "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    auto w = Get("/sub/data.bin", {{"Range", c.range}});
    EXPECT_EQ(w.code, c.code) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.sent_header.Get("Content-Range"), c.content_range) << c.range;
  }
  auto multi = Get("/sub/data.bin", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.code, 206);
  EXPECT_TRUE(multi.sent_header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body.find("Content-Range: bytes 5-6/10\r\n"), std::string::npos);
  // The length counts the boundaries and part headers too, not just the four bytes asked for.
  EXPECT_EQ(std::to_string(multi.body.size()), multi.sent_header.Get("Content-Length"));
}

// Writes file bodies as a connection that sends from the file does: read from the file at the
// body's offset. Records how many came as files and the gzip form each offered.
class FileReadingRecorder : public Recorder {
 public:
  // Compares the file's content with the bytes in memory, then hands it to Write, so that code,
  // headers and body are recorded as for a plain write and can be compared with another recorder.
  Result<size_t> WriteFile(const FileBody& b) override {
    from_file++;
    // Nobody writes the sealed bytes: the descriptor reads only, and a write through it fails.
    EXPECT_EQ(::fcntl(b.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_LT(::pwrite(b.fd, "x", 1, b.offset), 0);
    EXPECT_NE(b.reopen_id, 0u);
    std::string got = Pread(b);
    EXPECT_EQ(got, b.bytes);  // what memory holds is what the file holds
    if (b.gzip != nullptr) gzip = Pread(*b.gzip);
    return Write(got);
  }
  int from_file = 0;
  std::optional<std::string> gzip;

 private:
  static std::string Pread(const FileBody& b) {
    std::string got(b.bytes.size(), '\0');
    // pread leaves the descriptor's position alone, so bodies sharing one descriptor do not
    // disturb each other; a short read fails the check.
    EXPECT_EQ(::pread(b.fd, got.data(), got.size(), b.offset), static_cast<ssize_t>(got.size()));
    return got;
  }
};

std::string HeaderText(const HeaderMap& h) {
  std::string out;
  for (const auto& [k, vs] : h.entries()) {
    for (const auto& v : vs) out += k + ": " + v + "\n";
  }
  return out;
}

TEST(FileServer, SealedFilesAnswerAsEmbeddedOnesFromTheirFile) {
  const std::string js = "let x = 1;\n" + std::string(3000, '/');
  EmbeddedFile files[] = {{"index.html", "<!doctype html><p>home"},
                          {"app.js", js},
                          {"sub/data.bin", std::string_view("0123456789", 10)}};
  // Not real compression: a readable prefix makes the expected gzip text easy to state, and
  // nullopt marks a file that has no such form.
  auto gzip = [](std::string_view name, std::string_view data) -> std::optional<std::string> {
    if (name != "app.js") return std::nullopt;
    return "gzip of " + std::string(data);
  };
  Handler embedded = FileServer(EmbedFS(EmbeddedFS(files)));
  Handler sealed = FileServer(SealedEmbedFS(EmbeddedFS(files), gzip, false));
  struct Case {
    std::string method, target, range;
    int from_file;  // file bodies written
    bool gzip;      // the whole file's gzip form offered
  } cases[] = {
      {"GET", "/app.js", "", 1, true},
      {"GET", "/", "", 1, false},
      {"GET", "/sub/data.bin", "", 1, false},
      {"GET", "/sub/data.bin", "bytes=2-4", 1, false},
      {"GET", "/app.js", "bytes=0-3", 1, false},  // a part never offers the gzip form
      {"GET", "/sub/data.bin", "bytes=20-30", 0, false},
      {"HEAD", "/app.js", "", 0, false},
      {"GET", "/sub/", "", 0, false},
      {"GET", "/missing.js", "", 0, false},
  };
  // The embedded handler's answer is the reference. Each handler gets its own equal request, and
  // the sealed one must match it in code, body and headers.
  for (const auto& c : cases) {
    std::string name = c.method + " " + c.target + " " + c.range;
    auto r1 = NewRequest(c.method, c.target);
    auto r2 = NewRequest(c.method, c.target);
    if (!c.range.empty()) {
      r1->header.Set("Range", c.range);
      r2->header.Set("Range", c.range);
    }
    Recorder want;
    embedded(want, *r1);
    FileReadingRecorder got;
    sealed(got, *r2);
    EXPECT_EQ(got.code, want.code) << name;
    EXPECT_EQ(got.body, want.body) << name;
    EXPECT_EQ(HeaderText(got.sent_header), HeaderText(want.sent_header)) << name;
    // HEAD, the listing, the 404 and the 416 send no file bytes, so they expect no WriteFile call.
    EXPECT_EQ(got.from_file, c.from_file) << name;
    EXPECT_EQ(got.gzip.has_value(), c.gzip) << name;
    if (c.gzip) {
      EXPECT_EQ(*got.gzip, "gzip of " + js) << name;
    }
  }
  // Several ranges: each part is sent from the file, between the parts' heads.
  auto multi = NewRequest("GET", "/sub/data.bin");
  multi->header.Set("Range", "bytes=0-1,5-6");
  FileReadingRecorder w;
  sealed(w, *multi);
  EXPECT_EQ(w.code, 206);
  EXPECT_EQ(w.from_file, 2);
  EXPECT_NE(w.body.find("Content-Range: bytes 5-6/10\r\nContent-Type: "), std::string::npos);
  EXPECT_NE(w.body.find("\r\n\r\n56\r\n--"), std::string::npos) << w.body;
}

TEST(FileServer, DiskConditionalRequests) {
  vl::testing::TempDir tmp("vl-fs");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(WriteFile(dir + "/a.css", "body{}"));
  auto h = FileServer(DirFS(dir));
  auto first = NewRequest("GET", "/a.css");
  Recorder w1;
  h(w1, *first);
  std::string lm = w1.sent_header.Get("Last-Modified");
  ASSERT_FALSE(lm.empty());
  auto again = NewRequest("GET", "/a.css");
  // Sending the server's own date back says the client has this version; the file has not changed
  // since, so 304 comes without a body.
  again->header.Set("If-Modified-Since", lm);
  Recorder w2;
  h(w2, *again);
  EXPECT_EQ(w2.code, 304);
  EXPECT_TRUE(w2.body.empty());
  auto stale = NewRequest("GET", "/a.css");
  stale->header.Set("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  Recorder w3;
  h(w3, *stale);
  EXPECT_EQ(w3.code, 200);
}

TEST(FileServer, FolderLinksEndInAPlainSlash) {
  vl::testing::TempDir tmp("vl-fs");
  // The space has to be escaped in the link but not in the text shown, and the slash is added to
  // both unescaped.
  ASSERT_EQ(::mkdir((tmp.path() + "/snap shots").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(tmp.path() + "/snap shots/s1.txt", "out"));
  auto h = FileServer(DirFS(tmp.path()));
  auto r = NewRequest("GET", "/");
  Recorder w;
  h(w, *r);
  // An escaped slash would name another path ("snap%20shots%2F").
  EXPECT_NE(w.body.find("<a href=\"snap%20shots/\">snap shots/</a>"), std::string::npos) << w.body;
}

}  // namespace
}  // namespace vl::http
