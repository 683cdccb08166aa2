// The jars' way into services/<id>/ through a real loopback server: collection from build
// folders, S3 through a stand-in `aws` first on PATH (a real one is never reached), the CI
// download against a loopback CI server, and set-up.
#include "api/modules/services/hostservices/host_artifacts.h"

#include <gmock/gmock.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "api/modules/services/hostservices/host_services_test_support.h"
#include "base/format.h"
#include "base/testing/scoped_env.h"

namespace vl::modules::services::testing {
namespace {

using vl::testing::ScopedEnv;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> StringList(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  if (auto* a = json::Get(v, key); a && a->is_array()) {
    for (const auto& e : a->as_array()) out.emplace_back(e.as_string());
  }
  return out;
}

bool IsNull(const json::Value& v, std::string_view key) {
  auto* m = json::Get(v, key);
  return m != nullptr && m->is_null();
}

TEST(BuildJar, ExecJarFirstThenRunnableJarsByName) {
  vl::testing::WorkDir wd;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string want;  // empty: none
  };
  const Case cases[] = {
      {"exec beside an ordinary jar", {"svc-1.0.jar", "svc-1.0-exec.jar"}, "svc-1.0-exec.jar"},
      {"only sources and plain", {"svc-sources.jar", "svc-plain.jar"}, ""},
      {"skips sources and javadoc",
       {"a-javadoc.jar", "a-sources.jar", "b-1.0.jar", "c.jar"},
       "b-1.0.jar"},
      {"not a jar", {"notes.txt", "svc.jar.bak"}, ""},
      {"empty folder", {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = wd.File("case" + std::to_string(n++));
    ASSERT_TRUE(MkdirAll(dir));
    for (const auto& f : c.files) Put(dir + "/" + f, "x");
    auto got = findBuildJar(dir);
    EXPECT_EQ(got ? BaseName(*got) : "", c.want);
  }
  EXPECT_FALSE(findBuildJar(wd.File("missing")));
}

TEST(SelectJar, ExecThenTheServicesOwnThenTheFirstRunnable) {
  auto list = [](std::vector<std::string> names) {
    std::vector<jenkinsArtifact> out;
    for (auto& n : names) out.push_back({n, "target/" + n});
    return out;
  };
  auto pick = [](const std::vector<jenkinsArtifact>& a, std::string_view id) {
    auto got = selectJarArtifact(a, id);
    return got ? got->FileName : "";
  };
  auto two = list({"orders-1.jar", "billing-1.jar"});
  EXPECT_EQ(pick(two, "billing"), "billing-1.jar");
  EXPECT_EQ(pick(two, "orders"), "orders-1.jar");
  EXPECT_EQ(pick(two, "nobody"), "orders-1.jar");
  EXPECT_EQ(pick(list({"billing-1.jar", "x-exec.jar"}), "billing"), "x-exec.jar");
  EXPECT_EQ(pick(list({"a-sources.jar", "a-javadoc.jar", "a-plain.jar"}), "a"), "");
  EXPECT_EQ(pick(list({"a-sources.jar", "readme.txt", "a.jar"}), "zzz"), "a.jar");
}

TEST(DownstreamBuilds, LaterLineWinsLastSegmentNamesAndLinesStaySeparate) {
  auto got = mapDownstreamBuilds(
      "Started by user admin\n"
      "Starting building: alpha #7\n"
      "Starting building: folder/sub/beta #3\r\n"
      "Starting building:   alpha   #9 and more text\n"
      "Starting building:\ngamma #1\n"  // split over two lines: not a start
      "Starting building: Delta #2 Starting building: eps #4\n");
  std::vector<std::pair<std::string, std::string>> want = {
      {"alpha", "9"}, {"beta", "3"}, {"Delta", "2"}, {"eps", "4"}};
  EXPECT_EQ(got, want);
}

// A small CI server on loopback with the three kinds of addresses the download reads.
class CIServer {
 public:
  struct Build {
    std::string json;                                              // build information; empty: 404
    std::map<std::string, std::pair<int, std::string>> artifacts;  // relative path -> answer
  };
  // Jobs' builds below /job/, and those reachable only below /view/<view>/job/.
  std::map<std::string, Build> jobs, view_jobs;
  std::string console;  // empty: 404
  std::string view = "all-services";
  std::vector<std::string> requests;

  CIServer() {
    mux_.Handle("/", [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  std::string URL() const { return server_->URL(""); }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu_);
      requests.push_back(r.raw_path);
    }
    // As sent, so that the test sees how names were escaped.
    std::string path = r.raw_path;
    const std::map<std::string, Build>* table = &jobs;
    std::string view_prefix = "/view/" + view;
    if (path.starts_with(view_prefix + "/")) {
      path = path.substr(view_prefix.size());
      table = &view_jobs;
    }
    if (path == "/job/orchestrator/42/consoleText" && table == &jobs && !console.empty()) {
      (void)w.Write(console);
      return;
    }
    // /job/<name>/<build>/api/json or /artifact/<relative>
    for (const auto& [key, build] : *table) {
      std::string base = "/job/" + key;
      if (path == base + "/api/json" && !build.json.empty()) {
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(build.json);
        return;
      }
      for (const auto& [rel, answer] : build.artifacts) {
        if (path == base + "/artifact/" + rel) {
          w.WriteHeader(answer.first);
          (void)w.Write(answer.second);
          return;
        }
      }
    }
    http::PlainError(w, "404 page not found", 404);
  }

  std::mutex mu_;
  http::ServeMux mux_;
  std::unique_ptr<api::core::testing::LiveServer> server_;
};

std::string ArtifactsJSON(const std::vector<std::pair<std::string, std::string>>& files) {
  json::Array a;
  for (const auto& [name, rel] : files) {
    json::Object o;
    o["fileName"] = name;
    o["relativePath"] = rel;
    o["displayPath"] = name;
    a.push_back(o);
  }
  json::Object doc;
  doc["number"] = 1;
  doc["artifacts"] = a;
  return json::Write(doc);
}

class ArtifactRoutes : public HostServicesPanel {
 protected:
  void SetUp() override {
    HostServicesPanel::SetUp();
    RegisterArtifactRoutes(mux_);
    RegisterJenkinsRoutes(mux_);
    RegisterServicesSetupRoutes(mux_);
    server_ = std::make_unique<api::core::testing::LiveServer>(mux_.AsHandler());
  }
  void Settings(const json::Object& host_services) {
    json::Object doc;
    doc["hostServices"] = host_services;
    Put(Panel("config/config.json"), json::Write(doc));
  }
  void Services(std::string_view list) {
    Put(Panel("config/services.json"), R"({"local": )" + std::string(list) + "}");
  }
  Reply Collect(const json::Object& body, std::string_view as = "admin") {
    return Call("POST", "/api/artifacts/collect", json::Write(body), as);
  }
  Reply Download(const json::Object& body, std::string_view as = "operator") {
    return Call("POST", "/api/jenkins/download", json::Write(body), as);
  }
  Reply Setup(const json::Object& body, std::string_view as = "operator") {
    return Call("POST", "/api/services/setup", json::Write(body), as);
  }
  static json::Object Body(std::initializer_list<std::pair<const char*, std::string>> kv) {
    json::Object o;
    for (const auto& [k, v] : kv) o[k] = v;
    return o;
  }
  // A stand-in aws first on PATH: records its arguments one per line, syncs *.jar between
  // "s3://<bucket>/" (a folder of the test) and a local folder, and fails while AWS_STUB_FAIL
  // is set.
  std::string AwsStub() {
    std::string bin = wd_.File("bin");
    Put(bin + "/aws",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > '" +
            wd_.File("aws-args.txt") +
            "'\n"
            "if [ -n \"$AWS_STUB_FAIL\" ]; then echo 'fatal error: no credentials' >&2; "
            "exit 255; fi\n"
            "map() { case \"$1\" in s3://*) b=${1#s3://}; echo '" +
            wd_.File("s3") +
            "'/${b%/};; *) echo \"$1\";; esac; }\n"
            "src=$(map \"$3\"); dst=$(map \"$4\"); mkdir -p \"$dst\"\n"
            "shift 4; want=''\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = --include ] && want=\"$want $2\"; shift; done\n"
            "for f in \"$src\"/*.jar; do [ -f \"$f\" ] || continue; n=$(basename \"$f\");\n"
            "  for p in $want; do case \"$n\" in $p) cp \"$f\" \"$dst/$n\"; "
            "echo \"copy: $n\";; esac; done; done\n");
    EXPECT_EQ(::chmod((bin + "/aws").c_str(), 0755), 0);
    return bin;
  }
  std::vector<std::string> AwsArgs() {
    auto text = ReadFile(wd_.File("aws-args.txt"));
    if (!text) return {};
    auto lines = Split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // Build output for the root ".", which is its own parent: <id>/target/<files>.
  void Built(std::string_view id, std::vector<std::string> files) {
    for (const auto& f : files) Put(Panel(std::string(id) + "/target/" + f), "jar of " + f);
  }
};

TEST_F(ArtifactRoutes, CollectPicksTheExecJarAndSkipsSources) {
  Services(R"(["billing", "orders", "docs"])");
  Built("billing", {"billing-1.0.jar", "billing-1.0-exec.jar"});
  Built("orders", {"orders-2.jar", "orders-2-sources.jar"});
  Built("docs", {"docs-sources.jar", "docs-plain.jar"});
  auto one = Collect(Body({{"action", "Collect"}, {"service", "billing"}}));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.str("output"),
            "Copied: billing-1.0-exec.jar -> billing.jar\nDone collecting billing!\n");
  EXPECT_EQ(StringList(one.json, "copied"), std::vector<std::string>{"billing"});
  EXPECT_TRUE(json::Get(one.json, "success")->as_bool());
  EXPECT_EQ(*ReadFile(Panel("copy-jars/billing.jar")), "jar of billing-1.0-exec.jar");

  // All of them, spelled in lower case; a service without a runnable jar makes it unsuccessful.
  auto all = Collect(Body({{"action", "collectall"}}));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.str("action"), "collectall");
  EXPECT_EQ(all.str("output"),
            "Copied: billing-1.0-exec.jar -> billing.jar\n"
            "Copied: orders-2.jar -> orders.jar\n"
            "No jar found for service: docs\n"
            "Done collecting all artifacts!\n");
  EXPECT_EQ(StringList(all.json, "copied"), (std::vector<std::string>{"billing", "orders"}));
  EXPECT_FALSE(json::Get(all.json, "success")->as_bool());
  EXPECT_EQ(Names(Panel("copy-jars")), (std::vector<std::string>{"billing.jar", "orders.jar"}));

  auto none = Collect(Body({{"action", "Collect"}, {"service", "docs"}}));
  EXPECT_EQ(none.str("output"), "No jar found for service: docs\n");
  EXPECT_TRUE(IsNull(none.json, "copied"));
  EXPECT_FALSE(json::Get(none.json, "success")->as_bool());
  EXPECT_FALSE(json::Get(none.json, "service") == nullptr);
}

TEST_F(ArtifactRoutes, AFailedCopyIsNotReportedAsAMissingJar) {
  Services(R"(["billing"])");
  Built("billing", {"billing.jar"});
  // A folder where the collected jar would go: the rename onto it fails.
  ASSERT_TRUE(MkdirAll(Panel("copy-jars/billing.jar/inside")));
  auto r = Collect(Body({{"action", "Collect"}, {"service", "billing"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.str("output").starts_with("Failed to copy billing.jar for service billing: "))
      << r.str("output");
  EXPECT_EQ(r.str("output").find("No jar found"), std::string::npos);
  EXPECT_FALSE(json::Get(r.json, "success")->as_bool());
  EXPECT_EQ(Names(Panel("copy-jars")), std::vector<std::string>{"billing.jar"});  // no temporary
}

TEST_F(ArtifactRoutes, CollectRefusals) {
  Services(R"(["billing"])");
  struct Case {
    const char* name;
    std::string body;
    std::string as;
    int status;
    std::string error;
  };
  std::string outside = wd_.File("elsewhere");
  ASSERT_TRUE(MkdirAll(outside));
  const Case cases[] = {
      {"bad name", R"({"action":"Collect","service":"../etc"})", "admin", 400,
       R"(invalid service name "../etc")"},
      {"root outside", R"({"rootPath":")" + outside + R"("})", "admin", 400,
       "rootPath \"" + outside +
           "\" lies outside the data directory and the root folder of environment local"},
      {"root climbing out", R"({"rootPath":"sub/../.."})", "admin", 400,
       "rootPath \"sub/../..\" lies outside the data directory and the root folder of "
       "environment local"},
      {"no service", R"({"action":"Collect"})", "admin", 500,
       "artifacts action failed: service parameter is required for Collect action"},
      {"unknown action", R"({"action":"Zap"})", "admin", 500,
       "artifacts action failed: unsupported action: Zap"},
      {"no bucket", R"({"action":"Upload"})", "admin", 500,
       "artifacts action failed: no S3 bucket is configured (hostServices.s3Bucket)"},
      {"not json", "{", "admin", 400, ""},
      {"operator", R"({"action":"CollectAll"})", "operator", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/api/artifacts/collect", c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(Call("GET", "/api/artifacts/collect").status, 405);
  // The local environment's own root is allowed too.
  Environments({LocalEnv("local", outside)});
  EXPECT_EQ(Collect(Body({{"rootPath", outside}, {"action", "CollectAll"}})).status, 200);
  EXPECT_TRUE(DirExists(outside + "/copy-jars"));
}

TEST_F(ArtifactRoutes, UploadAndDownloadSendTheToolTheExactArguments) {
  Services(R"(["billing", "orders"])");
  Settings([] {
    json::Object o;
    o["s3Bucket"] = "team-jars";
    return o;
  }());
  std::string bin = AwsStub();
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  ScopedEnv fail("AWS_STUB_FAIL", nullptr);
  Built("billing", {"billing.jar"});
  Built("orders", {"orders.jar"});
  ASSERT_EQ(Collect(Body({{"action", "CollectAll"}})).status, 200);

  auto up = Collect(Body({{"action", "Upload"}}));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(AwsArgs(),
            (std::vector<std::string>{"s3", "sync", "copy-jars", "s3://team-jars/", "--profile",
                                      "default", "--exclude", "*", "--include", "*.jar"}));
  EXPECT_EQ(up.str("output"),
            "Uploading jars to S3...\ncopy: billing.jar\ncopy: orders.jar\n"
            "Upload to S3 completed successfully!\n");
  EXPECT_TRUE(json::Get(up.json, "success")->as_bool());
  EXPECT_EQ(Names(wd_.File("s3/team-jars")),
            (std::vector<std::string>{"billing.jar", "orders.jar"}));

  auto down = Collect(Body({{"action", "DownloadZip"}}));
  ASSERT_EQ(down.status, 200) << down.body;
  auto args = AwsArgs();
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[2], "s3://team-jars/");
  EXPECT_TRUE(re2::RE2::FullMatch(args[3], R"(s3_downloaded_artifacts_\d{8}-\d{6})")) << args[3];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()),
            (std::vector<std::string>{"--profile", "default", "--exclude", "*", "--include",
                                      "billing.jar", "--include", "orders.jar"}));
  EXPECT_EQ(down.str("output"), "Downloading jars from S3 to " + args[3] +
                                    "...\ncopy: billing.jar\ncopy: orders.jar\n"
                                    "Download completed successfully! Saved in " +
                                    args[3] + "\n");
  EXPECT_EQ(Names(Panel(args[3])), (std::vector<std::string>{"billing.jar", "orders.jar"}));

  ScopedEnv failing("AWS_STUB_FAIL", "1");
  auto bad = Collect(Body({{"action", "Upload"}}));
  ASSERT_EQ(bad.status, 200) << bad.body;
  EXPECT_FALSE(json::Get(bad.json, "success")->as_bool());
  EXPECT_EQ(bad.str("output"),
            "Uploading jars to S3...\nError uploading to S3: exit status 255\n"
            "fatal error: no credentials\n");
  auto bad_down = Collect(Body({{"action", "DownloadZip"}}));
  EXPECT_FALSE(json::Get(bad_down.json, "success")->as_bool());
  EXPECT_NE(bad_down.str("output").find("Error downloading from S3: exit status 255\n"
                                        "fatal error: no credentials\n"),
            std::string::npos);
}

TEST_F(ArtifactRoutes, MissingAwsIsAnUnsuccessfulAnswer) {
  Services(R"(["billing"])");
  Settings([] {
    json::Object o;
    o["s3Bucket"] = "b";
    return o;
  }());
  ScopedEnv path("PATH", wd_.File("empty-bin"));
  auto r = Collect(Body({{"action", "Upload"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(json::Get(r.json, "success")->as_bool());
  EXPECT_NE(r.str("output").find("Error uploading to S3: "), std::string::npos);
}

class JenkinsDownload : public ArtifactRoutes {
 protected:
  void SetUp() override {
    ArtifactRoutes::SetUp();
    Services(R"(["alpha", "beta", "gamma", "delta", "eps"])");
    ci_.console =
        "Started by timer\n"
        "Starting building: alpha #7\n"
        "Starting building: platform/services/alpha #9\n"  // later line wins
        "Starting building: Gamma #1\n"                    // letter case differs: not gamma
        "Starting building: gamma #5\n"
        "Starting building: delta #2\n"
        "Starting building: eps #1\n"
        "Starting building:\nbeta #8\n";  // split over two lines: not a start
    ci_.jobs["alpha/9"] = {ArtifactsJSON({{"alpha-1.0-sources.jar", "target/alpha-1.0-sources.jar"},
                                          {"alpha-1.0.jar", "target/alpha-1.0.jar"}}),
                           {{"target/alpha-1.0.jar", {200, "ALPHA"}}}};
    // beta is only reachable below the view, at its last successful build.
    ci_.view_jobs["beta/lastSuccessfulBuild"] = {
        ArtifactsJSON({{"beta.jar", "build/libs/beta.jar"},
                       {"beta-boot-exec.jar", "build/libs/beta boot-exec.jar"}}),
        {{"build/libs/beta%20boot-exec.jar", {200, "BETA"}}}};
    ci_.jobs["gamma/5"] = {ArtifactsJSON({{"gamma-sources.jar", "gamma-sources.jar"},
                                          {"gamma-javadoc.jar", "gamma-javadoc.jar"}}),
                           {}};
    ci_.jobs["delta/2"] = {ArtifactsJSON({{"delta.jar", "delta.jar"}}),
                           {{"delta.jar", {500, "half a jar"}}}};
    json::Object hs;
    hs["ciUrl"] = ci_.URL() + "//";
    hs["ciJob"] = "orchestrator";
    hs["ciView"] = ci_.view;
    Settings(hs);
  }
  CIServer ci_;
};

TEST_F(JenkinsDownload, MapsChoosesAndReportsEveryService) {
  // An earlier download of the same build, with a link to a folder that must survive.
  std::string keep = wd_.File("keep");
  Put(keep + "/precious.txt", "x");
  ASSERT_TRUE(MkdirAll(Panel("Jenkins_42")));
  ASSERT_EQ(::symlink(keep.c_str(), Panel("Jenkins_42/link").c_str()), 0);

  auto r = Download(Body({{"buildNumber", " 42 "}}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string base = ci_.URL();
  EXPECT_EQ(r.str("output"),
            "Reading orchestrator log: " + base +
                "/job/orchestrator/42/consoleText\n"
                "Mapped 5 downstream build(s) from #42.\n"
                "  [OK]   alpha <- alpha-1.0.jar  [#9 (from orchestrator #42)]\n"
                "  [WARN] beta not found in orchestrator log; using lastSuccessfulBuild\n"
                "  [OK]   beta <- beta-boot-exec.jar  [lastSuccessfulBuild (not in #42 log)]\n"
                "  [MISS] gamma : no suitable jar in build 5\n"
                "  [FAIL] delta : HTTP 500\n"
                "  [MISS] eps : could not reach build 1\n"
                "\nDone. Downloaded 2 jar(s) to Jenkins_42 (3 missing/failed)\n"
                "Setup will now organize these into the services/ folders.\n");
  EXPECT_EQ(r.str("buildNumber"), "42");
  EXPECT_EQ(StringList(r.json, "downloaded"), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(StringList(r.json, "failed"), (std::vector<std::string>{"gamma", "delta", "eps"}));
  EXPECT_FALSE(json::Get(r.json, "success")->as_bool());
  // No file under a failed service's name, no partial file, the old folder gone but not what
  // its link pointed to.
  EXPECT_EQ(Names(Panel("Jenkins_42")), (std::vector<std::string>{"alpha.jar", "beta.jar"}));
  EXPECT_EQ(*ReadFile(Panel("Jenkins_42/alpha.jar")), "ALPHA");
  EXPECT_EQ(*ReadFile(Panel("Jenkins_42/beta.jar")), "BETA");
  EXPECT_TRUE(FileExists(keep + "/precious.txt"));
  // beta's first try went below /job/, the second below the view.
  EXPECT_THAT(ci_.requests, ::testing::Contains("/job/beta/lastSuccessfulBuild/api/json"));
  EXPECT_THAT(ci_.requests,
              ::testing::Contains("/view/all-services/job/beta/lastSuccessfulBuild/api/json"));
}

TEST_F(JenkinsDownload, AllSucceedingIsSuccessAndAMissingConsoleFallsBack) {
  Services(R"(["alpha"])");
  ci_.console.clear();
  ci_.jobs["alpha/lastSuccessfulBuild"] = ci_.jobs["alpha/9"];
  auto r = Download(Body({{"buildNumber", "42"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("output"),
            "Reading orchestrator log: " + ci_.URL() +
                "/job/orchestrator/42/consoleText\n"
                "Could not read console log for 'orchestrator' #42 (will fallback to "
                "lastSuccessfulBuild)\n"
                "  [WARN] alpha not found in orchestrator log; using lastSuccessfulBuild\n"
                "  [OK]   alpha <- alpha-1.0.jar  [lastSuccessfulBuild (not in #42 log)]\n"
                "\nDone. Downloaded 1 jar(s) to Jenkins_42\n"
                "Setup will now organize these into the services/ folders.\n");
  EXPECT_TRUE(json::Get(r.json, "success")->as_bool());
  EXPECT_TRUE(IsNull(r.json, "failed"));
}

TEST_F(JenkinsDownload, RequestChecksAndTheOperatorRefusal) {
  struct Case {
    const char* name;
    std::string body;
    std::string as;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no build", R"({"buildNumber":"  "})", "operator", 400, "buildNumber is required"},
      {"bad build", R"({"buildNumber":"42/../x"})", "operator", 400,
       "buildNumber must be a build number or a name such as lastSuccessfulBuild"},
      {"other server", R"({"buildNumber":"1","jenkinsUrl":"https://ci.example.org"})", "operator",
       403, "only an admin may choose another CI server or job"},
      {"other job", R"({"buildNumber":"1","jobName":"release"})", "operator", 403,
       "only an admin may choose another CI server or job"},
      {"the configured ones spelled out",
       R"({"buildNumber":"1","jobName":"orchestrator","jenkinsUrl":")" + ci_.URL() + R"(/"})",
       "operator", 200, ""},
      {"admin: plain http elsewhere", R"({"buildNumber":"1","jenkinsUrl":"http://ci.example.org"})",
       "admin", 400,
       "plain http reaches a CI server only on this machine: use https, or set "
       "hostServices.ciAllowPlainHttp"},
      {"admin: not http", R"({"buildNumber":"1","jenkinsUrl":"file:///etc"})", "admin", 400,
       R"(CI server address "file:///etc" is not an http or https address)"},
      {"admin: dot job", R"({"buildNumber":"1","jobName":".."})", "admin", 400,
       R"(invalid CI job name "..")"},
      {"root outside", R"({"buildNumber":"1","rootPath":"/"})", "operator", 400,
       R"(rootPath "/" lies outside the data directory and the root folder of environment local)"},
      {"viewer", R"({"buildNumber":"1"})", "viewer", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/api/jenkins/download", c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  Settings(json::Object{});
  auto unset = Download(Body({{"buildNumber", "1"}}));
  EXPECT_EQ(unset.status, 400);
  EXPECT_EQ(unset.error(), "no CI server is configured (hostServices.ciUrl)");
}

TEST_F(JenkinsDownload, JobAndArtifactSegmentsAreEscapedAndDotSegmentsRefused) {
  Services(R"(["alpha", "my svc"])");
  ci_.console = "Starting building: alpha #9\n";
  ci_.jobs["alpha/9"] = {ArtifactsJSON({{"alpha.jar", "../../../secret/alpha.jar"}}), {}};
  ci_.jobs["my%20svc/lastSuccessfulBuild"] = {ArtifactsJSON({{"my svc.jar", "out/my svc.jar"}}),
                                              {{"out/my%20svc.jar", {200, "MY"}}}};
  auto r = Download(Body({{"buildNumber", "42"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.str("output").find(
                "  [FAIL] alpha : invalid artifact path \"../../../secret/alpha.jar\"\n"),
            std::string::npos)
      << r.str("output");
  EXPECT_NE(r.str("output").find(
                "  [OK]   my svc <- my svc.jar  [lastSuccessfulBuild (not in #42 log)]\n"),
            std::string::npos)
      << r.str("output");
  EXPECT_EQ(*ReadFile(Panel("Jenkins_42/my svc.jar")), "MY");
}

class ServicesSetup : public ArtifactRoutes {};

TEST_F(ServicesSetup, AutoTakesTheNewestFolderAndWritesThePropertiesOnce) {
  Services(R"(["billing", "orders", "ghost"])");
  Put(Panel("copy-jars/billing.jar"), "old billing");
  Age(Panel("copy-jars"), 86400);
  Put(Panel("Jenkins_12/billing-2.1.jar"), "new billing");
  Put(Panel("Jenkins_12/billing.jar"), "plain name, sorts after the dash");
  Put(Panel("Jenkins_12/a/orders.jar"), "orders from a sub-folder");
  Put(Panel("Jenkins_12/orders.jar"), "orders at the top");
  Put(Panel("Jenkins_12b/billing.jar"), "not a candidate");
  Put(Panel("jenkins_99/billing.jar"), "not a candidate");
  auto r = Setup(json::Object{});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.str("source"), "Auto");
  EXPECT_EQ(r.str("sourceDir"), "Jenkins_12");
  EXPECT_EQ(StringList(r.json, "configured"), (std::vector<std::string>{"billing", "orders"}));
  EXPECT_EQ(r.str("output"),
            "\nOrganizing services into folder structure...\n"
            "Found artifacts directory: Jenkins_12 [Jenkins]\n"
            "  [+] Configured folder: services/billing\n"
            "      - Copied billing.jar\n"
            "      - Created default application.properties\n"
            "  [+] Configured folder: services/orders\n"
            "      - Copied orders.jar\n"
            "      - Created default application.properties\n"
            "\nDone! Configured 2 service(s).\n");
  EXPECT_EQ(*ReadFile(Panel("services/billing/billing.jar")), "new billing");
  EXPECT_EQ(*ReadFile(Panel("services/orders/orders.jar")), "orders from a sub-folder");
  auto props = ReadFile(Panel("services/billing/application.properties"));
  ASSERT_TRUE(props);
  EXPECT_EQ(*props, defaultPropertiesTemplate("billing", 8080));
  struct stat st;
  ASSERT_EQ(::stat(Panel("services/billing/application.properties").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An edit survives the next set-up.
  Put(Panel("services/billing/application.properties"), "server.port=9999\n");
  auto again = Setup(Body({{"source", " jenkins "}}));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.str("source"), "jenkins");
  EXPECT_NE(again.str("output").find(
                "  [+] Configured folder: services/billing\n      - Copied billing.jar\n"
                "      - Preserved existing application.properties (not overwritten)\n"),
            std::string::npos);
  EXPECT_EQ(*ReadFile(Panel("services/billing/application.properties")), "server.port=9999\n");
  EXPECT_EQ(Names(Panel("services/billing")),
            (std::vector<std::string>{"application.properties", "billing.jar"}));
}

TEST_F(ServicesSetup, SourceChoicesAndNothingFound) {
  Services(R"(["billing"])");
  Put(Panel("Jenkins_3/billing.jar"), "ci");
  auto local = Setup(Body({{"source", "LOCAL"}}));
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_FALSE(json::Get(local.json, "success")->as_bool());
  EXPECT_EQ(json::Get(local.json, "sourceDir"), nullptr);
  EXPECT_EQ(local.str("output"),
            "\nOrganizing services into folder structure...\n"
            "No artifacts found for source 'LOCAL' in ..\n"
            "Download from Jenkins/S3, or 'Collect built' locally, first.\n");
  EXPECT_FALSE(json::Get(Setup(Body({{"source", "s3"}})).json, "success")->as_bool());
  Put(Panel("s3_downloaded_artifacts_20260101-000000/billing-1.jar"), "s3");
  Age(Panel("Jenkins_3"), 3600);
  auto s3 = Setup(Body({{"source", "s3"}}));
  EXPECT_EQ(s3.str("sourceDir"), "s3_downloaded_artifacts_20260101-000000");
  EXPECT_NE(s3.str("output").find("[S3]"), std::string::npos);
  // The default properties carry no credentials of their own.
  auto text = defaultPropertiesTemplate("gateway", defaultServicePort("gateway"));
  EXPECT_NE(text.find("server.port=8181\n"), std::string::npos);
  EXPECT_NE(text.find("spring.datasource.password=\n"), std::string::npos);
  EXPECT_NE(text.find("keycloak.credentials.secret=\n"), std::string::npos);
  EXPECT_NE(text.find("# fill in"), std::string::npos);
  EXPECT_TRUE(text.starts_with("# " + std::string(67, '=') + "\n# Configuration for gateway\n"));
}

TEST_F(ServicesSetup, NoServicesAndRefusals) {
  Put(Panel("copy-jars/x.jar"), "x");
  auto none = Setup(json::Object{});
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.error(),
            "service setup failed: no services defined in config/services.json (add the "
            "environment's key or a \"default\" list)");
  EXPECT_EQ(Setup(json::Object{}, "viewer").status, 403);
  EXPECT_EQ(Call("GET", "/api/services/setup", "", "operator").status, 405);
}

// Collected jars go through set-up into place.
TEST_F(ServicesSetup, CollectThenSetUp) {
  Services(R"(["billing"])");
  Built("billing", {"billing-1.0-exec.jar", "billing-1.0-sources.jar"});
  ASSERT_EQ(Collect(Body({{"action", "CollectAll"}})).status, 200);
  auto r = Setup(Body({{"source", "local"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("sourceDir"), "copy-jars");
  EXPECT_NE(r.str("output").find("Found artifacts directory: copy-jars [local build (copy-jars)]"),
            std::string::npos);
  EXPECT_EQ(*ReadFile(Panel("services/billing/billing.jar")), "jar of billing-1.0-exec.jar");
}

}  // namespace
}  // namespace vl::modules::services::testing
