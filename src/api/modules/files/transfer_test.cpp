// Uploads and downloads on the panel's own machine through the real HTTP server, into folders of
// a temporary working directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/core/exec/fsguard.h"
#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/files/files.h"
#include "api/modules/files/files_test_support.h"
#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "cfgstore/store.h"

namespace vl::modules::files {
namespace {

using testing::Eventually;
using testing::RawClient;
using testing::TempFiles;

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;

// Must not occur in any content sent below, or the form reader would end the part there.
constexpr std::string_view kBoundary = "vlBoundary42";

struct FormPart {
  std::string name, value, filename;
};

// Ends after the blank line, so the caller can send the value separately and in pieces, which the
// raw-socket tests need. An empty filename leaves the attribute out altogether.
std::string PartHead(const FormPart& p) {
  std::string h =
      "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
  if (!p.filename.empty()) h += "; filename=\"" + p.filename + "\"";
  return h + "\r\n\r\n";
}

// The line break after each value belongs to the next boundary, not to the value: a part with the
// value "1" lands as one byte. The closing boundary carries two extra dashes.
std::string Form(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) body += PartHead(p) + p.value + "\r\n";
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

// An empty secret is for tests that run without token authentication.
http::ClientRequest Upload(const std::string& url, std::string body, std::string_view secret = "") {
  auto req = BearerRequest("POST", url, std::move(body), secret);
  req.header.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
  return req;
}

// Runs the real routes on a live server with a clock that the tests move by hand. The order of the
// members matters: the server is declared last, so it starts after the mux, the clock and the
// working directory exist and is destroyed before them.
class LocalTransfer : public ::testing::Test {
 protected:
  LocalTransfer() {
    deps_.clock = &clock_;
    // The watcher looks at the fake clock every 10 ms, so a test sees the effect of Advance soon.
    // The time-out itself keeps its default, which the stall test meets as 1m0s.
    deps_.stall_tick = std::chrono::milliseconds(10);
    // The server is already running at this point, but no test sends a request before the
    // constructor is done.
    RegisterFileTransferRoutes(mux_, deps_);
    // "win" is there to be refused for its type. "here" is a stored record that leads back to the
    // panel's own machine through its host.
    EXPECT_TRUE(cfgstore::DesktopStore().Write(Context::Background(), "environments.json",
                                               R"([{"id":"win","type":"windows","host":"10.0.0.9"},
            {"id":"here","type":"linux","host":"localhost"}])"));
  }
  http::ServerOptions Options() {
    http::ServerOptions o;
    o.max_buffered_body = 1024;  // larger bodies stream to the handler
    o.body_stall_timeout = std::chrono::seconds(20);
    return o;
  }
  std::string F(std::string_view rel) const { return wd_.File(rel); }
  // A missing file gives a text of its own, so it cannot pass for an empty one in a comparison.
  std::string Read(const std::string& p) { return ReadFile(p).value_or("<missing>"); }

  vl::testing::WorkDir wd_{"vl-files"};
  GateScope gate_;
  vl::testing::ScopedEnv egress_{"VL_ALLOW_INTERNAL_EGRESS", nullptr};
  AuditCapture audit_;
  FakeClock clock_{Time{} + std::chrono::hours(1000)};
  Deps deps_;
  http::ServeMux mux_;
  LiveServer server_{mux_.AsHandler(), Options()};
};

// Shows which fields count by where they stand in the form. In the last two cases the field after
// the file would change the outcome if it were read: "win" would be refused for its type, and
// "/etc/passwd" would replace the name taken from the file.
TEST_F(LocalTransfer, FormPartOrder) {
  struct Case {
    std::string what;
    std::vector<FormPart> parts;
    std::string landed;  // relative to the working directory
    std::string content;
  };
  const std::vector<Case> cases = {
      {"env and path first",
       {{"envId", "local"}, {"path", F("a/one.txt")}, {"file", "1", "x.bin"}},
       "a/one.txt",
       "1"},
      {"LOCAL in capitals",
       {{"env", "LOCAL"}, {"path", "b/two.txt"}, {"file", "2", "x.bin"}},
       "b/two.txt",
       "2"},
      {"local linux record",
       {{"envId", "here"}, {"path", "b/t.txt"}, {"file", "3", "x.bin"}},
       "b/t.txt",
       "3"},
      {"file before envId", {{"file", "4", "first.txt"}, {"envId", "win"}}, "first.txt", "4"},
      {"path after file ignored",
       {{"sudo", "true"}, {"file", "5", "dir\\own.txt"}, {"path", "/etc/passwd"}},
       "own.txt",
       "5"},
  };

  for (const auto& c : cases) {
    auto res = CallJSON(Upload(server_.URL("/api/files/upload"), Form(c.parts)));
    EXPECT_EQ(res.status, 200) << c.what << ": " << res.body;
    EXPECT_EQ(res.str("message"), "Upload completed successfully.") << c.what;
    // The answer names the absolute destination even when the form gave a relative one:
    // "b/two.txt" comes back as that file in the working directory.
    EXPECT_EQ(res.str("path"), F(c.landed)) << c.what;
    EXPECT_EQ(Read(F(c.landed)), c.content) << c.what;
  }
  auto entries = audit_.Take();
  // One entry for each upload, in the order of the cases.
  ASSERT_EQ(entries.size(), cases.size());
  EXPECT_EQ(entries[0].Action, "files.upload");
  EXPECT_EQ(entries[0].Target, "local:" + F("a/one.txt"));
  EXPECT_EQ(entries[0].Detail, "bytes=1");
  EXPECT_EQ(entries[0].Result, "ok");
  // The audit target keeps the spelling of the request.
  EXPECT_EQ(entries[1].Target, "LOCAL:" + F("b/two.txt"));
  // The temporary file has to be gone once the upload has succeeded.
  EXPECT_TRUE(TempFiles(F("a")).empty());
}

// The cases fail at successive stages: the content type, the reading of the form, the lookup of
// the environment and destination, and the path guard. In the case with an empty file name,
// PartHead leaves the attribute out and no path is given, so there is nothing to name the
// destination after. The texts are compared whole because clients show them as they are.
TEST_F(LocalTransfer, Refusals) {
  struct Case {
    std::string content_type, body;
    int status;
    std::string error;
  };
  const std::string mp = "multipart/form-data; boundary=" + std::string(kBoundary);
  const std::vector<Case> cases = {
      {"application/json", "{}", 400,
       "invalid multipart request: request Content-Type isn't multipart/form-data"},
      {mp, Form({{"envId", "local"}}), 400, "no file part was provided in the request"},
      {mp, "--" + std::string(kBoundary) + "\r\nbad\r\n\r\n", 400,
       "error reading multipart form: malformed MIME header line: bad"},
      {mp, Form({{"envId", "nope"}, {"file", "x", "a.txt"}}), 400, "unknown environment: nope"},
      {mp, Form({{"file", "x", ""}}), 400, "destination path is required"},
      {mp, Form({{"envId", "win"}, {"file", "x", "a.txt"}}), 501,
       "native streaming upload is not supported for this environment type; use legacy upload"},
      {mp, Form({{"path", "/proc/x"}, {"file", "x", "a.txt"}}), 403,
       "path is outside the allowed filesystem roots"},
  };
  for (const auto& c : cases) {
    auto req = BearerRequest("POST", server_.URL("/api/files/upload"), c.body, "");
    req.header.Set("Content-Type", c.content_type);
    auto res = CallJSON(req);
    EXPECT_EQ(res.status, c.status) << c.error << ": " << res.body;
    EXPECT_EQ(res.error(), c.error);
  }
  // A refused method must also name the allowed one in the Allow header.
  auto get = CallJSON(BearerRequest("GET", server_.URL("/api/files/upload"), "", ""));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
  // The type is refused before the handler probes the file over SSH, so the host in the record
  // need not exist.
  auto win =
      CallJSON(BearerRequest("GET", server_.URL("/api/files/download?env=win&path=/a"), "", ""));
  EXPECT_EQ(win.status, 501);
  EXPECT_EQ(win.error(), "native streaming download is not supported for this environment type");
}

// Uses a raw socket because the test has to pause in the middle of the body, which a normal client
// request does not allow.
TEST_F(LocalTransfer, DestinationUnchangedUntilTheLastByte) {
  ASSERT_TRUE(MkdirAll(F("site")).has_value());
  ASSERT_TRUE(WriteFile(F("site/index.html"), "old").has_value());
  // Larger than one 64 KiB piece, so the content goes through the guard in at least five pieces.
  const std::string content(300000, 'n');
  const std::string head =
      PartHead({"path", ""}) + F("site/index.html") + "\r\n" + PartHead({"file", "", "index.html"});
  const std::string tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
  // The declared length covers the head, the content and the tail, so the server goes on waiting
  // after the first 200000 bytes.
  RawClient c(server_.port());
  c.Send(
      "POST /api/files/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=" +
      std::string(kBoundary) + "\r\nContent-Length: " +
      std::to_string(head.size() + content.size() + tail.size()) + "\r\n\r\n");
  c.Send(head);
  c.Send(content.substr(0, 200000));
  // The temporary file proves that the upload is under way; without this wait the next check could
  // pass simply because nothing had started.
  Eventually([&] { return TempFiles(F("site")).size() == 1; }, "temporary file");
  EXPECT_EQ(Read(F("site/index.html")), "old");
  c.Send(content.substr(200000));
  c.Send(tail);
  std::string reply = c.Receive("Upload completed successfully.");
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  // The success answer is sent after finalize, so the new content can be checked without waiting.
  EXPECT_EQ(Read(F("site/index.html")), content);
  EXPECT_TRUE(TempFiles(F("site")).empty());
}

// Starts an upload of `dest` and sends the first part of its content only.
void StartSlowUpload(RawClient& c, const std::string& dest) {
  const std::string head = PartHead({"path", ""}) + dest + "\r\n" + PartHead({"file", "", "f.bin"});
  c.Send(
      "POST /api/files/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=" +
      std::string(kBoundary) + "\r\nContent-Length: 5000000\r\n\r\n");
  c.Send(head);
  // Far less than the 5000000 bytes declared, so the body stays unfinished until the client sends
  // more or goes away.
  c.Send(std::string(100000, 's'));
}

// Moves the fake clock in two steps around the one-minute time-out, so the test proves both that
// the guard waits long enough and that it then acts, without taking a minute itself.
TEST_F(LocalTransfer, StalledUploadFailsAndLeavesNoTemporaryFile) {
  // An older file at the destination, to show that a failed upload leaves it alone.
  ASSERT_TRUE(WriteFile(F("keep.bin"), "kept").has_value());
  RawClient c(server_.port());
  StartSlowUpload(c, F("keep.bin"));
  // Everything sent has reached the file (but the few bytes the form reader holds back in case
  // they begin a boundary): from here on no data moves.
  Eventually(
      [&] {
        // The count is tested first, so names[0] exists when it is used. The file can vanish
        // between the listing and the size query; file_size then returns the largest value, which
        // wraps to 63 when 64 is added, and the error code fails the test as well. Otherwise a
        // size of 99936 bytes or more is enough.
        auto names = TempFiles(wd_.path());
        std::error_code ec;
        return names.size() == 1 && std::filesystem::file_size(F(names[0]), ec) + 64 >= 100000 &&
               !ec;
      },
      "temporary file");
  // Less than the time-out changes nothing; past it the guard ends the transfer.
  clock_.Advance(std::chrono::seconds(59));
  // Real time, about five ticks of the watcher, so that it has looked at the clock at 59 s and let
  // the transfer go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(TempFiles(wd_.path()).size(), 1u);
  // 59 s and 2 s make 61 s since the last data, just past the limit of 60 s.
  clock_.Advance(std::chrono::seconds(2));
  std::string reply = c.Receive("1m0s");
  EXPECT_NE(reply.find("HTTP/1.1 500"), std::string::npos) << reply;
  EXPECT_NE(reply.find("upload failed: upload stalled: no data reached disk for 1m0s"),
            std::string::npos)
      << reply;
  // No wait is needed: the temporary file is discarded before the answer goes out.
  EXPECT_TRUE(TempFiles(wd_.path()).empty());
  EXPECT_EQ(Read(F("keep.bin")), "kept");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  // The audit entry lacks the "upload failed: " prefix, which is added only to the answer.
  EXPECT_EQ(entries[0].Result, "error: upload stalled: no data reached disk for 1m0s");
}

// The client leaves in the middle of the body, so there is no answer to check. The audit entry is
// the sign that the handler has finished with the upload.
TEST_F(LocalTransfer, DepartedClientCancels) {
  ASSERT_TRUE(WriteFile(F("keep.bin"), "kept").has_value());
  {
    // The block destroys the client at its end, once the upload has visibly begun.
    RawClient c(server_.port());
    StartSlowUpload(c, F("keep.bin"));
    Eventually([&] { return TempFiles(wd_.path()).size() == 1; }, "temporary file");
  }
  std::vector<audit::Entry> entries;
  Eventually(
      [&] {
        // Take hands over what has been captured so far, so the rounds are added together rather
        // than each replacing the last.
        auto got = audit_.Take();
        entries.insert(entries.end(), got.begin(), got.end());
        return !entries.empty();
      },
      "audit entry");
  EXPECT_EQ(entries[0].Action, "files.upload");
  // Only the beginning is fixed; what follows is the connection's own reason, which can vary.
  EXPECT_TRUE(entries[0].Result.starts_with("error: upload cancelled")) << entries[0].Result;
  // Discarding comes before the audit entry, so the file is already gone when the entry is seen.
  EXPECT_TRUE(TempFiles(wd_.path()).empty());
  EXPECT_EQ(Read(F("keep.bin")), "kept");
}

TEST_F(LocalTransfer, Download) {
  ASSERT_TRUE(MkdirAll(F("d")).has_value());
  // More than the 64 KiB buffer of the handler, so the file takes two full or partial reads, 65536
  // and 34464 bytes, and the test covers the loop.
  ASSERT_TRUE(WriteFile(F("d/r.pdf"), std::string(100000, 'p')).has_value());
  auto ok = CallJSON(BearerRequest(
      "GET", server_.URL("/api/files/download?envId=LOCAL&path=" + F("d/r.pdf")), "", ""));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::string(100000, 'p'));
  EXPECT_EQ(ok.header.Get("Content-Disposition"), "attachment; filename=\"r.pdf\"");
  EXPECT_EQ(ok.header.Get("Content-Type"), "application/octet-stream");
  // The entry is written once the last byte is out, which can be just after the client has it.
  std::vector<audit::Entry> entries;
  Eventually(
      [&] {
        auto got = audit_.Take();
        entries.insert(entries.end(), got.begin(), got.end());
        return !entries.empty();
      },
      "audit entry");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "files.download");
  // "LOCAL" in capitals is accepted as the panel's machine and recorded as written.
  EXPECT_EQ(entries[0].Target, "LOCAL:" + F("d/r.pdf"));

  // Without an environment the panel's own machine is meant. Only the prefix is compared, since
  // the rest is the system's error text.
  auto missing = CallJSON(
      BearerRequest("GET", server_.URL("/api/files/download?path=" + F("d/none")), "", ""));
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.error().starts_with("file not found: ")) << missing.body;
  // The path is checked before the environment, so an empty one is refused even for the local
  // machine.
  auto none = CallJSON(BearerRequest("GET", server_.URL("/api/files/download?env=local"), "", ""));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "path parameter is required");
  // The panel's credential key is never handed out, whatever the role.
  ASSERT_TRUE(MkdirAll(F("config")).has_value());
  ASSERT_TRUE(WriteFile(F("config/cred.key"), "secret").has_value());
  // The file exists and the path is relative to the working directory, so a 403 shows that the
  // path guard refused it, not that the file was not found.
  auto key = CallJSON(
      BearerRequest("GET", server_.URL("/api/files/download?path=config/cred.key"), "", ""));
  EXPECT_EQ(key.status, 403) << key.body;
  EXPECT_EQ(key.body.find("secret"), std::string::npos);
}

// The explorer starts where the caller can write: an environment's root folder, else the home
// folder of the account the panel runs as on its own machine.
TEST_F(LocalTransfer, HomeIsTheRootFolderOrTheAccountsHome) {
  // The folder is never created; the route reports where to start and does not open it.
  vl::testing::ScopedEnv home("HOME", F("home"));
  // Replaces the fixture's records, so "win" is unknown in this test.
  ASSERT_TRUE(cfgstore::DesktopStore().Write(Context::Background(), "environments.json",
                                             R"([{"id":"here","type":"linux","host":"localhost"},
          {"id":"app","type":"linux","host":"localhost","rootPath":"/srv/app/"},
          {"id":"rel","type":"linux","host":"localhost","rootPath":"srv"}])"));
  struct Case {
    std::string query;
    int status;
    std::string path;
  };
  // "app" loses its trailing slash. "rel" has a relative root folder, which is ignored in favour
  // of the home folder, as it is for "here", which has none.
  for (const auto& c : std::vector<Case>{{"env=local", 200, F("home")},
                                         {"", 200, F("home")},
                                         {"env=here", 200, F("home")},
                                         {"env=app", 200, "/srv/app"},
                                         {"env=rel", 200, F("home")},
                                         {"env=gone", 400, ""}}) {
    auto res = CallJSON(BearerRequest("GET", server_.URL("/api/files/home?" + c.query), "", ""));
    EXPECT_EQ(res.status, c.status) << c.query << ": " << res.body;
    if (c.status == 200) {
      EXPECT_EQ(res.str("path"), c.path) << c.query;
    }
  }
  // A home folder the explorer may not list is not where it starts: the first allowed root is.
  vl::testing::ScopedEnv away("HOME", "/nonexistent-vl-home");
  auto res = CallJSON(BearerRequest("GET", server_.URL("/api/files/home?env=local"), "", ""));
  ASSERT_EQ(res.status, 200) << res.body;
  // Which root comes first depends on the setup, so the test asks only that it is a different
  // folder and one the explorer may list.
  EXPECT_NE(res.str("path"), "/nonexistent-vl-home");
  EXPECT_TRUE(api::core::FsPathAllowed(cfgstore::DesktopStore(), res.str("path")))
      << res.str("path");
}

TEST_F(LocalTransfer, WorkspaceModeRefusesThePanelHost) {
  // A process-wide switch, turned off again before the checks so that later tests run without it.
  api::core::SetSaaSMode(true);
  auto up = CallJSON(Upload(server_.URL("/api/files/upload"), Form({{"file", "x", "a.txt"}})));
  // The file does not exist, yet the answer is 403 and not 404: the host is refused before the
  // path is looked at.
  auto down =
      CallJSON(BearerRequest("GET", server_.URL("/api/files/download?path=" + F("a.txt")), "", ""));
  api::core::SetSaaSMode(false);
  for (const auto& res : {up, down}) {
    EXPECT_EQ(res.status, 403) << res.body;
    EXPECT_EQ(res.error(), "environments cannot target the panel host in workspace mode");
  }
  // The form was complete, so an upload that got past the refusal would have left this file.
  EXPECT_FALSE(FileExists(F("a.txt")));
}

// The remote file route answers a body that does not read in plain text, with the reason
// alone, before it reaches for any host.
TEST_F(LocalTransfer, RemoteFileBodiesThatDoNotReadAreAnsweredWithTheReason) {
  // The first body is not JSON at all; the second is valid JSON with a number where the action
  // must be text.
  struct Case {
    std::string body, reason;
  } cases[] = {
      {"{nope", "invalid character 'n' in JSON text"},
      {R"({"action":5})", "json: cannot unmarshal number 5 into field action of type string"},
  };
  for (const auto& c : cases) {
    // Sent without CallJSON because the answer is plain text.
    auto res = http::Do(BearerRequest("POST", server_.URL("/api/ssh/fs"), c.body, ""));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->header.Get("Content-Type"), "text/plain; charset=utf-8") << c.body;
    // The reason is followed by a single line break and nothing else.
    EXPECT_EQ(res->body, c.reason + "\n") << c.body;
  }
  // A body that cannot be read names no action, so nothing is recorded.
  EXPECT_TRUE(audit_.Take().empty());
}

// The same server and routes with token authentication switched on, so each request needs the
// secret of a role.
class LocalTransferRoles : public LocalTransfer {
 protected:
  // Runs after the fixture's constructor, so the routes exist already. The secrets are kept by
  // role name, such as "viewer" or "admin".
  void SetUp() override {
    auto sec = api::core::testing::EnableTokenAuth(F("users.json"), F("tokens.json"));
    secrets_ = api::core::testing::MakeRoleTokens(*sec->Tokens);
  }
  std::map<std::string, std::string> secrets_;
};

// Separates the two checks an upload passes: the route itself turns the viewer away, while the
// deployer gets through it and is refused only for the config folder. An empty error in a case
// means that the text is not compared.
TEST_F(LocalTransferRoles, WriteRoleByFolder) {
  struct Case {
    std::string token, path;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"viewer", "a.txt", 403, ""},
      {"deployer", "config/x.json", 403, "writing to " + F("config") + " requires admin role"},
      {"deployer", "up/a.txt", 200, ""},
      {"admin", "config/x.json", 200, ""},
  };
  for (const auto& c : cases) {
    auto res =
        CallJSON(Upload(server_.URL("/api/files/upload"),
                        Form({{"path", c.path}, {"file", "x", "a.txt"}}), secrets_[c.token]));
    EXPECT_EQ(res.status, c.status) << c.token << " " << c.path << ": " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(res.error(), c.error);
    }
  }
  // The limits on the file system hold for the admin too; the role opens the config folder but no
  // place outside the allowed roots.
  auto out =
      CallJSON(Upload(server_.URL("/api/files/upload"),
                      Form({{"path", "/proc/1/x"}, {"file", "x", "a.txt"}}), secrets_["admin"]));
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.error(), "path is outside the allowed filesystem roots");
  bool fs_denied = false;
  // The uploads above left entries of their own, so all of them are searched for the refusal.
  for (const auto& e : audit_.Take()) fs_denied = fs_denied || e.Action == "fs.denied";
  EXPECT_TRUE(fs_denied);
}

}  // namespace
}  // namespace vl::modules::files
