/*
 * Runs real shell lines through the guard around local kubectl calls and checks when it stops,
 * refuses or delays them. The commands merely echo the word kubectl, so no cluster is needed.
 * Holds belong to an environment and outlive a single call, so the tests use different ids to keep
 * one test's hold out of another. Most tests replace the guard's clock to let holds and cache
 * entries expire without waiting, while process limits still run in real time. The last tests
 * cover the sign-in watch and the two namespace caches.
 */
#include "api/core/exec/kubectl_guard.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/core/config/cfg_testing.h"
#include "api/core/exec/exec.h"
#include "base/files.h"

namespace vl::api::core {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, installed for one test.
class FakeNow {
 public:
  // The installed function captures this object, so the destructor must put the saved clock back
  // before the object is gone.
  FakeNow() : saved_(kubectlClock()) {
    kubectlClock() = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  ~FakeNow() { kubectlClock() = saved_; }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::function<Time()> saved_;
  // Guards now_, because a guarded run may read the clock from another thread while the test
  // advances it.
  std::mutex mu_;
  Time now_ = FromUnix(1'700'000'000);
};

// The blanks around the kubeconfig path are deliberate: the first test compares this environment
// with one that has none.
actions::Env LocalK8s(std::string id) {
  actions::Env e;
  e.ID = std::move(id);
  e.Type = "k8s";
  e.Host = "localhost";
  e.Kubeconfig = " /k/config ";
  return e;
}

TEST(KubectlGuard, DeviceCodePromptKillsTheRunAndHoldsTheEnvironment) {
  FakeNow clock;
  auto env = LocalK8s("aks");
  // Real time, not the fake clock: it shows that the process was killed well before its 60 s sleep
  // or the 2 min limit ended.
  auto start = std::chrono::steady_clock::now();
  // The prompt arrives in two writes; the watch still sees it. "echo kubectl" sends the line
  // through the guard.
  auto r = RunEnvCommandTimeout(
      nullptr,
      "echo kubectl && printf 'To Sign In, use a web '; sleep 0.2; "
      "printf 'browser to open the page https://microsoft.com/devicelogin\\n'; sleep 60",
      2min, env);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(ErrKubectlDeviceCode()));
  // Output written before the kill is still handed back.
  EXPECT_NE(r.output.find("kubectl\n"), std::string::npos);

  // The fake clock has not moved since the hold began, so the message reports the full 60 s.
  auto refused = RunEnvCommandTimeout(nullptr, "kubectl get ns", 2min, env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->message(),
            "kubectl stopped at an interactive Azure sign-in; the panel is holding kubectl off for "
            "this environment for 60s so it does not queue more processes on the same sign-in");
  // The same id with another context is another hold.
  auto other = env;
  other.Context = "dev";
  EXPECT_FALSE(kubectlHeldOff(other));
  // Trimming: the same kubeconfig without blanks shares the hold.
  auto same = env;
  same.Kubeconfig = "/k/config";
  EXPECT_TRUE(kubectlHeldOff(same));

  // After 59 of 60 seconds one is left; at exactly 60 the hold is over, so the end of the period
  // is exclusive.
  clock.Advance(59s);
  EXPECT_NE(kubectlHeldOff(env)->message().find("for 1s so"), std::string::npos);
  clock.Advance(1s);
  EXPECT_FALSE(kubectlHeldOff(env));
}

TEST(KubectlGuard, HoldsAreKeptByOrdinaryFailuresAndClearedBySuccess) {
  FakeNow clock;
  auto env = LocalK8s("prod");
  holdKubectl("kubectl timed out after 2m0s", env);
  auto refused = runLocalKubectl("echo kubectl", 10s, env);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error->message().starts_with("kubectl timed out after 2m0s; the panel"));

  // One second past the 60 s hold, so the next command really runs and its own failure is
  // returned.
  clock.Advance(61s);
  auto failed = runLocalKubectl("echo kubectl; exit 1", 10s, env);
  EXPECT_EQ(failed.error->message(), "exit status 1: kubectl");
  // The expired hold was removed by the check; set a fresh one and fail ordinarily again.
  holdKubectl("why", env);
  clock.Advance(61s);
  EXPECT_FALSE(kubectlHeldOff(env));
  holdKubectl("why", env);
  releaseKubectl(env);
  EXPECT_FALSE(kubectlHeldOff(env));

  // A successful run leaves no hold behind.
  auto ok = runLocalKubectl("echo kubectl", 10s, env);
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(kubectlHeldOff(env));
}

TEST(KubectlGuard, TimeOutHoldsWithTheRoundedRunTime) {
  FakeNow clock;
  auto env = LocalK8s("slow");
  auto r = runLocalKubectl("echo kubectl; sleep 60", 1s, env);
  ASSERT_FALSE(r.ok());
  // The run gets at least 5 s however short the caller's limit.
  EXPECT_EQ(r.error->message(), "timed out after 5s");
  auto held = kubectlHeldOff(env);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->message().starts_with("kubectl timed out after 5s; the panel is holding"));
  releaseKubectl(env);

  // The second argument is time already used: 120 - 118 leaves 2 s, which is raised to the 5 s
  // minimum, while 120 - 10 leaves 110 s as it is.
  EXPECT_EQ(kubectlRunTime(2min, 118s), 5s);
  EXPECT_EQ(kubectlRunTime(2min, 10s), 110s);
}

// Four runs occupy the slots, each for its own environment, so the fifth is delayed by the shared
// limit and not by a hold.
TEST(KubectlGuard, AFifthRunWaitsForASlot) {
  std::vector<std::future<actions::RunResult>> busy;
  testutil::TempDir tmp;
  for (int i = 0; i < 4; i++) {
    auto env = LocalK8s("busy-" + std::to_string(i));
    // The explicit async policy starts a thread at once; a deferred call would not run until get()
    // and would never take a slot.
    busy.push_back(std::async(std::launch::async, [env, i, &tmp] {
      // Each run marks that it holds its slot, then waits for the test to let it go.
      return runLocalKubectl("echo kubectl > " + tmp.File("started-" + std::to_string(i)) +
                                 "; while [ ! -e " + tmp.File("release") +
                                 " ]; do sleep 0.05; done",
                             60s, env);
    }));
  }
  // All four markers must exist before the fifth run starts, or it could find a free slot. Each
  // wait gives up after 400 polls of 25 ms, about 10 s.
  for (int i = 0; i < 4; i++) {
    for (int t = 0; t < 400 && !FileExists(tmp.File("started-" + std::to_string(i))); t++) {
      std::this_thread::sleep_for(25ms);
    }
  }
  // The 1 s limit applies unchanged to the wait for a slot; the 5 s minimum concerns commands that
  // have started.
  auto fifth = runLocalKubectl("echo kubectl > " + tmp.File("fifth-ran"), 1s, LocalK8s("fifth"));
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error->message(),
            "timed out after 1s waiting for other kubectl commands to finish");
  EXPECT_FALSE(FileExists(tmp.File("fifth-ran")));  // nothing started

  ASSERT_TRUE(WriteFile(tmp.File("release"), ""));
  for (auto& f : busy) EXPECT_TRUE(f.get().ok());
  // The same environment works right away, so timing out in the queue did not place a hold on it.
  EXPECT_TRUE(runLocalKubectl("echo kubectl", 10s, LocalK8s("fifth")).ok());
}

TEST(KubectlGuard, WatchSeesPromptsAcrossWritesAndKeepsAShortTail) {
  auto w = newSignInWatch();
  w->Write(std::string(10000, 'x'));
  w->Write("... TO SIGN IN, USE A WEB");
  EXPECT_FALSE(w->fired());
  // The phrase is complete only with this third write, in capitals, and Write still reports all 8
  // bytes as taken.
  EXPECT_EQ(w->Write(" BROWSER"), 8u);
  EXPECT_TRUE(w->fired());
  EXPECT_TRUE(w->done().Done());

  auto w2 = newSignInWatch();
  w2->Write("open https://microsoft.com/dev");
  w2->Write("icelogin and enter");
  EXPECT_TRUE(w2->fired());
}

// Supplies the scope string by which the caches tell workspaces apart.
class Scoped : public cfgstore::UnresolvedStore, public cfgstore::Scoped {
 public:
  explicit Scoped(std::string s) : s_(std::move(s)) {}
  std::string Scope() const override { return s_; }

 private:
  std::string s_;
};

TEST(K8sCaches, NamespaceCatalog) {
  FakeNow clock;
  Scoped ws1("ws-1"), ws2("ws-2");
  auto env = LocalK8s("cat");
  NoteK8sNamespaceCatalog(ws1, 12, env);
  EXPECT_EQ(K8sNamespaceCatalogSize(ws1, env), 12);
  EXPECT_EQ(K8sNamespaceCatalogSize(ws2, env), 0);  // workspaces never share
  // A count of zero does not replace the known 12.
  NoteK8sNamespaceCatalog(ws1, 0, env);
  EXPECT_EQ(K8sNamespaceCatalogSize(ws1, env), 12);
  // Past the entry's lifetime the answer is 0, the same as for a catalog that was never noted.
  clock.Advance(16min);
  EXPECT_EQ(K8sNamespaceCatalogSize(ws1, env), 0);
}

TEST(K8sCaches, ContextNamespace) {
  FakeNow clock;
  Scoped ws("ws-ctx");
  auto env = LocalK8s("ctx");
  int runs = 0;
  bool fail = false;
  actions::Runner runner = [&](const std::string& cmd) {
    runs++;
    EXPECT_NE(cmd.find("config view --minify"), std::string::npos);
    if (fail) return actions::RunResult{"", Error("exit status 1")};
    return actions::RunResult{"shop\n", std::nullopt};
  };
  EXPECT_EQ(K8sContextNamespace(ws, runner, env), "shop");
  EXPECT_EQ(K8sContextNamespace(ws, runner, env), "shop");
  EXPECT_EQ(runs, 1);
  // Expires the cached name, so both failing lookups below reach the runner: 1 + 2 = 3 runs.
  clock.Advance(61s);
  fail = true;
  EXPECT_EQ(K8sContextNamespace(ws, runner, env), "");
  EXPECT_EQ(K8sContextNamespace(ws, runner, env), "");
  EXPECT_EQ(runs, 3);  // failures are not cached
  // Another environment type gets an empty name without the runner being called.
  actions::Env docker = env;
  docker.Type = "docker";
  EXPECT_EQ(K8sContextNamespace(ws, runner, docker), "");
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace vl::api::core
