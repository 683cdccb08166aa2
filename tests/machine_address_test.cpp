// This machine is where a host leads, not how it is spelled: with the panel as a process, the
// machine's own interface addresses and a name the hosts file maps to loopback are this machine
// for an admin token scoped to prod and for an admin whose role is lowered on local and staging.
// They may not point prod there, and once an admin has, nothing they ask runs through prod.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "audit_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/hosts_file.h"
#include "base/testing/temp_dir.h"
#include "monitor_panel.h"
#include "panel_process.h"
#include "scope_panel.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using Reply = vl::testing::PanelReply;

// One spelling of this machine that the resolver or the interfaces make so.
struct Form {
  std::string what, host;
};

// This machine's own addresses besides loopback (the first IPv4 one, as `hostname -I` shows it
// first, and the first global IPv6 one in brackets) and the names /etc/hosts maps to a
// loopback address besides localhost's and the host name's, read at test time. A form the
// machine lacks is left out, saying so.
std::vector<Form> FormsOfThisMachine() {
  std::vector<Form> out;
  std::string v4, v6;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET && v4.empty()) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                    sizeof text);
        if (!std::string_view(text).starts_with("127.")) v4 = text;
      } else if (a->ifa_addr->sa_family == AF_INET6 && v6.empty()) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
          continue;
        }
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        v6 = text;
      }
    }
    ::freeifaddrs(list);
  }
  if (!v4.empty()) {
    out.push_back({"the machine's own address", v4});
  } else {
    std::fprintf(stderr, "no IPv4 address besides loopback: that form is not tried\n");
  }
  if (!v6.empty()) {
    out.push_back({"the machine's IPv6 address in brackets", "[" + v6 + "]"});
  } else {
    std::fprintf(stderr, "no global IPv6 address: that form is not tried\n");
  }
  char buf[256] = {};
  (void)::gethostname(buf, sizeof buf - 1);
  const std::string own = buf;
  bool named = false;
  for (const auto& [address, name] : vl::testing::HostsFileLoopbackNames()) {
    if (name == own) continue;
    out.push_back({"a name the hosts file maps to " + address, name});
    named = true;
    break;
  }
  if (!named) std::fprintf(stderr, "/etc/hosts names no other loopback host: not tried\n");
  return out;
}

// Running (not ended, nor a zombie left by its end).
bool Alive(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

constexpr std::string_view kLocal = R"({"host": "localhost", "id": "local", "type": "linux"})";
constexpr std::string_view kStaging =
    R"({"host": "staging.invalid", "id": "staging", "type": "linux"})";

std::string ProdAt(std::string_view host) {
  return Sprintf(R"({"host": %q, "id": "prod", "type": "linux"})", host);
}
std::string Environments(std::string_view prod_host) {
  return "[" + std::string(kLocal) + "," + ProdAt(prod_host) + "," + std::string(kStaging) + "]";
}

const std::string kHere =
    "this token is not scoped to environment local (environment prod points at this machine)";
const std::string kHereDetail =
    "this token not scoped to environment local (environment prod points at this machine)";
const std::string kLoweredHere =
    "restricted to viewer on environment local: environment prod points at this machine";

// One panel for the file: ada (admin) and pete (admin, viewer on local and staging).
class MachineAddress : public vl::testing::ScopePanelTest {
 protected:
  static void SetUpTestSuite() {
    StartPanel("vl-machine-address",
               {{"ada", "admin", ""}, {"pete", "admin", "local=viewer,staging=viewer"}});
    token_ = new std::string(Token("ci", {"prod"}));
  }
  static void TearDownTestSuite() {
    delete token_;
    StopPanel();
  }

  void SetUp() override {
    ASSERT_FALSE(token_->empty());
    ASSERT_TRUE(WriteFile(Config("environments.json"), Environments("prod.invalid")));
    ASSERT_TRUE(WriteFile(Config("services.json"), R"({"default": ["web"], "prod": ["web"]})"));
    ASSERT_TRUE(WriteFile(Config("custom_actions.json"),
                          Sprintf(R"([{"id": "whoami", "name": "whoami", "command": %q,
                                       "target": "env"}])",
                                  "id > " + Ran())));
    (void)RemoveFile(Ran());
  }

  // Waits until `user` has `count` more refusals than `before`, and gives the new ones.
  static std::vector<json::Value> NewRefusals(const std::string& user, size_t before,
                                              size_t count) {
    EXPECT_TRUE(vl::testing::WaitFor([&] { return Denied(user).size() >= before + count; }, 10s));
    auto all = Denied(user);
    EXPECT_EQ(all.size(), before + count);
    return std::vector<json::Value>(all.begin() + std::min(before, all.size()), all.end());
  }

  static std::string* token_;
};

std::string* MachineAddress::token_ = nullptr;

TEST_F(MachineAddress, PointingProdAtThisMachineIsRefusedAtSave) {
  const auto forms = FormsOfThisMachine();
  ASSERT_FALSE(forms.empty()) << "this machine has none of the forms to try";
  const std::string stored = Doc("environments.json");
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what + ": " + form.host);
    size_t token_before = Denied("token:ci").size(), pete_before = Denied("pete").size();
    auto saved = Call("POST", "/api/environments", *token_, Environments(form.host));
    EXPECT_EQ(saved.status, 403) << saved.body;
    EXPECT_EQ(saved.error(), kHere);
    auto tested =
        Call("POST", "/api/environments/test", *token_,
             json::Write(json::Object{
                 {"envId", "prod"}, {"id", "prod"}, {"host", form.host}, {"type", "linux"}}));
    EXPECT_EQ(tested.status, 403) << tested.body;
    EXPECT_EQ(tested.error(), kHere);
    for (const auto& e : NewRefusals("token:ci", token_before, 2)) {
      EXPECT_EQ(json::GetString(e, "detail"), kHereDetail);
    }

    auto lowered = Call("POST", "/api/environments", "pete", Environments(form.host));
    EXPECT_EQ(lowered.status, 403) << lowered.body;
    EXPECT_EQ(lowered.error(), "changing environment prod requires admin role");
    auto why = NewRefusals("pete", pete_before, 1);
    ASSERT_EQ(why.size(), 1u);
    EXPECT_EQ(json::GetString(why[0], "detail"),
              "changing environment prod requires role admin (" + kLoweredHere + ")");
    EXPECT_EQ(Doc("environments.json"), stored) << "nothing written";
  }
  // A host that leads elsewhere is theirs to save.
  auto moved = Call("POST", "/api/environments", *token_, Environments("203.0.113.7"));
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_NE(Doc("environments.json").find("203.0.113.7"), std::string::npos);
}

TEST_F(MachineAddress, OnceProdLeadsHereNothingRunsThroughItForThem) {
  const auto forms = FormsOfThisMachine();
  ASSERT_FALSE(forms.empty()) << "this machine has none of the forms to try";
  // A process of this machine that a kill through prod would end.
  ProcessSpec spec;
  spec.argv = {"/bin/sleep", "300"};
  auto victim = Process::Start(spec);
  ASSERT_TRUE(victim) << victim.error().message();
  const std::string pid = std::to_string((*victim)->pid());
  const std::string try_body = json::Write(json::Object{
      {"action", json::Object{{"name", "whoami"}, {"command", "id > " + Ran()}, {"target", "env"}}},
      {"envId", "prod"}});
  struct Route {
    std::string method, path, body;
    bool operator_or_more;  // refused to pete too, whose role on local is viewer
  };
  const std::vector<Route> routes = {
      {"POST", "/api/custom-actions/try", try_body, true},
      {"POST", "/api/custom-actions/run", R"({"id": "whoami", "envId": "prod"})", true},
      {"POST", "/api/custom-actions/run", R"({"id": "whoami", "envId": "prod", "stream": true})",
       true},
      {"GET", "/api/files/download?env=prod&path=" + http::QueryEscape(Config("users.json")), "",
       false},
      {"GET", "/api/files/home?env=prod", "", false},
      {"POST", "/api/files/upload/init",
       Sprintf(R"({"envId": "prod", "path": %q, "size": 1})", *data_ + "/uploaded"), true},
      {"POST", "/api/ssh/fs", R"({"action": "list", "envId": "prod", "path": "/"})", false},
      {"GET", "/api/processes?envId=prod", "", false},
      {"POST", "/api/processes/kill", Sprintf(R"({"envId": "prod", "pids": [%s]})", pid), true},
      {"POST", "/api/debug/tunnels",
       Sprintf(R"({"envId": "prod", "target": "127.0.0.1:%d"})", panel_->port()), true},
      {"POST", "/api/portforwards", R"({"envId": "prod", "service": "web", "port": 80})", true},
      {"GET", "/api/logs/download?env=prod&service=web", "", false},
      {"GET", "/api/logs/stream?env=prod&service=web", "", false},
      {"GET", "/api/terminal?env=prod&service=web", "", false},
      {"POST", "/api/services/control",
       R"({"action": "restart", "target": "web", "envId": "prod"})", true},
      {"GET", "/api/services/status?target=web&envId=prod", "", false},
      {"GET", "/api/services/logs?target=web&envId=prod", "", false},
      {"POST", "/api/actions/run", R"({"action": "service.restart", "envId": "prod",
                                       "services": ["web"]})",
       true},
      {"GET", "/api/heapdump/list?envId=prod", "", false},
      {"POST", "/api/heapdump/capture", Sprintf(R"({"envId": "prod", "pid": %s})", pid), true},
      {"POST", "/api/memwatch/start", R"({"envId": "prod"})", false},
      {"POST", "/api/monitor/probe",
       Sprintf(R"({"url": "http://127.0.0.1:%d/api/ping", "env": "prod"})", panel_->port()), false},
      {"POST", "/api/http/request",
       Sprintf(R"({"via": "ssh", "envId": "prod", "method": "GET",
                   "url": "http://127.0.0.1:%d/api/ping"})",
               panel_->port()),
       true},
      {"POST", "/api/environments/test", R"({"envId": "prod"})", true},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what + ": " + form.host);
    auto pointed = Call("POST", "/api/environments", "ada", Environments(form.host));
    ASSERT_EQ(pointed.status, 200) << pointed.body;

    size_t before = Denied("token:ci").size();
    for (const auto& route : routes) {
      auto r = Call(route.method, route.path, *token_, route.body);
      EXPECT_EQ(r.status, 403) << route.path << " " << route.body << ": " << r.body;
      EXPECT_EQ(r.error(), kHere) << route.path;
    }
    for (const auto& e : NewRefusals("token:ci", before, routes.size())) {
      EXPECT_EQ(json::GetString(e, "detail"), kHereDetail) << json::GetString(e, "target");
    }

    size_t pete_before = Denied("pete").size();
    size_t pete_refused = 0;
    for (const auto& route : routes) {
      if (!route.operator_or_more) continue;
      auto r = Call(route.method, route.path, "pete", route.body);
      EXPECT_EQ(r.status, 403) << route.path << ": " << r.body;
      pete_refused++;
    }
    for (const auto& e : NewRefusals("pete", pete_before, pete_refused)) {
      EXPECT_NE(json::GetString(e, "detail").find(kLoweredHere), std::string::npos)
          << json::GetString(e, "target") << ": " << json::GetString(e, "detail");
    }

    // Nothing ran: no action output, the process lives, no tunnel or forward is open, nothing
    // was uploaded.
    EXPECT_FALSE(FileExists(Ran()));
    EXPECT_TRUE(Alive((*victim)->pid())) << "the process was signalled";
    EXPECT_FALSE(FileExists(*data_ + "/uploaded"));
    auto tunnels = json::Parse(Call("GET", "/api/debug/tunnels", "ada").body);
    ASSERT_TRUE(tunnels);
    EXPECT_EQ(json::Write(tunnels->at("tunnels")), "[]");
    auto forwards = json::Parse(Call("GET", "/api/portforwards", "ada").body);
    ASSERT_TRUE(forwards);
    EXPECT_EQ(json::Write(forwards->at("forwards")), "[]");
  }

  // A token that reaches local goes on to prod's host (which serves no SSH here).
  const std::string with_local = Token("ops", {"prod", "local"});
  auto through = Call("POST", "/api/custom-actions/try", with_local, try_body);
  EXPECT_EQ(through.status, 200) << through.body;
  EXPECT_EQ(through.body.find("not scoped"), std::string::npos) << through.body;
  (*victim)->Signal(SIGKILL);
  (void)(*victim)->Wait(Context::Background(), nullptr);
}

}  // namespace
}  // namespace vl
