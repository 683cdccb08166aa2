// The capture routes through a real loopback server: uploads with their bounds and audit
// entries, and the desktop route driving a stand-in recorder (a shell script that reports what
// the test tells it to).
#include "api/shell/capture/capture.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/core/config/workspace_scope.h"
#include "api/core/gate/client_addr.h"
#include "api/core/gate/gate_test_support.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/mux.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace vl::shell::capture {
namespace {

using namespace std::chrono_literals;
using api::core::testing::JSONReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The literal holds zero bytes, and a string_view built from a plain literal ends at the first
// one, so this is just the 8-byte PNG signature and not the header chunk after it.
constexpr std::string_view kPNGHead = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

// A stand-in for the recorder: records its arguments, waits for the stop file of a started
// recording (or the file "finish"), then prints reply.txt and exits with exit.txt's status.
constexpr std::string_view kFakeRecorder = R"SH(#!/bin/sh
printf '%s\n' "$@" > args.tmp && mv args.tmp args.txt
stop=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-StopFile" ]; then stop="$2"; fi
  shift
done
if [ -n "$stop" ]; then
  while [ ! -e "$stop" ] && [ ! -e finish ]; do sleep 0.05; done
fi
if [ -e hang ]; then sleep 30; fi
cat reply.txt 2>/dev/null
exit "$(cat exit.txt 2>/dev/null || echo 0)"
)SH";

// Each test runs the real routes on a loopback server inside its own temporary working directory.
// Requests go out through Post, the routes start the shell script in bin/recorder, and the script
// writes its arguments to args.txt and takes its answer from reply.txt and exit.txt. Tests steer
// it by leaving files in the working directory: "finish" ends a started recording, "hang" makes it
// overstay. The working directory and the environment belong to the whole process, so two of these
// tests cannot run at once in one process.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // kSnapshotsDir and the script's own files are relative paths, so this move is what keeps
    // uploads, args.txt and reply.txt inside the temporary folder.
    std::filesystem::current_path(dir_.path());
    ASSERT_TRUE(MkdirAll("bin"));
    ASSERT_TRUE(MkdirAll("tmp"));
    ASSERT_TRUE(WriteFile("bin/recorder", kFakeRecorder, 0755));
    ASSERT_TRUE(WriteFile("bin/ffmpeg", "#!/bin/sh\nexit 0\n", 0755));
    // The fake ffmpeg is found first, while the inherited PATH stays behind it because the
    // recorder script still needs cat, mv and sleep.
    Setenv("PATH", dir_.path() + "/bin:" + Getenv("PATH"));
    Setenv("DISPLAY", ":97");
    // The stop files of started recordings land here, which lets StartStatusStop and
    // StartedRecorderGetsTheCeilingAndItsStopFile work out their exact path.
    Setenv("TMPDIR", dir_.path() + "/tmp");
    ::unsetenv("VL_DESKTOPRECORD");
    deps_.recorder = dir_.path() + "/bin/recorder";
    // The time-out of a run-once is its duration plus this grace, so a one-second capture is given
    // up after about two seconds instead of twenty-one.
    deps_.once_grace = 1s;
    deps_.stop_wait = 10s;
    RegisterScreenshotRoutes(mux_, deps_);
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  // The order matters: "finish" is a relative path and must be written while the temporary folder
  // is still the working directory. The server goes next, then the directory is restored before
  // dir_ is destroyed, and the environment comes last.
  void TearDown() override {
    // A started recording still running ends with its stand-in.
    (void)WriteFile("finish", "");
    // Reset by hand, so that the server is gone before the directory and environment it works with
    // change back.
    server_.reset();
    std::filesystem::current_path(old_cwd_);
    for (auto& [k, v] : saved_env_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  static std::string Getenv(const char* k) {
    const char* v = std::getenv(k);
    return v ? v : "";
  }
  // Only the first change of a variable stores its old value, so several changes in one test still
  // restore what was there before the first. DesktopGate sets VL_DESKTOPRECORD to "0", "no", "OFF"
  // and "1", and TearDown goes back to the state found at "0". A variable that did not exist is
  // kept as nullopt and is removed again.
  void Setenv(const std::string& k, const std::string& v) {
    if (!saved_env_.contains(k)) {
      const char* old = std::getenv(k.c_str());
      saved_env_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Passing through Setenv first records the old value for TearDown; the removal that follows
  // makes the variable absent, not just empty.
  void Unsetenv(const std::string& k) {
    Setenv(k, "");
    ::unsetenv(k.c_str());
  }

  // An empty content_type adds no Content-Type header, which the media type tests use. Extra
  // headers are set last, so one of the same name replaces what was set before it.
  JSONReply Post(std::string_view path, std::string body, std::string content_type,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = server_->URL(path);
    req.body = std::move(body);
    // Longer than the 10 s a stop may wait for the recorder, so a slow stop is answered by the
    // route before the client gives up.
    req.timeout = 60s;
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    for (auto& [k, v] : headers) req.header.Set(k, v);
    return api::core::testing::CallJSON(req);
  }
  // Wraps raw image bytes in the JSON the route reads. Tests of broken base64 or broken JSON build
  // their body by hand and call Post instead.
  JSONReply Screenshot(std::string_view image, std::string_view label = "Tab") {
    json::Object o;
    o["content"] = Base64Encode(image);
    o["label"] = label;
    return Post("/api/screenshot", json::Write(o), "application/json");
  }
  // `query` is appended as it stands, so it has to bring its own "?".
  JSONReply Desktop(const std::string& body, std::string_view query = "") {
    return Post("/api/record-windows" + std::string(query), body, "application/json");
  }
  // The names in the snapshots folder, hidden ones included.
  static std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload a folder that does not exist gives an empty list instead of an
    // exception. That is the normal state until something is stored, as SetUp does not create the
    // folder. The order of the names is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(std::string(kSnapshotsDir), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Empty until a recorder has run. The script writes args.tmp and renames it, so a reader polling
  // for args.txt sees the whole list or no file. One argument is one line, so an argument with a
  // line break would come back as two.
  static std::vector<std::string> RecorderArgs() {
    auto text = ReadFile("args.txt");
    if (!text) return {};
    auto lines = Split(TrimSpace(*text), "\n");
    return lines;
  }
  // Sets both the output and the exit status of the recorder. The script reads these files only as
  // it ends, so a call made while a recording runs still changes what that recording will report.
  static void Reply(std::string_view text, int code = 0) {
    ASSERT_TRUE(WriteFile("reply.txt", text));
    ASSERT_TRUE(WriteFile("exit.txt", std::to_string(code)));
  }

  // Declared first and so destroyed last, after the members whose work touches the folder.
  vl::testing::TempDir dir_{"vl-capture"};
  std::filesystem::path old_cwd_;
  // The value each changed variable had before the test; nullopt means it was not set.
  std::map<std::string, std::optional<std::string>> saved_env_;
  CaptureDeps deps_;
  api::core::testing::GateScope gate_;
  api::core::testing::AuditCapture audit_;
  http::ServeMux mux_;
  // Declared after mux_, whose handler it serves, so that even without the reset in TearDown it
  // would be destroyed first.
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

// Gives exactly `size` bytes: the signature, then filler. A size below 8 would cut the signature
// itself. That such a file is accepted shows the route looks at the first bytes and does not
// decode the picture.
std::string PNG(size_t size) {
  std::string png(kPNGHead);
  png.resize(size, 'x');
  return png;
}

// ---- Screenshots --------------------------------------------------------------------------

TEST_F(Capture, ScreenshotIsStoredUnderARandomNameWithItsAuditEntry) {
  std::string png = PNG(1000);
  // The blanks around the label are there to be trimmed: the audit detail further down starts
  // directly with the first word.
  auto r = Screenshot(png, "  Deploys — Velmora ");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string name = r.str("name");
  EXPECT_THAT(name, ::testing::MatchesRegex("screenshot_[0-9]+_[0-9a-f]{8}\\.png"));
  EXPECT_EQ(r.str("url"), "/static/snapshots/" + name);
  EXPECT_EQ(*ReadFile(std::string(kSnapshotsDir) + "/" + name), png);
  // The listing includes hidden names, so this also shows that no temporary file stays beside the
  // stored one.
  EXPECT_THAT(Snapshots(), ::testing::ElementsAre(name));
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "screenshot.save");
  EXPECT_EQ(entries[0].Target, name);
  EXPECT_EQ(entries[0].Detail, "Deploys — Velmora (1000 bytes)");
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[0].User, "local");
}

// Covers each step a still passes through: the JSON, the base64, the empty check and the
// signature. The cut signature has 7 of its 8 bytes, the longest prefix that must still be
// refused.
TEST_F(Capture, ScreenshotRefusalsLeaveTheFolderAsItWas) {
  const std::string png = PNG(64);
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"content": "data:image/png;base64,)" + Base64Encode(png) + "\"}", 400,
       "the screenshot could not be decoded (expected base64 with no data: prefix)"},
      {R"({"content": "not base64!"})", 400,
       "the screenshot could not be decoded (expected base64 with no data: prefix)"},
      {R"({"content": ""})", 400, "the screenshot is empty"},
      {R"({"content": ")" + Base64Encode("\xff\xd8\xff\xe0\0\x10JFIF\0") + "\"}", 400,
       "that is not a PNG image"},
      // The signature cut short.
      {R"({"content": ")" + Base64Encode("\x89PNG\r\n\x1a") + "\"}", 400,
       "that is not a PNG image"},
      {R"({"content": 5})", 400, "invalid request"},
      {"{", 400, "invalid request"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/screenshot", c.body, "application/json");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_TRUE(Snapshots().empty());
  // A refused still leaves no audit entry, unlike a recording refused for its content, which
  // leaves one with an error result.
  EXPECT_TRUE(audit_.Take().empty());
}

// There are two separate limits. A 16,777,216-byte image becomes 22,369,624 base64 characters,
// well inside the 33,554,432-byte body limit, and one byte more has the same encoded length. The
// decoded size is therefore what decides between 200 and 413.
TEST_F(Capture, ScreenshotSizeBounds) {
  auto at_limit = Screenshot(PNG(kScreenshotImageLimit));
  EXPECT_EQ(at_limit.status, 200) << at_limit.error();
  auto over = Screenshot(PNG(kScreenshotImageLimit + 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.error(), "the screenshot is larger than the 16 MB limit");
  // A body beyond 32 MiB is not read at all.
  std::string big = R"({"content": ")" + std::string(kScreenshotBodyLimit, 'A') + "\"}";
  // The 13 characters before the content and the 2 after it make the body 33,554,447 bytes, 15
  // over the limit. It is answered as an unreadable request with 400, not with the 413 of a large
  // image.
  auto too_big = Post("/api/screenshot", big, "application/json");
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(too_big.error(), "invalid request");
  // The one file is the image exactly at the limit.
  EXPECT_EQ(Snapshots().size(), 1u);
}

TEST_F(Capture, LongLabelIsCutInTheAuditDetail) {
  ASSERT_EQ(Screenshot(PNG(100), std::string(250, 'l')).status, 200);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  // The cut applies to the finished detail, not to the label. 250 letters and " (100 bytes)" make
  // 262 bytes, and the first 200 are all label, so the byte count is lost.
  EXPECT_EQ(entries[0].Detail, std::string(200, 'l') + "…[truncated]");
  EXPECT_EQ(UploadDetail("", 7), "7 bytes");
}

TEST_F(Capture, UploadRoutesTakeOnlyPost) {
  for (auto path : {"/api/screenshot", "/api/recording", "/api/record-windows"}) {
    auto r = http::Get(vl::Context::SystemReach(), server_->URL(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << path;
    EXPECT_EQ(r->header.Get("Allow"), "POST");
  }
}

// ---- Recordings ---------------------------------------------------------------------------

const std::string kWebM = std::string("\x1a\x45\xdf\xa3", 4) + std::string(2000, 'w');
// The length argument keeps the zero bytes, which a plain literal would lose. An MP4 file opens
// with a four-byte box size, then the box type "ftyp" at offset 4, so eight bytes are needed to
// recognise it where WebM needs four.
const std::string kMP4 = std::string("\0\0\0\x20", 4) + "ftypisom" + std::string(2000, 'm');

// The header alone picks the format and the extension. Valid WebM bytes sent as
// application/octet-stream, or with no type, are refused, and parameters count only in that they
// have to parse.
TEST_F(Capture, RecordingMediaTypes) {
  struct Case {
    std::string type;
    std::string body;
    int status;
    std::string ext;
  } cases[] = {
      {"video/webm", kWebM, 200, ".webm"},
      {"video/webm;codecs=vp9", kWebM, 200, ".webm"},
      {"video/webm; codecs=\"vp8, opus\"", kWebM, 200, ".webm"},
      {"VIDEO/MP4", kMP4, 200, ".mp4"},
      {"video/quicktime", kMP4, 415, ""},
      {"application/octet-stream", kWebM, 415, ""},
      {"", kWebM, 415, ""},
      {"video/webm; codecs", kWebM, 415, ""},  // a parameter without a value does not parse
  };
  for (const auto& c : cases) {
    auto r = Post("/api/recording?label=Board", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.type << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.error(), "send the recording as video/webm or video/mp4");
      continue;
    }
    EXPECT_TRUE(r.str("name").ends_with(c.ext)) << r.str("name");
    EXPECT_THAT(r.str("name"), StartsWith("recording_"));
    EXPECT_EQ(r.json.at("bytes").to_number<int64_t>(), static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(*ReadFile(std::string(kSnapshotsDir) + "/" + r.str("name")), c.body);
  }
  auto entries = audit_.Take();
  // Eight requests but four entries: an upload refused for its media type is not audited.
  ASSERT_EQ(entries.size(), 4u);
  // The 2004 bytes are the 4-byte WebM signature and 2000 bytes of filler.
  EXPECT_EQ(entries[0].Action, "screenrecord.save");
  EXPECT_EQ(entries[0].Detail, "Board (2004 bytes)");
}

// Once the media type is accepted, the content has to agree with it. The short bodies stop one
// byte before a decision is possible: 3 of WebM's 4 bytes, and 7 of the 8 that reach the end of
// "ftyp". The last case is a good WebM file under the wrong type.
TEST_F(Capture, RecordingFirstBytesMustMatchItsType) {
  struct Case {
    std::string type, body, error;
  } cases[] = {
      {"video/webm", "", "could not save the recording: the recording is empty"},
      {"video/webm", "\x1a\x45\xdf",
       "could not save the recording: the file is not the video its type says"},
      {"video/mp4", std::string("\0\0\0\x20", 4) + "fty",
       "could not save the recording: the file is not the video its type says"},
      {"video/mp4", kWebM, "could not save the recording: the file is not the video its type says"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/recording", c.body, c.type);
    EXPECT_EQ(r.status, 400) << c.body.size();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(Snapshots().empty());
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 4u);
  // The audit result carries the bare reason; the "could not save the recording: " prefix belongs
  // to the reply.
  EXPECT_EQ(entries[0].Result, "error: the recording is empty");
}

TEST_F(Capture, RecordingOfThreeHundredMebibytesIsStoredAndOneByteMoreIsNot) {
  std::string body = kWebM;
  body.resize(static_cast<size_t>(kRecordingBodyLimit), 'v');
  auto ok = Post("/api/recording", body, "video/webm");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json.at("bytes").to_number<int64_t>(), kRecordingBodyLimit);
  // Removed so that the empty folder checked at the end speaks only for the refused upload.
  ASSERT_TRUE(RemoveFile(std::string(kSnapshotsDir) + "/" + ok.str("name")));
  // Now 314,572,801 bytes, the smallest body over the limit.
  body.push_back('v');
  auto over = Post("/api/recording", body, "video/webm");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.error(),
            "could not save the recording: the recording is larger than the 300 MB limit");
  EXPECT_TRUE(Snapshots().empty());
}

// Uses a raw socket because the client has to break its promise: the header announces 20,000,000
// bytes, 3,145,728 are sent, and the connection closes with 16,854,272 outstanding.
TEST_F(Capture, ClientThatLeavesMidBodyLeavesNoFile) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head =
      "POST /api/recording?label=cut HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: video/webm\r\n"
      "Content-Length: 20000000\r\n\r\n";
  std::string part = kWebM;
  part.resize(3 << 20, 'c');
  std::string all = head + part;
  for (std::string_view rest = all; !rest.empty();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the server into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Gives the server time to read some of the body, since the audited count is expected to be
  // above zero.
  std::this_thread::sleep_for(300ms);
  ::close(fd);
  std::vector<audit::Entry> entries;
  // The server notices the closed connection in its own time, so the entry is polled for, for up
  // to 5 seconds (100 waits of 50 ms).
  for (int i = 0; i < 100 && entries.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    entries = audit_.Take();
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].Result, StartsWith("error: "));
  EXPECT_THAT(entries[0].Detail, ::testing::MatchesRegex("cut \\([0-9]+ bytes\\)"));
  // "cut (" is five characters long, so the number starts at index 5, and stoll stops at the blank
  // after it. The count is what arrived, not the announced length.
  int64_t copied = std::stoll(entries[0].Detail.substr(5));
  EXPECT_GT(copied, 0);
  EXPECT_LE(copied, static_cast<int64_t>(part.size()));
  EXPECT_TRUE(Snapshots().empty());
}

// Parameters are dropped from the result but still checked: a repeated name or an unclosed quote
// makes the whole header unusable, while a trailing semicolon is tolerated. A type without a slash
// does not parse either.
TEST(MediaType, ParsesTheWayTheUploadReadsIt) {
  EXPECT_EQ(ParseMediaType("Video/WebM ; codecs=vp9"), "video/webm");
  EXPECT_EQ(ParseMediaType("application/json; charset=utf-8"), "application/json");
  EXPECT_EQ(ParseMediaType("application/json;"), "application/json");
  EXPECT_EQ(ParseMediaType("video"), "");
  EXPECT_EQ(ParseMediaType("video/webm; a=1; a=2"), "");
  EXPECT_EQ(ParseMediaType("video/webm; q=\"open"), "");
  EXPECT_EQ(ParseMediaType(""), "");
}

// ---- Desktop capture ----------------------------------------------------------------------

WinRecordRequest Read(std::string body, std::string query = "",
                      std::string type = "application/json") {
  auto r = http::NewRequest("POST", "/api/record-windows" + query, std::move(body));
  if (!type.empty()) r->header.Set("Content-Type", type);
  // Takes the place of a connection, so that wrote_header reveals any attempt to answer the
  // request.
  http::Recorder w;
  auto req = readWinRecordRequest(w, *r);
  EXPECT_FALSE(w.wrote_header) << "a body is never answered here";
  return req;
}

// Values out of range are not all treated alike. Zero or negative ones become the defaults 5, 4
// and 0.75; a duration of 4000 is lowered to 3600 and 30 fps to 15; but a scale of 1.5 falls back
// to 0.75 instead of 1. The action "start" forces the mode to "record", because a screenshot has
// nothing to stop.
TEST(WinRecordRequestTest, IsNormalised) {
  struct Case {
    std::string body, query;
    std::string mode, action;
    int64_t duration, fps;
    double scale;
  } cases[] = {
      {"{}", "", "record", "", 5, 4, 0.75},
      {R"({"duration": 0, "fps": 0, "scale": 1.5})", "", "record", "", 5, 4, 0.75},
      {R"({"duration": 4000, "fps": 30, "scale": 1})", "", "record", "", 3600, 15, 1},
      {R"({"mode": " Screenshot "})", "", "screenshot", "", 5, 4, 0.75},
      {R"({"mode": "screenshot", "action": "start"})", "", "record", "start", 5, 4, 0.75},
      {R"({"action": " START "})", "", "record", "start", 5, 4, 0.75},
      {R"({"scale": -2, "duration": -1})", "", "record", "", 5, 4, 0.75},
      // The query overrides the body; values that do not count are left out.
      {R"({"duration": 10, "fps": 8, "scale": 0.5, "mode": "screenshot"})",
       "?duration=20&fps=0&scale=x&mode=", "screenshot", "", 20, 8, 0.5},
      {R"({"action": "start"})", "?action=stop&id=abc", "record", "stop", 5, 4, 0.75},
      {"{", "", "record", "", 5, 4, 0.75},
      // A member of the wrong type is ignored; the members around it still count.
      {R"({"action": "start", "fps": "many", "duration": 9})", "", "record", "start", 9, 4, 0.75},
      {R"(["start"])", "", "record", "", 5, 4, 0.75},
  };
  for (const auto& c : cases) {
    auto req = Read(c.body, c.query);
    EXPECT_EQ(req.Mode, c.mode) << c.body << c.query;
    EXPECT_EQ(req.Action, c.action) << c.body << c.query;
    EXPECT_EQ(req.Duration, c.duration) << c.body << c.query;
    EXPECT_EQ(req.Fps, c.fps) << c.body << c.query;
    EXPECT_EQ(req.Scale, c.scale) << c.body << c.query;
  }
  EXPECT_EQ(Read("{}", "?id=abc&label=Q").ID, "abc");
}

TEST(WinRecordRequestTest, JSONWithParametersIsReadAsJSON) {
  // A stop sent with a charset parameter stops; before, it was ignored and started a recording.
  auto req = Read(R"({"action": "stop", "id": "0123"})", "", "application/json; charset=utf-8");
  EXPECT_EQ(req.Action, "stop");
  EXPECT_EQ(req.ID, "0123");
  EXPECT_EQ(Read(R"({"action": "stop"})", "", "application/JSON").Action, "stop");
  // With any other type, or none, the body is not read, so the action stays empty, which is the
  // request for a single run of fixed length.
  EXPECT_EQ(Read(R"({"action": "stop"})", "", "text/plain").Action, "");
  EXPECT_EQ(Read(R"({"action": "stop"})", "", "").Action, "");
}

// The search has to get past noise on both sides of the result. In the fourth case the last line
// is a JSON object but has no `success`, so the line above wins, in spite of its leading blanks
// and trailing text. In the fifth, a broken object and an array after the result are skipped.
TEST(WinRecordResultInTest, FindsTheLastResultLine) {
  struct Case {
    std::string output;
    bool found;
    bool success;
    std::string name;
  } cases[] = {
      {"", false, false, ""},
      {"warming up\nno json here", false, false, ""},
      {R"({"success": true, "name": "a"})"
       "\n"
       R"({"success": false, "error": "b"})",
       true, false, ""},
      {R"({"success": false})"
       "\n"
       R"(  	{"success": true, "name": "later"} trailing text)"
       "\r\n"
       R"({"progress": 1})",
       true, true, "later"},
      {"{not json\n"
       R"({"success": true, "name": "x"})"
       "\n[1,2]\n{broken",
       true, true, "x"},
  };
  for (const auto& c : cases) {
    auto r = winRecordResultIn(c.output);
    ASSERT_TRUE(r) << c.output;
    EXPECT_EQ(r->found, c.found) << c.output;
    EXPECT_EQ(r->res.Success, c.success) << c.output;
    EXPECT_EQ(r->res.Name, c.name) << c.output;
  }
  // A line with `success` whose other members have the wrong type is an error, not "nothing
  // found"; the route turns the two into different messages.
  EXPECT_FALSE(winRecordResultIn(R"({"success": true, "width": "wide"})"));
}

// The label is one argv element of its own, so text that looks like an option cannot become one.
// The duration comes from the argument, not from req.Duration, which is still 0 here.
TEST(WinRecordArgsTest, NamesEveryParameterAndKeepsADashLabelWhole) {
  WinRecordRequest req;
  req.Mode = "record";
  req.Fps = 8;
  req.Scale = 0.5;
  req.Label = "-Mode screenshot";
  CaptureDeps deps;
  deps.recorder = "/opt/rec";
  auto spec = winRecordArgs(deps, req, 3600, "/tmp/vl-winrec-x.stop");
  EXPECT_THAT(spec.argv,
              ::testing::ElementsAre("/opt/rec", "record-desktop", "-Mode", "record", "-Duration",
                                     "3600", "-Fps", "8", "-Scale", "0.50", "-Label",
                                     "-Mode screenshot", "-StopFile", "/tmp/vl-winrec-x.stop"));
  EXPECT_TRUE(spec.merge_stderr);
  // Without a stop file the option and its value are both left out: 12 elements instead of 14.
  EXPECT_EQ(winRecordArgs(deps, req, 5, "").argv.size(), 12u);
}

// The output holds two valid result lines, and the second is the one used. The reply is rebuilt
// from the known fields, so `extra` is dropped and an empty format or fallback does not appear.
TEST_F(Capture, SnapshotRunsOnceWithTheLaterResultLine) {
  Reply(
      "starting\n"
      R"({"success": true, "mode": "record", "name": "early"})"
      "\n"
      R"({"success": true, "mode": "screenshot", "name": "winshot_1_ab.png", "url": "/static/snapshots/winshot_1_ab.png", "width": 640, "height": 480, "bytes": 1234, "label": "-x", "extra": 1})"
      "\n");
  auto r = Desktop(R"({"mode": "screenshot", "label": "-x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("name"), "winshot_1_ab.png");
  EXPECT_EQ(r.json.at("width").to_number<int>(), 640);
  EXPECT_TRUE(r.json.at("success").as_bool());
  EXPECT_FALSE(r.json.as_object().contains("format"));
  EXPECT_FALSE(r.json.as_object().contains("fallback"));
  EXPECT_FALSE(r.json.as_object().contains("extra"));
  // A single run gets neither -StopFile nor -OutputPath. The defaults for duration, fps and scale
  // are passed even for a screenshot.
  EXPECT_THAT(RecorderArgs(),
              ::testing::ElementsAre("record-desktop", "-Mode", "screenshot", "-Duration", "5",
                                     "-Fps", "4", "-Scale", "0.75", "-Label", "-x"));
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "screenrecord.windows");
  EXPECT_EQ(entries[0].Target, "winshot_1_ab.png");
  EXPECT_EQ(entries[0].Detail, "-x (screenshot, 1234 bytes)");
}

TEST_F(Capture, RecordingSummaryNamesFormatAndFallback) {
  Reply(
      R"({"success": true, "mode": "record", "name": "winrec_1_ab.gif", "url": "/static/snapshots/winrec_1_ab.gif", "width": 2, "height": 2, "duration": 3.04, "frames": 12, "fps": 4, "bytes": 99, "format": "gif", "fallback": "no H.264"})");
  auto r = Desktop(R"({"duration": 3})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("format"), "gif");
  EXPECT_EQ(r.str("fallback"), "no H.264");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  // The figures are those the recorder reported, with the duration rounded to one decimal: 3.04
  // becomes 3.0. With no label the summary stands alone; with one it goes in brackets after the
  // label, as at the end of StartStatusStop.
  EXPECT_EQ(entries[0].Detail, "record (3.0s @ 4fps), 99 bytes, gif (fallback: no H.264)");
}

// The cases follow the order in which a reason is looked for: the error in the result line, then
// the raw output, then the exit status, and a fixed sentence when the recorder ends with 0 and
// prints nothing. A result line that does not decode is quoted whole.
TEST_F(Capture, RecorderFailures) {
  struct Case {
    std::string reply;
    int code;
    int status;
    std::string error;
  } cases[] = {
      {R"({"success": false, "error": "no frames"})", 1, 500,
       "desktop recording failed: no frames"},
      {"ffmpeg said no", 1, 500, "desktop recording failed: ffmpeg said no"},
      {"", 3, 500, "desktop recording failed: exit status 3"},
      {"", 0, 500, "desktop recording failed: the recorder exited without reporting a result"},
      {R"({"success": true, "bytes": "many"})", 0, 500,
       R"(failed to parse recording result: {"success": true, "bytes": "many"})"},
  };
  for (const auto& c : cases) {
    Reply(c.reply, c.code);
    auto r = Desktop(R"({"mode": "screenshot"})");
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.error(), c.error) << c.reply;
  }
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 5u);
  // No file name exists after a failure, so the mode is audited as the target.
  EXPECT_EQ(entries[0].Target, "screenshot");
  EXPECT_EQ(entries[0].Result, "error: no frames");
}

// The duration of 1 s and the grace of 1 s give a time-out of about 2 s, while the script sleeps
// for 30 s before it prints. An answer within 15 s shows that the recorder was ended and not
// waited for.
TEST_F(Capture, RecorderPastItsTimeOutIsKilled) {
  ASSERT_TRUE(WriteFile("hang", ""));
  Reply(R"({"success": true})");
  auto started = std::chrono::steady_clock::now();
  auto r = Desktop("{}", "?duration=1");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.error(), "desktop recording failed: recording timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(Capture, StartStatusStop) {
  Reply(
      R"({"success": true, "mode": "record", "name": "winrec_2_cd.mp4", "url": "/static/snapshots/winrec_2_cd.mp4", "width": 4, "height": 2, "duration": 1.5, "frames": 6, "fps": 4, "bytes": 500, "format": "mp4", "stopped": "stop"})");
  auto start = Desktop(
      R"({"mode": "record", "action": "start", "fps": 4, "scale": 0.75, "label": "Board"})");
  ASSERT_EQ(start.status, 202) << start.body;
  std::string id = start.str("id");
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(start.json.at("maxSeconds").to_number<int>(), 3600);
  EXPECT_TRUE(start.json.at("recording").as_bool());

  // One stoppable recording at a time: a second start is refused and leaves the first running, as
  // the status request below confirms.
  auto second = Desktop(R"({"action": "start"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "a desktop recording is already running — stop it first");
  // A snapshot is not held up by the recording.
  Reply(R"({"success": true, "mode": "screenshot", "name": "s.png"})");
  EXPECT_EQ(Desktop(R"({"mode": "screenshot"})").status, 200);
  // The snapshot has overwritten reply.txt, which the running recorder reads only when it ends, so
  // its own result has to be put back before the stop. It has no duration, hence the "0.0s" in the
  // last audit detail.
  Reply(
      R"({"success": true, "mode": "record", "name": "winrec_2_cd.mp4", "frames": 6, "fps": 4, "bytes": 500, "format": "mp4"})");

  auto status = Desktop(R"({"action": "status", "id": ")" + id + "\"}");
  ASSERT_EQ(status.status, 200);
  // A recording still under way has no error member at all.
  EXPECT_TRUE(status.json.at("recording").as_bool());
  EXPECT_FALSE(status.json.as_object().contains("error"));
  for (auto [body, error] :
       {std::pair{R"({"action": "status", "id": "nope"})", "no desktop recording with that id"},
        std::pair{R"({"action": "status"})", "no desktop recording with that id"},
        std::pair{R"({"action": "stop", "id": "nope"})",
                  "no desktop recording with that id — it may already have "
                  "been stopped"}}) {
    auto r = Desktop(body);
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.error(), error);
  }

  std::string stop_file = dir_.path() + "/tmp/vl-winrec-" + id + ".stop";
  // The stop file ends the script's wait loop, and the reply to the stop is the recorder's own
  // result. The file is gone by the time the reply arrives.
  auto stop = Desktop(R"({"action": "stop", "id": ")" + id + "\"}");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.str("name"), "winrec_2_cd.mp4");
  EXPECT_FALSE(PathExists(stop_file));
  // A stop that has returned its result also forgets the id, so repeating it gives 404 and not the
  // same result again.
  auto again = Desktop(R"({"action": "stop", "id": ")" + id + "\"}");
  EXPECT_EQ(again.status, 404);
  EXPECT_THAT(again.error(), HasSubstr("— it may already have been stopped"));

  auto entries = audit_.Take();
  // At least the start, the snapshot and the stop. The last entry is the successful stop although
  // another stop followed, so a stop with an unknown id is not audited.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0].Target, "record");
  EXPECT_EQ(entries[0].Detail, "started " + id + " Board");
  EXPECT_EQ(entries.back().Target, "winrec_2_cd.mp4");
  EXPECT_EQ(entries.back().Detail, "Board (record (0.0s @ 4fps), 500 bytes, mp4)");
}

// A started recording gets the 3600 s ceiling as its duration, not the default of 5. It also gets
// its output path from the server, which a single run does not.
TEST_F(Capture, StartedRecorderGetsTheCeilingAndItsStopFile) {
  Reply(R"({"success": true, "mode": "record"})");
  auto start = Desktop(R"({"action": "start", "fps": 2, "scale": 0.5, "label": "L"})");
  ASSERT_EQ(start.status, 202);
  std::string id = start.str("id");
  // The 202 can arrive before the script has written its arguments, so they are polled for, for up
  // to 2 seconds.
  for (int i = 0; i < 100 && RecorderArgs().empty(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(
      RecorderArgs(),
      ::testing::ElementsAre(
          "record-desktop", "-Mode", "record", "-Duration", "3600", "-Fps", "2", "-Scale", "0.50",
          "-Label", "L", "-StopFile", dir_.path() + "/tmp/vl-winrec-" + id + ".stop", "-OutputPath",
          ::testing::MatchesRegex("web/static/snapshots/winrec_[0-9]+_[0-9a-f]{8}\\.mp4")));
  // Ends the recorder inside the test, and the 200 shows that it accepted the stop file it was
  // given.
  EXPECT_EQ(Desktop(R"({"action": "stop", "id": ")" + id + "\"}").status, 200);
}

TEST_F(Capture, FinishedRecordingIsReplacedByTheNextStart) {
  Reply(R"({"success": false, "error": "display went away"})", 1);
  auto first = Desktop(R"({"action": "start"})");
  ASSERT_EQ(first.status, 202);
  std::string id = first.str("id");
  // Lets the recorder end by itself, with no stop request, as when the display fails in the middle
  // of a recording.
  ASSERT_TRUE(WriteFile("finish", ""));
  JSONReply status;
  for (int i = 0; i < 200; i++) {
    status = Desktop(R"({"action": "status", "id": ")" + id + "\"}");
    // The state changes only once the process has ended, so status is polled for up to 5 seconds.
    // The object check comes first because at() needs a JSON object.
    if (status.json.is_object() && !status.json.at("recording").as_bool()) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(status.json.at("recording").as_bool());
  EXPECT_EQ(status.str("error"), "display went away");
  EXPECT_GT(status.json.at("elapsed").to_number<double>(), 0);

  // Must go before the next start, or the new recorder would leave its wait loop at once.
  ASSERT_TRUE(RemoveFile("finish"));
  auto next = Desktop(R"({"action": "start"})");
  ASSERT_EQ(next.status, 202) << next.body;
  // Only the latest recording is remembered, so the failure of the first can no longer be asked
  // for.
  EXPECT_EQ(Desktop(R"({"action": "status", "id": ")" + id + "\"}").status, 404);
  // Replaces the failing reply and its exit status 1 before the second recorder reads them.
  Reply(R"({"success": true, "mode": "record"})");
  EXPECT_EQ(Desktop(R"({"action": "stop", "id": ")" + next.str("id") + "\"}").status, 200);
}

TEST_F(Capture, UnknownActionIsQuoted) {
  auto r = Desktop(R"({"action": "pause"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), R"(unknown action "pause": use start, status or stop)");
}

// The variable has three states. An "off" word in upper or lower case refuses every caller, unset
// admits only a caller at the panel's machine, and "1" admits a remote one too.
TEST_F(Capture, DesktopGate) {
  for (auto off : {"0", "no", "OFF"}) {
    Setenv("VL_DESKTOPRECORD", off);
    auto r = Desktop(R"({"mode": "screenshot"})");
    EXPECT_EQ(r.status, 403) << off;
    EXPECT_EQ(r.error(), "desktop recording is switched off on this install (VL_DESKTOPRECORD=0)");
  }
  ::unsetenv("VL_DESKTOPRECORD");
  // A caller behind a trusted proxy from elsewhere is not at the panel's machine.
  auto nets = api::core::parseProxySpecs({"127.0.0.1/32"});
  ASSERT_TRUE(nets);
  // The test client connects over loopback, so loopback has to count as a trusted proxy before
  // X-Forwarded-For can make the caller look remote.
  api::core::InitTrustedProxies(*nets);
  auto remote = Post("/api/record-windows", R"({"mode": "screenshot"})", "application/json",
                     {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.error(),
            "desktop recording captures the Velmora's own screen, not yours — open the panel on "
            "that machine, or record this browser tab instead");
  // Refused for where the caller sits, which is audited.
  auto refused = audit_.Take();
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().Action, "request.denied");
  EXPECT_EQ(refused.back().Target, "/api/record-windows");
  Setenv("VL_DESKTOPRECORD", "1");
  Reply(R"({"success": true, "mode": "screenshot"})");
  EXPECT_EQ(Post("/api/record-windows", R"({"mode": "screenshot"})", "application/json",
                 {{"X-Forwarded-For", "203.0.113.7"}})
                .status,
            200);
  // The refusals were already collected by the earlier Take, so this single entry is the capture
  // that was let through.
  EXPECT_TRUE(audit_.Take().size() == 1u);
}

TEST_F(Capture, NoDisplayOrNoFFmpegAnswers501) {
  auto req = http::NewRequest("GET", "/api/session");
  // A request built by hand has no connection behind it, so the caller's address, which the gate
  // judges, is set here.
  req->remote_addr = "127.0.0.1:5000";
  EXPECT_TRUE(DesktopRecordAvailable(*req));
  Unsetenv("DISPLAY");
  auto r = Desktop(R"({"mode": "screenshot"})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.error(),
            "desktop capture needs an X display on the panel's machine (DISPLAY is not set)");
  EXPECT_FALSE(DesktopRecordAvailable(*req));
  Setenv("DISPLAY", ":97");
  // An existing folder without ffmpeg. DISPLAY is back by now, so ffmpeg is the only thing
  // missing. The recorder is named by its full path and does not depend on PATH.
  Setenv("PATH", dir_.path() + "/tmp");
  r = Desktop(R"({"mode": "screenshot"})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.error(), "desktop capture needs ffmpeg on the panel's machine");
  EXPECT_FALSE(DesktopRecordAvailable(*req));
  // The gate still comes first.
  Setenv("VL_DESKTOPRECORD", "off");
  // ffmpeg is still missing here, so 403 instead of 501 proves the order of the checks.
  EXPECT_EQ(Desktop("{}").status, 403);
}

// The catch-all handler tells "not registered" from "refused": a registered route would answer
// this GET with 405, while 418 shows the request fell through to "/". The mode is set before the
// routes are registered.
TEST(CaptureRoutes, NoneInWorkspaceMode) {
  api::core::testing::GateScope gate;
  api::core::SetSaaSMode(true);
  http::ServeMux mux;
  mux.Handle("/", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(418); });
  RegisterScreenshotRoutes(mux);
  api::core::testing::LiveServer server(mux.AsHandler());
  for (auto path : {"/api/screenshot", "/api/recording", "/api/record-windows"}) {
    auto r = http::Get(vl::Context::SystemReach(), server.URL(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 418) << path;
  }
}

// Walks one path through its three states: no file, a file without the marker, and a file with it.
// Only the marker comment counts, not the rest of the script.
TEST(WinRecordScript, StaleReasons) {
  vl::testing::TempDir dir{"vl-winrec-script"};
  std::string path = dir.File("record_windows.ps1");
  EXPECT_EQ(winRecordScriptStale(path), "the desktop recorder script is missing (" + path +
                                            ") — restart the Velmora to restore it");
  ASSERT_TRUE(WriteFile(path, "param()\n"));
  EXPECT_THAT(winRecordScriptStale(path),
              StartsWith("the desktop recorder script (" + path +
                         ") is from an older release, or was changed, and cannot be stopped;"));
  ASSERT_TRUE(WriteFile(path, "param()\n# velmora-recorder: stoppable\n"));
  EXPECT_EQ(winRecordScriptStale(path), "");
}

// ---- The Windows recorder script, checked as text -------------------------------------------

class RecorderScript : public ::testing::Test {
 protected:
  // The script is read from the source tree, so VL_SOURCE_DIR has to point at its root. A failed
  // ASSERT in SetUp makes the test body be skipped, so no test searches an empty text.
  void SetUp() override {
    const char* src = std::getenv("VL_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    auto text = ReadFile(std::string(src) + "/scripts/record_windows.ps1");
    ASSERT_TRUE(text) << text.error().message();
    text_ = *text;
  }
  // Moves on by one character after each match, so overlapping matches would be counted too.
  size_t Count(std::string_view what) const {
    size_t n = 0;
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) n++;
    return n;
  }
  std::string text_;
};

TEST_F(RecorderScript, CarriesTheStopMarkerNearItsHead) {
  auto at = text_.find("# velmora-recorder: stoppable");
  ASSERT_NE(at, std::string::npos);
  // The marker has to stand before the parameter block, where a reader that looks only at the
  // start of the script still meets it.
  EXPECT_LT(at, text_.find("param("));
  EXPECT_TRUE(
      winRecordScriptStale("/nonexistent").starts_with("the desktop recorder script is missing"));
}

TEST_F(RecorderScript, NineParametersWithTheirDefaults) {
  auto start = text_.find("param(");
  ASSERT_NE(start, std::string::npos);
  // The block ends at the first line that starts with a closing bracket, so no line inside the
  // parameter list may start with one.
  std::string block = text_.substr(start, text_.find("\n)", start) - start);
  for (auto decl :
       {"[string]$OutputPath = ''", "[int]$Duration = 5", "[int]$Fps = 4",
        "[string]$Mode = 'record'", "[string]$Format = 'mp4'", "[double]$Scale = 0.75",
        "[string]$Label = ''", "[string]$StopFile = ''", "[string]$Encoder = 'software'"}) {
    EXPECT_NE(block.find(decl), std::string::npos) << decl;
  }
  // Counts dollar signs, so it catches a tenth parameter, but a default value that mentions a
  // variable would raise the count as well.
  EXPECT_EQ(std::count(block.begin(), block.end(), '$'), 9);
}

// A .NET type cannot be defined twice in one PowerShell session, so the script asks for
// WinMp4Writer before compiling. One check is enough only while all classes are compiled in the
// same call.
TEST_F(RecorderScript, CompilesItsClassesOnceInOneCall) {
  EXPECT_EQ(Count("Add-Type -TypeDefinition"), 1u);
  auto guard = text_.find("if (-not ('WinMp4Writer' -as [type])) {");
  ASSERT_NE(guard, std::string::npos);
  auto add =
      text_.find("Add-Type -TypeDefinition $source -ReferencedAssemblies 'System.Drawing.dll'");
  ASSERT_NE(add, std::string::npos);
  EXPECT_LT(guard, add);
  // The distance check ties the call to the guard: it must follow within 100 characters, so it
  // cannot drift out of the block unnoticed.
  EXPECT_LT(add - guard, 100u);
  for (auto cls :
       {"public static class WinRecDpi", "public static class WinRecDesktop",
        "public class WinRecDesktopUnavailableException", "public sealed class WinGifWriter",
        "public class WinMp4Exception", "public sealed class WinMp4Writer",
        "public static bool MoveIndexToFront(string path)",
        "public static int DefaultBitrate(int width, int height, int fps)"}) {
    EXPECT_NE(text_.find(cls), std::string::npos) << cls;
  }
}

TEST_F(RecorderScript, ResultLineIsEscapedAboveCode126AndEndsWithItsStatus) {
  auto fn = text_.find("function Write-Result");
  ASSERT_NE(fn, std::string::npos);
  // The function is taken up to the first closing brace at the start of a line; nested braces are
  // indented and do not end it.
  std::string body = text_.substr(fn, text_.find("\n}\n", fn) - fn);
  EXPECT_NE(body.find("-Compress"), std::string::npos);
  EXPECT_NE(body.find("if ($code -gt 126)"), std::string::npos);
  EXPECT_NE(body.find("'\\u' + $code.ToString('x4')"), std::string::npos);
  // Success lines end with 0, the one failure line with 1.
  EXPECT_EQ(Count("exit 1\n"), 1u);
  EXPECT_EQ(Count("exit 0\n"), 2u);
  auto fail =
      text_.find("Write-Result ([ordered]@{ success = $false; error = (Get-ErrorText $_) })");
  ASSERT_NE(fail, std::string::npos);
  // The first "exit 1" after the failure line is also the first in the whole script, which places
  // the only failing exit behind the line that reports the error.
  EXPECT_EQ(text_.find("exit 1", fail), text_.find("exit 1"));
  for (auto msg :
       {"Unsupported -Format '$Format' for a recording (use mp4 or gif).",
        "Unsupported -Encoder '$Encoder' (use software or hardware).",
        "Windows screen capture requires an active, unlocked desktop session (the workstation is "
        "currently locked or display is disconnected).",
        "H.264 encoder unavailable: ", "H.264 encoder failed on the first frame: ",
        "Media Foundation is not installed on this Windows (mfplat.dll not found)"}) {
    EXPECT_NE(text_.find(msg), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace vl::shell::capture
