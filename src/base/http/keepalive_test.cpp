// Requests that follow one another on a kept-alive connection, which reuses the room of the
// request and reply before them: each must be answered exactly as on a connection of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/http/fileserver.h"
#include "base/http/server.h"
#include "base/http/test_peers.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "base/timefmt.h"

namespace vl::http {
namespace {

using namespace std::chrono_literals;

struct Marker {};

// Echoes what the handler saw of its request, and sets the reply headers the request names in
// "X-Reply" (so that a later request without it shows whether they linger).
void Echo(ResponseWriter& w, Request& r) {
  std::string out;
  out += r.method + " " + r.target + " path=" + r.path + " raw=" + r.raw_path +
         " query=" + r.raw_query + " proto=1." + std::to_string(r.proto_minor) +
         " length=" + std::to_string(r.content_length) + " host=" + r.host +
         " remote=" + (r.remote_addr.empty() ? "none" : "set") + "\n";
  for (const auto& [k, vs] : r.header.entries()) out += k + ": " + Join(vs, "|") + "\n";
  out += std::string("marker=") + (r.GetValue<Marker>() ? "left over" : "none") +
         " ctx=" + (r.ctx.Done() ? "done" : "live") +
         " admitted=" + (r.BodyAdmitted() ? "yes" : "no") + " query-x=" + r.Query().Get("x") + "\n";
  r.SetValue(std::make_shared<Marker>());
  auto body = r.ReadAll(1 << 20);
  out += "body=" + (body ? *body : "error: " + body.error().message()) + "\n";
  for (const auto& tok : Split(r.header.Get("X-Reply"), ",")) {
    if (!tok.empty()) w.Header().Set("X-Reply-" + std::string(TrimSpace(tok)), "on");
  }
  if (r.method == "HEAD") w.Header().Set("Content-Length", std::to_string(out.size()));
  (void)w.Write(out);
}

using test_peers::RawConn;
using Serving = test_peers::TestServer;

TEST(KeepAlive, EachRequestIsAnsweredAsOnAConnectionOfItsOwn) {
  Serving s(Echo);
  const int port = s.port();

  std::string many_headers;
  for (int i = 0; i < 40; i++) many_headers += "X-Many-" + std::to_string(i) + ": v\r\n";
  const std::string long_value(3000, 'L');
  // In turn: more headers than the next, then fewer; keys in odd cases; a header sent twice; a
  // value and a header count beyond what a connection keeps room for; bodies of both kinds;
  // HEAD; an escaped path; and last a refused path, which closes the connection.
  const std::vector<std::string> requests = {
      "GET /one?x=1 HTTP/1.1\r\nHost: a.example\r\nx-a: 1\r\nX-B: 2\r\nx-b: 3\r\nCookie: "
      "s=1\r\nX-Reply: first, second\r\nX-Long: " +
          long_value + "\r\n\r\n",
      "GET /two HTTP/1.1\r\nHost: b\r\n\r\n",
      "POST /three HTTP/1.1\r\nHost: b\r\nCONTENT-TYPE: text/plain\r\nContent-Length: "
      "5\r\nX-Reply: third\r\n\r\nhello",
      "GET /four HTTP/1.1\r\nHost: b\r\n" + many_headers + "\r\n",
      "POST /five HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "HEAD /six HTTP/1.1\r\nHost: b\r\n\r\n",
      "GET /%7Eseven/x%20y HTTP/1.1\r\nHost: b\r\n\r\n",
      "GET /eight HTTP/1.1\r\nHost: b\r\n\r\n",
      "GET /a%2Fb HTTP/1.1\r\nHost: b\r\n\r\n",
  };
  auto is_head = [](const std::string& req) { return req.starts_with("HEAD "); };

  std::vector<std::string> alone;
  for (const auto& req : requests) {
    RawConn c(port);
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(c.Send(req));
    alone.push_back(c.ReadResponse(is_head(req)));
  }
  // What the echo shows is what the comparison rests on.
  EXPECT_NE(alone[0].find("X-B: 2|3\n"), std::string::npos) << alone[0];
  EXPECT_NE(alone[0].find("X-Reply-First: on\r\n"), std::string::npos) << alone[0];
  EXPECT_NE(alone[2].find("Content-Type: text/plain\n"), std::string::npos) << alone[2];
  EXPECT_NE(alone[2].find("body=hello\n"), std::string::npos) << alone[2];
  EXPECT_NE(alone[4].find("body=abc\n"), std::string::npos) << alone[4];
  EXPECT_NE(alone[6].find("path=/~seven/x y "), std::string::npos) << alone[6];
  EXPECT_TRUE(alone[8].starts_with("HTTP/1.1 400 ")) << alone[8];

  for (bool pipelined : {false, true}) {
    RawConn c(port);
    ASSERT_TRUE(c.connected());
    if (pipelined) {
      EXPECT_TRUE(c.Send(Join(requests, "")));
    }
    for (size_t i = 0; i < requests.size(); i++) {
      if (!pipelined) {
        EXPECT_TRUE(c.Send(requests[i]));
      }
      EXPECT_EQ(c.ReadResponse(is_head(requests[i])), alone[i])
          << "request " << i << (pipelined ? ", pipelined" : ", one at a time");
    }
  }
}

TEST(KeepAlive, AFileChangedOnDiskIsServedAsItIsNow) {
  vl::testing::TempDir tmp("vl-keepalive");
  const std::string file = tmp.path() + "/a.css";
  Serving s(FileServer(DirFS(tmp.path())));
  RawConn c(s.port());
  ASSERT_TRUE(c.connected());
  struct Version {
    std::string bytes;
    time_t mtime;
  } versions[] = {{"body{}", 1700000000}, {"body{color:red}", 1700000100}, {"b{}", 1700000200}};
  for (const auto& v : versions) {
    ASSERT_TRUE(WriteFile(file, v.bytes));
    struct timespec times[2] = {{v.mtime, 0}, {v.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_TRUE(c.Send("GET /a.css HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string resp = c.ReadResponse(false);
    EXPECT_TRUE(resp.ends_with("\r\n\r\n" + v.bytes)) << resp;
    EXPECT_NE(resp.find("Content-Length: " + std::to_string(v.bytes.size()) + "\r\n"),
              std::string::npos)
        << resp;
    EXPECT_NE(resp.find("Last-Modified: " + FormatHTTPDate(FromUnix(v.mtime)) + "\r\n"),
              std::string::npos)
        << resp;
  }
}

}  // namespace
}  // namespace vl::http
