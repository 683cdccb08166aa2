// The Kubernetes readings of the action route over sshd and a fake kubectl: a status reading
// streamed as newline-delimited JSON, each namespace's line flushed as it finishes and read by
// the client before the next namespace has answered.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "api/modules/services/services_test_support.h"
#include "base/format.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Answer = testing::FakeTools::Answer;

// The refusal as kubectl words it, with a placeholder for the namespace. The fakes print it, and
// the panel is expected to reduce it to the short code "forbidden".
constexpr std::string_view kForbidden =
    "Error from server (Forbidden): deployments.apps is forbidden: User \"ci\" cannot list "
    "resource \"deployments\" in API group \"apps\" in the namespace \"%s\"\n";

// Gives the tests one Kubernetes environment, "multi", that watches three namespaces, and a client
// that can look at an answer while it is still arriving.
class K8sReads : public testing::ServicesPanel {
 protected:
  void SetUp() override {
    testing::ServicesPanel::SetUp();
    // A fatal failure or a skip in the base SetUp leaves only that function, so it must be checked
    // here before the environments are written.
    if (HasFatalFailure() || IsSkipped()) return;
    json::Array envs;
    auto multi = SshEnv("multi", "");
    multi["namespace"] = "alpha,beta,gamma";
    envs.push_back(multi);
    WriteEnvironments(envs);
  }

  // The "stream" key is left out rather than set to false, so the plain request is one from a
  // client that does not know the flag.
  json::Object Status(bool stream, std::string action = "service.status") {
    json::Object o;
    o["action"] = std::move(action);
    o["envId"] = "multi";
    o["runtime"] = "k8s";
    o["namespaces"] = json::Array{"alpha", "beta", "gamma"};
    if (stream) o["stream"] = true;
    return o;
  }

  // A parsed line with the time since the request began, which lets a test prove that lines came
  // before the end of the answer.
  struct Line {
    json::Value value;
    Steady::duration at;
  };
  // Posts the request and hands every complete line to `on_line` the moment it arrives.
  std::vector<Line> Stream(const json::Object& body,
                           const std::function<void(const json::Value&)>& on_line, int* status,
                           std::string* content_type) {
    std::vector<Line> lines;
    std::string pending;
    auto start = Steady::now();
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = server_->URL("/api/actions/run");
    req.body = json::Write(body);
    // Longer than two gated fakes waiting out 30 s each, so missing flushes show up in the test's
    // own time check and not as a client timeout.
    req.timeout = 90s;
    req.header.Set("Authorization", "Bearer " + tokens_["viewer"]);
    req.on_body = [&](std::string_view chunk) {
      pending.append(chunk);
      // Chunks need not end where lines do, so text is collected until a newline shows up. The
      // chunks {"a":1}\n{"b" and :2}\n give one line after the first chunk and the second line
      // after the next.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string text = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        auto v = json::Parse(text);
        EXPECT_TRUE(v) << text;
        // A bad line is recorded as a failure and skipped, so that the lines after it are still
        // collected.
        if (!v) continue;
        lines.push_back({*v, Steady::now() - start});
        on_line(*v);
      }
      return true;
    };
    auto res = http::Do(req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (res) {
      *status = res->status;
      *content_type = res->header.Get("Content-Type");
    }
    // Text left over here would mean that the last line came without its newline.
    EXPECT_TRUE(pending.empty()) << pending;
    return lines;
  }
};

std::string PartNamespace(const json::Value& line) {
  return json::GetString(line.at("part").at("namespaces").at(0), "name");
}

TEST_F(K8sReads, AStreamedStatusArrivesNamespaceByNamespace) {
  // Each later namespace answers only once the client has read the line of the one before, so
  // the reading can only finish when every line is flushed at once.
  fakes_->Rule("kubectl", "-n alpha get deploy -o go-template=*",
               "alpha/web@@1/1@@80 \nalpha/api@@0/1@@\n");
  // The last field names the mark this answer waits for; the client's callback sets it with Touch
  // once it has read alpha's line.
  fakes_->Rule("kubectl", "-n beta get deploy -o go-template=*",
               Answer{"beta/cart@@2/2@@8080 \n", 0, false, "go-beta"});
  fakes_->Rule("kubectl", "-n gamma get deploy -o go-template=*",
               Answer{Sprintf(kForbidden, "gamma"), 1, true, "go-gamma"});

  int status = 0;
  std::string content_type;
  auto start = Steady::now();
  auto lines = Stream(
      Status(true),
      [&](const json::Value& line) {
        // The closing line has no "part", and PartNamespace would find nothing to read in it.
        if (!line.as_object().contains("part")) return;
        std::string ns = PartNamespace(line);
        if (ns == "alpha") fakes_->Touch("go-beta");
        if (ns == "beta") fakes_->Touch("go-gamma");
      },
      &status, &content_type);
  auto took = Steady::now() - start;

  EXPECT_EQ(status, 200);
  EXPECT_EQ(content_type, "application/x-ndjson; charset=utf-8");
  // Without flushing, the fakes would wait out their 30 s before answering.
  EXPECT_LT(took, 20s);
  // Three parts and the closing line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(PartNamespace(lines[0].value), "alpha");
  EXPECT_EQ(PartNamespace(lines[1].value), "beta");
  EXPECT_EQ(PartNamespace(lines[2].value), "gamma");
  for (int i = 0; i < 3; ++i) {
    const auto& part = lines[i].value.at("part");
    EXPECT_EQ(part.at("of").as_int64(), 3);
    EXPECT_LT(lines[i].at, lines[3].at);
  }
  const auto& alpha = lines[0].value.at("part");
  EXPECT_EQ(alpha.at("rows").as_array().size(), 2u);
  EXPECT_EQ(alpha.at("rows").at(0).as_string(), "alpha/web@@1/1@@80 ");
  const auto& gamma = lines[2].value.at("part");
  // A namespace that failed has null rows, not an empty list, and carries its error inside its own
  // part.
  EXPECT_TRUE(gamma.at("rows").is_null());
  EXPECT_EQ(json::GetString(gamma.at("namespaces").at(0), "error"), "forbidden");

  const auto& last = lines[3].value;
  EXPECT_TRUE(last.at("done").as_bool());
  // The text joins alpha's two rows and beta's one in namespace order; gamma adds nothing.
  EXPECT_EQ(json::GetString(last, "output"),
            "alpha/web@@1/1@@80 \nalpha/api@@0/1@@\nbeta/cart@@2/2@@8080 \n");
  EXPECT_EQ(last.at("k8s").at("namespaces").as_array().size(), 3u);
  // One refused namespace out of three does not fail the reading as a whole.
  EXPECT_FALSE(last.as_object().contains("error"));
}

// The headers leave before the first namespace is read, so even a reading that fails everywhere
// keeps its 200, and the client has to look at the last line.
TEST_F(K8sReads, AStreamThatFailsEverywhereStillAnswers200WithTheErrorLast) {
  for (const char* ns : {"alpha", "beta", "gamma"}) {
    fakes_->Fail("kubectl", Sprintf("-n %s get deploy*", ns), Sprintf(kForbidden, ns));
  }
  int status = 0;
  std::string content_type;
  auto lines = Stream(
      Status(true), [](const json::Value&) {}, &status, &content_type);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[3].value.at("done").as_bool());
  EXPECT_FALSE(json::GetString(lines[3].value, "error").empty());

  // The same reading unstreamed answers 500 with the error.
  auto plain = Run(Status(false), "viewer");
  EXPECT_EQ(plain.status, 500);
  EXPECT_FALSE(plain.error().empty());
}

TEST_F(K8sReads, UsageReadsIgnoreTheStreamFlag) {
  for (const char* ns : {"alpha", "beta", "gamma"}) {
    fakes_->Rule("kubectl", Sprintf("-n %s top pod --no-headers", ns),
                 Sprintf("%s-pod-1 3m 20Mi\n", ns));
  }
  auto r = Run(Status(true, "service.stats"), "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  // A "done" key would show that the usage reading had taken the streaming path.
  EXPECT_FALSE(r.json.as_object().contains("done"));
  // The fake prints "beta-pod-1 3m 20Mi" without a namespace; the reading puts "beta" in front, so
  // that rows of different namespaces can be told apart.
  EXPECT_NE(json::GetString(r.json, "output").find("beta beta-pod-1 3m 20Mi"), std::string::npos)
      << r.body;
}

TEST_F(K8sReads, ANamespaceTheEnvironmentDoesNotWatchIsRefusedBeforeAnyCommand) {
  auto req = Status(false);
  req["namespaces"] = json::Array{"delta"};
  auto r = Run(req, "viewer");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "environment \"multi\" does not watch namespace \"delta\"");
  // The environment names its namespaces, so not even the context's namespace has to be looked up,
  // and the refusal comes without a single kubectl call.
  EXPECT_TRUE(fakes_->Calls("kubectl").empty());
}

}  // namespace
}  // namespace vl::modules::services
