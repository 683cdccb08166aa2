// The heap dump routes on a live loopback server against this machine, with a real JVM whose
// instance counts are known: capture, list, fetch, analyse (and its cache), delete and import.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "api/core/config/cfg.h"
#include "api/core/config/cfg_testing.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/gate_test_support.h"
#include "api/modules/memory/memory.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/testing/processes.h"
#include "ssh/testing/sshd_fixture.h"

namespace vl::modules::memory {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using api::core::testutil::ScopedEnv;
using api::core::testutil::TempDir;
using api::core::testutil::WorkDir;

// The objects sit in a static list, so no collection can free them and every dump of this program
// holds exactly 4321 Marker instances. "up" is printed and flushed only after the loop, which
// makes it the signal that the heap is filled. The endless sleep keeps the process there to be
// dumped.
constexpr const char* kProgram = R"(
import java.util.*;
public class Alloc {
  static class Marker { long a; int b; }
  static final List<Object> keep = new ArrayList<>();
  public static void main(String[] args) throws Exception {
    for (int i = 0; i < 4321; i++) keep.add(new Marker());
    System.out.println("up");
    System.out.flush();
    while (true) Thread.sleep(1000);
  }
}
)";

// One JVM for the whole suite: starting one costs a second.
class TestJvm {
 public:
  // Each early return leaves pid_ at -1, which the tests read as "no JVM" and skip on. That covers
  // a machine without javac, a failed compile and a failed pipe.
  TestJvm() {
    if (access("/usr/bin/javac", X_OK) != 0) return;
    std::ofstream(dir_.File("Alloc.java")) << kProgram;
    if (std::system(("cd " + dir_.path() + " && javac Alloc.java >/dev/null 2>&1").c_str()) != 0) {
      return;
    }
    // The pipe becomes the child's standard output, so the parent can wait for the program's first
    // line instead of sleeping for a guessed time.
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(ready[1], 1);
      // The small maximum heap also bounds how large the dumps of this process can get.
      execl("/usr/bin/java", "java", "-Xmx64m", "-XX:+UseSerialGC", "-cp", dir_.path().c_str(),
            "Alloc", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit ends the child without running the test program's own
      // exit handlers, and the closed pipe then tells the parent that no JVM came up.
      _exit(127);
    }
    // The parent has to drop its copy of the write end. Otherwise a child that dies silently would
    // never produce end of file, and the read below would block for good.
    close(ready[1]);
    char buf[4] = {};
    // Blocks until "up" arrives. End of file or an error means the JVM ended before its heap was
    // ready, so the pid is forgotten and the tests skip.
    if (read(ready[0], buf, sizeof buf) <= 0) pid_ = -1;
    close(ready[0]);
  }
  // The JVM is ended in the destructor body, before dir_ is destroyed, so its class path exists
  // for as long as it runs. The check keeps the -1 marker from being used as a process id.
  ~TestJvm() {
    if (pid_ > 0) {
      vl::testing::EndJvm(pid_);
    }
  }
  int pid() const { return pid_; }

 private:
  TempDir dir_{"vl-jvm"};
  int pid_ = -1;
};

// Gives each test a fresh server, folder tree and audit capture, while the JVM is shared by the
// suite. Tests therefore may change files and configuration freely but must leave the JVM running.
class HeapDumpRoutes : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite, and the derived SSH suite inherits it, so that suite gets
  // a JVM of its own. The static pointer is shared by both, which is why teardown sets it back to
  // null.
  static void SetUpTestSuite() { jvm_ = new TestJvm(); }
  static void TearDownTestSuite() {
    delete jvm_;
    jvm_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(MkdirAll("config"));
    // The one environment is this machine with the temporary folder as its root. %q supplies the
    // quotes around the path, so the template has none.
    ASSERT_TRUE(WriteFile(
        "config/environments.json",
        Sprintf(R"([{"id":"here","type":"linux","host":"","rootPath":%q}])", root_.path())));
    RegisterHeapDumpRoutes(mux_);
    RegisterHeapDumpAnalyzeRoutes(mux_);
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }

  // The routes keep dumps in this folder below the environment's rootPath; the capture test checks
  // that against the "dir" of the answer.
  std::string Dir() const { return root_.path() + "/heapdumps"; }

  JSONReply Get(const std::string& path) {
    return CallJSON(BearerRequest("GET", server_->URL(path), "", ""));
  }
  JSONReply Post(const std::string& path, const std::string& body) {
    return CallJSON(BearerRequest("POST", server_->URL(path), body, ""));
  }
  // Builds a one-part multipart body by hand, so tests can send file names and field names that a
  // form library might alter. Nothing is escaped: a quote in the filename would end the header
  // value early, and content holding the boundary line would end the part.
  JSONReply Upload(const std::string& field, const std::string& filename,
                   const std::string& content) {
    http::ClientRequest req = BearerRequest("POST", server_->URL("/api/heapdump/import"), "", "");
    req.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    req.body = "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
               filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
               "\r\n--XyZ--\r\n";
    return CallJSON(req);
  }

  // The instance count of a class in an analysis answer; -1 when absent.
  static int64_t Instances(const json::Value& answer, std::string_view cls) {
    // Only the answer's "top" list is searched, so -1 can also mean that the class exists in the
    // dump but did not make the list.
    for (const auto& c : answer.at("summary").at("top").as_array()) {
      if (c.at("name").as_string() == cls) return c.at("instances").to_number<int64_t>();
    }
    return -1;
  }

  static TestJvm* jvm_;
  // Members are destroyed in reverse order, so the server goes first, then the mux whose handler
  // it runs, and only then the folders and the captures that requests write to.
  GateScope gate_;
  AuditCapture audit_;
  WorkDir wd_;
  TempDir root_{"vl-dumps"};
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};
TestJvm* HeapDumpRoutes::jvm_ = nullptr;

// Follows one file through its whole life, so the steps depend on each other and on their order.
// The captured name and size feed every later request, and the audit log is emptied between steps
// so that each count covers one step only.
TEST_F(HeapDumpRoutes, CaptureListFetchAnalyzeDelete) {
  if (!jvm_ || jvm_->pid() <= 0) GTEST_SKIP() << "needs openjdk-17-jdk-headless";
  JSONReply cap = Post("/api/heapdump/capture",
                       Sprintf(R"({"envId":"here","pid":%d,"label":"alloc"})", jvm_->pid()));
  ASSERT_EQ(cap.status, 200) << cap.body;
  const std::string name = cap.str("name");
  // The name starts with the label and the pid: label "alloc" and pid 4242 give the prefix
  // "alloc-4242-".
  EXPECT_TRUE(name.starts_with(Sprintf("alloc-%d-", jvm_->pid()))) << name;
  EXPECT_EQ(cap.str("dir"), Dir());
  const int64_t size = cap.json.at("sizeBytes").to_number<int64_t>();
  EXPECT_GT(size, 1000);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "heapdump.capture");
  EXPECT_EQ(entries[0].Detail, Sprintf("pid %d file=%s", jvm_->pid(), name));
  EXPECT_EQ(entries[0].Result, "ok");

  JSONReply list = Get("/api/heapdump/list?envId=here");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.at("dumps").as_array().size(), 1u);
  EXPECT_EQ(list.json.at("dumps").at(0).at("name").as_string(), name);
  EXPECT_EQ(list.json.at("dumps").at(0).at("sizeBytes").to_number<int64_t>(), size);

  // The name is sent with a space at each end. Fetch trims it and still finds the file, whereas
  // analyze and delete refuse such a name, as the refusal table further down checks.
  auto fetched = http::Do(BearerRequest(
      "GET", server_->URL("/api/heapdump/fetch?envId=here&name=%20" + name + "%20"), "", ""));
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->header.Get("Content-Length"), std::to_string(size));
  EXPECT_EQ(fetched->header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(fetched->header.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(fetched->header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(fetched->body, *ReadFile(Dir() + "/" + name));
  // A single entry here covers both the listing and the fetch, which shows that listing leaves no
  // audit entry.
  entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail, Sprintf("file=%s bytes=%d", name, size));

  JSONReply first = Post("/api/heapdump/analyze", Sprintf(R"({"envId":"here","name":%q})", name));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.str("source"), "host");
  // A fresh answer has no "cached" key at all rather than a false one, so the test looks for the
  // key and not for its value.
  EXPECT_FALSE(first.json.as_object().contains("cached"));
  // The JVM names a nested class with a dollar sign, hence Alloc$Marker.
  EXPECT_EQ(Instances(first.json, "Alloc$Marker"), 4321);
  EXPECT_EQ(first.json.at("dump").at("name").as_string(), name);
  entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "heapdump.analyze");
  EXPECT_EQ(entries[0].Result, "ok");

  JSONReply second = Post("/api/heapdump/analyze", Sprintf(R"({"envId":"here","name":%q})", name));
  ASSERT_EQ(second.status, 200);
  EXPECT_TRUE(second.json.at("cached").as_bool());
  EXPECT_TRUE(audit_.Take().empty()) << "a cached answer is not audited";

  // The same name with another size is read again: a cut copy now ends truncated.
  ASSERT_EQ(truncate((Dir() + "/" + name).c_str(), size / 2), 0);
  JSONReply third = Post("/api/heapdump/analyze", Sprintf(R"({"envId":"here","name":%q})", name));
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_FALSE(third.json.as_object().contains("cached"));
  // A dump that stops halfway is still answered with status 200; the summary's flag is what tells
  // the reader that its counts are partial.
  EXPECT_TRUE(third.json.at("summary").at("truncated").as_bool());

  JSONReply del = Post("/api/heapdump/delete", Sprintf(R"({"envId":"here","name":%q})", name));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.str("deleted"), name);
  // On this machine a repeated delete fails. The SSH test expects the opposite for a remote host,
  // so a change to the shared delete path has to keep the two apart.
  JSONReply again = Post("/api/heapdump/delete", Sprintf(R"({"envId":"here","name":%q})", name));
  EXPECT_EQ(again.status, 502) << "a dump already gone on this machine is an error";
  EXPECT_TRUE(Get("/api/heapdump/list?envId=here").json.at("dumps").as_array().empty());
}

// The JVM writes this dump itself through jcmd, straight into the root and not into the dump
// folder. The import is thus tested apart from the capture route and from any environment.
TEST_F(HeapDumpRoutes, ImportOfARealDump) {
  if (!jvm_ || jvm_->pid() <= 0) GTEST_SKIP() << "needs openjdk-17-jdk-headless";
  std::string file = root_.File("up.hprof");
  ASSERT_EQ(
      std::system(Sprintf("jcmd %d GC.heap_dump %s >/dev/null 2>&1", jvm_->pid(), file).c_str()),
      0);
  auto bytes = ReadFile(file);
  ASSERT_TRUE(bytes);
  // The client's folders are cut off: "/home/me/dumps/up.hprof" is reported and audited as
  // "up.hprof".
  JSONReply r = Upload("file", "/home/me/dumps/up.hprof", *bytes);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.str("name"), "up.hprof");
  EXPECT_EQ(r.str("source"), "import");
  EXPECT_EQ(Instances(r.json, "Alloc$Marker"), 4321);
  // Equal sizes prove that the parser went through the upload to its last byte and did not stop at
  // the first records.
  EXPECT_EQ(r.json.at("summary").at("bytesRead").to_number<int64_t>(),
            static_cast<int64_t>(bytes->size()));
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  // An upload belongs to no environment, so the audit target is this fixed text where other routes
  // are expected to name one.
  EXPECT_EQ(entries[0].Target, "(upload)");
  EXPECT_EQ(entries[0].Detail, "file=up.hprof");
}

TEST_F(HeapDumpRoutes, ImportRefusals) {
  // A Windows path is cut at its backslashes too, leaving "notes.txt" in the audit detail checked
  // below.
  JSONReply text = Upload("file", "C:\\temp\\notes.txt", "just some notes, no dump here\n");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.error(), "not a heap dump (no header)");
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Detail, "file=notes.txt");
  // The audit entry keeps the parser's "hprof: " prefix, which the message sent to the client
  // leaves out.
  EXPECT_EQ(entries[0].Result, "error: hprof: not a heap dump (no header)");

  // The part must be in the field called "file"; under another field name the upload counts as
  // having no file.
  EXPECT_EQ(Upload("upload", "a.hprof", "x").error(), "no file in the upload");
  // An empty filename is not itself the reason for the refusal. The one-byte content is read and
  // fails as a dump, and the audit entry then uses "uploaded dump" in place of the missing name.
  EXPECT_EQ(Upload("file", "", "x").status, 400);
  EXPECT_EQ(audit_.Take().back().Detail, "file=uploaded dump");
  JSONReply plain = Post("/api/heapdump/import", "{}");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.error(), "send the dump as a multipart file upload");
  // The body stops inside the part's headers, with no blank line and no closing boundary. Only the
  // start of the error is compared, because the rest is the multipart reader's own wording.
  http::ClientRequest broken = BearerRequest("POST", server_->URL("/api/heapdump/import"), "", "");
  broken.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  broken.body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"";
  JSONReply b = CallJSON(broken);
  EXPECT_EQ(b.status, 400);
  EXPECT_TRUE(b.error().starts_with("could not read the upload: ")) << b.error();
}

// A service capture on a Docker host whose image has no dump tool: the panel's jattach is
// installed beside the dump folder and lent to the container, played here by a fake `docker`.
TEST_F(HeapDumpRoutes, ServiceCaptureInstallsTheAttachTool) {
  // Holds the fake docker program; placing this folder first on PATH makes it win over a real one.
  TempDir bin("vl-bin");
  // The container's /tmp is a folder of the test's, so nothing lands in the host's /tmp.
  TempDir ctmp("vl-ctmp");
  // After `shift 2` drops "exec" and the container, a call through sh has its script in $3. A
  // script mentioning VmRSS gets a number, one that runs the lent tool gets a 12-byte file in ctmp
  // and the word "lent", and others are told the image has no tool. Other exec calls run here with
  // /tmp/ arguments redirected into ctmp. A cp out of the container copies from ctmp, while a cp
  // into it does nothing. If the product's scripts change their wording, these patterns must
  // follow.
  const std::string docker = "#!/bin/sh\nC=" + ctmp.path() + R"(
case "$1" in
exec) shift 2; if [ "$1" = sh ]; then case "$3" in
  *VmRSS*) echo 10;;
  */tmp/.vl-jattach\ *dumpheap*) p=$(printf '%s' "$3" | sed -n 's/.*dumpheap \/tmp\/\([^ ;]*\).*/\1/p')
    printf 'JAVA PROFILE' > "$C/$p"; echo lent;;
  *) echo 'no jcmd, jmap or jattach in this image';;
  esac
  else for a; do shift; case "$a" in /tmp/*) a="$C/${a#/tmp/}";; esac; set -- "$@" "$a"; done
    "$@"
  fi;;
cp) case "$3" in *:*) ;; *) s="${2#*:}"; cp "$C/${s#/tmp/}" "$3";; esac;;
esac
)";
  ASSERT_TRUE(WriteFile(bin.File("docker"), docker, 0755));
  // The old PATH stays behind the new folder, because the fake script itself needs sh, sed and cp.
  ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
  ScopedEnv no_tool("VL_JATTACH", "");
  // This replaces the fixture's "here" environment after the server has started, so the test
  // relies on the file being read when a request comes in.
  ASSERT_TRUE(WriteFile("config/environments.json",
                        Sprintf(R"([{"id":"dock","type":"docker","host":"","rootPath":%q}])",
                                root_.path() + "/app")));
  const std::string body = R"({"envId":"dock","service":"api"})";

  // With no tool to lend, the capture stops at the install step. The audit log therefore holds one
  // failed install and no capture entry.
  JSONReply missing = Post("/api/heapdump/capture", body);
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_NE(missing.error().find("so it has nothing to install."), std::string::npos);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "heapdump.jattach.install");
  EXPECT_TRUE(entries[0].Result.starts_with("error: this panel has no jattach"));

  // A minimal 64-bit executable for this machine's architecture stands in for the tool.
  utsname u{};
  uname(&u);
  const std::string arch = std::string(u.machine) == "aarch64" ? "arm64" : "amd64";
  std::string elf(4096, '\0');
  elf.replace(0, 4,
              "\x7f"
              "ELF");
  // These two bytes are the ELF class, 2 for 64-bit, and the low byte of the machine field: 62 for
  // x86-64 and 183 for AArch64. The cast is there because 183 does not fit a signed char. The
  // remaining bytes can stay zero.
  elf[4] = 2;
  elf[18] = arch == "amd64" ? 62 : static_cast<char>(183);
  ASSERT_TRUE(MkdirAll("tools"));
  // The file name carries the architecture, so it must use the same "amd64" or "arm64" spelling as
  // the note checked below.
  ASSERT_TRUE(WriteFile("tools/jattach-linux-" + arch, elf));

  JSONReply done = Post("/api/heapdump/capture", body);
  ASSERT_EQ(done.status, 200) << done.body;
  // 12 is the length of "JAVA PROFILE", the text that the fake docker writes as the dump.
  EXPECT_EQ(done.json.at("sizeBytes").to_number<int>(), 12);
  EXPECT_TRUE(
      done.str("note").starts_with("This image ships no dump tool, so jattach was "
                                   "installed at " +
                                   root_.path() + "/app/tools/jattach (4096 bytes, " + arch + ")"))
      << done.str("note");
  entries = audit_.Take();
  // The same request leaves two entries in order, first the install and then the capture that it
  // made possible.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Result, "ok");
  EXPECT_EQ(entries[1].Action, "heapdump.capture");
  EXPECT_TRUE(entries[1].Detail.starts_with("service api file=api-")) << entries[1].Detail;
  // Comparing inside EXPECT_TRUE keeps 4096 binary bytes out of the output when the files differ.
  EXPECT_TRUE(ReadFile(root_.path() + "/app/tools/jattach").value_or("") == elf);
}

// Nine dumps go through a cache of eight: d0 to d7 fill it and d8 pushes d0 out, so d8 is answered
// from the cache and d0 is read again. Each file is analysed once before the check, so the test
// does not tell oldest by insertion from oldest by last use. The dump text contains NUL bytes, so
// its length of 31 is passed explicitly: 19 for the version text with its terminator, 4 for the
// identifier size and 8 for the time.
TEST_F(HeapDumpRoutes, CacheKeepsTheLastEight) {
  ASSERT_TRUE(MkdirAll(Dir()));
  // Header-only dumps: identifier size 8, time 0.
  std::string empty_dump("JAVA PROFILE 1.0.2\0\0\0\0\x08\0\0\0\0\0\0\0\0", 31);
  auto analyze = [&](int i) {
    return Post("/api/heapdump/analyze",
                Sprintf(R"({"envId":"here","name":"d%d-20260301-070509.hprof"})", i));
  };
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(WriteFile(Dir() + Sprintf("/d%d-20260301-070509.hprof", i), empty_dump));
  }
  for (int i = 0; i < 9; ++i) {
    JSONReply r = analyze(i);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.json.as_object().contains("cached"));
    // A header with no records after it counts as a valid, empty dump and not as an error.
    EXPECT_EQ(r.json.at("summary").at("objects").to_number<int>(), 0);
  }
  EXPECT_TRUE(analyze(8).json.as_object().contains("cached"));
  EXPECT_FALSE(analyze(0).json.as_object().contains("cached")) << "the oldest was dropped";
}

TEST_F(HeapDumpRoutes, NameAndLookupRefusals) {
  ASSERT_TRUE(MkdirAll(Dir()));
  ASSERT_TRUE(WriteFile(Dir() + "/a-20260301-070509.hprof", "not really a dump"));
  // Each row is one request with its exact status and error text. Together they fix how failures
  // are told apart: 400 for a malformed body, name or pid, 404 for an environment, file or process
  // that does not exist, and 502 for a file that is there but cannot be parsed.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/heapdump/analyze", R"({"envId":"here","name":" a-20260301-070509.hprof"})",
       400, "not a heap dump name:  a-20260301-070509.hprof"},
      {"POST", "/api/heapdump/analyze", R"({"envId":"here","name":"b-20260301-070509.hprof"})", 404,
       "no such heap dump on here: b-20260301-070509.hprof"},
      {"POST", "/api/heapdump/analyze", R"({"envId":"here","name":"a-20260301-070509.hprof"})", 502,
       "not a heap dump (no header)"},
      {"POST", "/api/heapdump/analyze", "nope", 400, "invalid request body"},
      {"POST", "/api/heapdump/analyze", R"({"name":"a.hprof"})", 400, "envId is required"},
      {"POST", "/api/heapdump/analyze", R"({"envId":"gone","name":"a.hprof"})", 404,
       "unknown environment: gone"},
      {"POST", "/api/heapdump/delete", R"({"envId":"here","name":"a-20260301-070509.hprof "})", 400,
       "not a heap dump name: a-20260301-070509.hprof "},
      {"POST", "/api/heapdump/delete", R"({"envId":"here","name":"../x.hprof"})", 400,
       "not a heap dump name: ../x.hprof"},
      {"GET", "/api/heapdump/fetch?envId=here&name=x.hprof.gz", "", 400,
       "not a heap dump name: x.hprof.gz"},
      {"GET", "/api/heapdump/fetch?envId=here&name=b.hprof", "", 404,
       "no such heap dump on here: b.hprof"},
      {"POST", "/api/heapdump/capture", R"({"envId":"here"})", 400, "invalid process id 0"},
      {"POST", "/api/heapdump/capture", R"({"envId":"here","pid":999999999})", 404,
       "that process is no longer running"},
  };
  for (const auto& c : cases) {
    JSONReply r = CallJSON(BearerRequest(c.method, server_->URL(c.path), c.body, ""));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body;
  }
  // The capture of a process that is gone is audited as the failure it is.
  bool saw = false;
  // Every capture entry must carry this result, so the row with the missing pid, refused as
  // process 0, may not leave an entry of its own. The flag makes sure that the loop saw at least
  // one.
  for (const auto& e : audit_.Take()) {
    if (e.Action == "heapdump.capture") {
      saw = true;
      EXPECT_EQ(e.Result, "error: that process is no longer running");
    }
  }
  EXPECT_TRUE(saw);
  JSONReply wrong = Get("/api/heapdump/analyze");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header.Get("Allow"), "POST");
}

}  // namespace
}  // namespace vl::modules::memory

namespace vl::modules::memory {
namespace {

// The same routes against a POSIX host over OpenSSH's sshd, with and without gzip on the
// host's PATH: the dump reaches the browser and the parser as plain HPROF either way.
class SshHeapDumpRoutes : public HeapDumpRoutes {
 protected:
  // Replaces the base SetUp instead of extending it, because the environments here are the SSH
  // hosts. A skip leaves this method at once, and GoogleTest then does not run the test body.
  void SetUp() override {
    VL_SKIP_WITHOUT_TEST_USER();
    if (!jvm_ || jvm_->pid() <= 0) GTEST_SKIP() << "needs openjdk-17-jdk-headless";
    ASSERT_TRUE(ssh::testing::EnsureTestUser());
    ::chmod(root_.path().c_str(), 0755);
    // A PATH without gzip, holding only what the list, fetch and delete scripts call.
    ::chmod(bin_.path().c_str(), 0755);
    for (const char* tool : {"cat", "stat", "basename", "rm"}) {
      ASSERT_EQ(symlink(LookPath(tool).c_str(), bin_.File(tool).c_str()), 0) << tool;
    }
    // The order fixes the indexes used everywhere below: host 0 has gzip and becomes box0, host 1
    // lacks it and becomes box1.
    for (bool gzip : {true, false}) {
      ssh::testing::SshdOptions opts;
      // sshd's SetEnv sets PATH for the sessions it starts, so only the linked tools can be found
      // there by name.
      if (!gzip) opts.extra_config = {"SetEnv PATH=" + bin_.path()};
      auto s = ssh::testing::Sshd::Start(opts);
      ASSERT_TRUE(s) << s.error().message();
      auto key = (*s)->AddKey("id_heap");
      ASSERT_TRUE(key) << key.error().message();
      keys_.push_back(*key);
      // Both servers have their own host key, but VL_KNOWN_HOSTS names a single file, so the
      // entries are joined with a line break between them.
      hosts_ += (hosts_.empty() ? "" : "\n") + *ReadFile((*s)->dir() + "/known_hosts");
      sshd_.push_back(std::move(*s));
    }
    ASSERT_TRUE(WriteFile(root_.File("known_hosts"), hosts_ + "\n"));
    known_hosts_ = std::make_unique<ScopedEnv>("VL_KNOWN_HOSTS", root_.File("known_hosts").c_str());

    // A dump of the test JVM, readable by the host's account.
    ASSERT_TRUE(MkdirAll(Dir()));
    ::chmod(Dir().c_str(), 0755);
    name_ = "alloc-20260301-070509.hprof";
    ASSERT_EQ(std::system(Sprintf("jcmd %d GC.heap_dump %s/%s >/dev/null 2>&1 && chmod 0644 %s/%s",
                                  jvm_->pid(), Dir(), name_, Dir(), name_)
                              .c_str()),
              0);
    ASSERT_TRUE(MkdirAll("config"));
    std::string envs = "[";
    // Both hosts get the same rootPath and so share the one dump file. This is what lets a delete
    // through box0 make the file vanish for box1.
    for (size_t i = 0; i < sshd_.size(); ++i) {
      envs += Sprintf(R"(%s{"id":"box%d","type":"","host":"127.0.0.1","port":%d,)"
                      R"("username":"%s","targetKey":%q,"rootPath":%q})",
                      i ? "," : "", i, sshd_[i]->port(), ssh::testing::kTestUser, keys_[i],
                      root_.path());
    }
    ASSERT_TRUE(WriteFile("config/environments.json", envs + "]"));
    RegisterHeapDumpRoutes(mux_);
    RegisterHeapDumpAnalyzeRoutes(mux_);
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }

  TempDir bin_{"vl-bin"};
  // sshd_ and keys_ run in parallel: entry i of each belongs to environment "box" followed by i.
  std::vector<std::unique_ptr<ssh::testing::Sshd>> sshd_;
  std::vector<std::string> keys_;
  std::string hosts_;
  std::unique_ptr<ScopedEnv> known_hosts_;
  std::string name_;
};

TEST_F(SshHeapDumpRoutes, ListFetchAnalyzeDeleteWithAndWithoutGzip) {
  // Read before anything else, since the test ends by deleting the file that the answers are
  // compared with.
  const std::string plain = *ReadFile(Dir() + "/" + name_);
  // The second host really has no gzip, so its dump comes through uncompressed.
  auto store = api::core::Cfg(*http::NewRequest("GET", "/"));
  for (int i = 0; i < 2; ++i) {
    actions::Env e{.ID = Sprintf("box%d", i), .Host = "127.0.0.1"};
    e.Port = sshd_[i]->port();
    e.Username = ssh::testing::kTestUser;
    e.TargetKey = keys_[i];
    e.RefuseThisMachine = false;  // the sshd fixtures listen here; the probe is the test's own
    auto probe = api::core::RunEnvCommand(store, "command -v gzip || echo none", e);
    // The two conditions must agree: "none" is expected for index 1 and must not appear for index
    // 0. Without this probe, both hosts could take the same path and the test would still pass.
    EXPECT_EQ(probe.output.find("none") != std::string::npos, i == 1) << probe.output;
  }
  for (const std::string env : {"box0", "box1"}) {
    JSONReply list = Get("/api/heapdump/list?envId=" + env);
    ASSERT_EQ(list.status, 200) << env << list.body;
    ASSERT_EQ(list.json.at("dumps").as_array().size(), 1u) << env;
    EXPECT_EQ(list.json.at("dumps").at(0).at("sizeBytes").to_number<size_t>(), plain.size());

    auto fetched = http::Do(BearerRequest(
        "GET", server_->URL("/api/heapdump/fetch?envId=" + env + "&name=" + name_), "", ""));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 200) << env;
    // The announced length is that of the plain dump on both hosts, even where gzip is available
    // for the transfer.
    EXPECT_EQ(fetched->header.Get("Content-Length"), std::to_string(plain.size()));
    EXPECT_TRUE(fetched->body == plain) << env << ": the browser gets the plain dump";

    JSONReply a = Post("/api/heapdump/analyze", Sprintf(R"({"envId":%q,"name":%q})", env, name_));
    ASSERT_EQ(a.status, 200) << env << a.body;
    EXPECT_EQ(Instances(a.json, "Alloc$Marker"), 4321) << env;
    EXPECT_FALSE(a.json.at("summary").as_object().contains("truncated"));
  }
  // Drops the entries of the loop above, so that the count of three below covers the deletes
  // alone.
  audit_.Take();
  // Removing a file takes write permission on its folder, not on the file. The folder is still
  // 0755 and owned by another account here, and opening it to 0777 is all it takes for the next
  // attempt to succeed.
  JSONReply del = Post("/api/heapdump/delete", Sprintf(R"({"envId":"box0","name":%q})", name_));
  EXPECT_EQ(del.status, 502) << "the host's account may not remove root's file: " << del.body;
  ::chmod(Dir().c_str(), 0777);
  del = Post("/api/heapdump/delete", Sprintf(R"({"envId":"box0","name":%q})", name_));
  EXPECT_EQ(del.status, 200) << del.body;
  JSONReply gone = Post("/api/heapdump/delete", Sprintf(R"({"envId":"box1","name":%q})", name_));
  EXPECT_EQ(gone.status, 200) << "a dump already gone from a host is not an error";
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].Result.starts_with("error: ")) << entries[0].Result;
  EXPECT_EQ(entries[1].Result, "ok");
}

}  // namespace
}  // namespace vl::modules::memory
