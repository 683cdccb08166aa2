// The in-memory conversations: the 40-message cut, the image cap, owners and idle expiry.
#include "assistant/session.h"

#include <gtest/gtest.h>

namespace vl::assistant {
namespace {

using namespace std::chrono_literals;

Msg op(std::string text) { return Msg{"user", std::move(text)}; }
Msg model(std::string text) { return Msg{"assistant", std::move(text)}; }
Msg results() { return Msg{"user", "", {}, {ToolOut{"1", "t", "out"}}}; }

std::vector<Image> images(std::string prefix, int n) {
  std::vector<Image> out;
  for (int i = 1; i <= n; i++)
    out.push_back(Image{prefix + std::to_string(i), "image/png", "AA=="});
  return out;
}

TEST(SessionStore, FortyMessageCutStartsAtAnOperatorMessage) {
  struct Case {
    std::string name;
    std::vector<Msg> msgs;
    size_t kept;
    std::string first;
  };
  std::vector<Case> cases;
  {
    std::vector<Msg> m{model("m0"), op("o1")};
    for (int i = 2; i < 41; i++) m.push_back(i % 2 ? op("o" + std::to_string(i)) : model("m"));
    cases.push_back({"41 with an operator message second", m, 40, "o1"});
  }
  {
    std::vector<Msg> m;
    for (int i = 0; i < 45; i++) m.push_back(op("o" + std::to_string(i)));
    for (int i = 5; i < 10; i++) m[i] = i % 2 ? model("m") : results();
    cases.push_back({"45 with model messages and results at 5 to 9", m, 35, "o10"});
  }
  {
    std::vector<Msg> m{op("first")};
    for (int i = 0; i < 44; i++) m.push_back(i % 2 ? model("m") : results());
    cases.push_back({"no operator message among the last 40", m, 0, ""});
  }
  {
    std::vector<Msg> m{op("a"), model("b")};
    cases.push_back({"short", m, 2, "a"});
  }
  for (const auto& c : cases) {
    SessionStore store;
    store.Save("s", {"", "alice"}, c.msgs);
    auto got = store.Load("s", {"", "alice"});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->size(), c.kept) << c.name;
    if (!got->empty()) {
      EXPECT_EQ(got->front().Text, c.first) << c.name;
    }
  }
}

TEST(CapImages, KeepsTheEightNewestAndNamesTheRest) {
  std::vector<Msg> msgs{Msg{"user", "oldest", {}, {}, images("a", 3)},
                        Msg{"user", "", {}, {}, images("b", 4)},
                        Msg{"user", "newest", {}, {}, images("c", 3)}};
  auto out = capImages(msgs);
  EXPECT_EQ(out[2].Images.size(), 3u);
  EXPECT_EQ(out[1].Images.size(), 4u);
  ASSERT_EQ(out[0].Images.size(), 1u);
  EXPECT_EQ(out[0].Images[0].Name, "a3");
  EXPECT_EQ(out[0].Text, "oldest\n[image no longer attached: a1, a2]");

  std::vector<Msg> lost{Msg{"user", "", {}, {}, images("x", 2)},
                        Msg{"user", "t", {}, {}, images("y", 8)}};
  auto out2 = capImages(lost);
  EXPECT_TRUE(out2[0].Images.empty());
  EXPECT_EQ(out2[0].Text, "[image no longer attached: x1, x2]");
  EXPECT_EQ(out2[1].Text, "t");
}

TEST(SessionStore, OwnersAreWorkspaceAndUser) {
  SessionStore store;
  Owner alice{"", "alice"}, bob{"", "bob"}, other_alice{"acme", "alice"};
  store.Save("s", alice, {op("alice's")});
  EXPECT_FALSE(store.Load("s", bob));
  EXPECT_FALSE(store.Load("s", other_alice));
  // Another owner's Save of the same id stores beside it, never over it.
  store.Save("s", other_alice, {op("acme alice's")});
  store.Save("s", bob, {op("bob's")});
  EXPECT_EQ(store.Load("s", alice)->at(0).Text, "alice's");
  EXPECT_EQ(store.Load("s", other_alice)->at(0).Text, "acme alice's");
  EXPECT_EQ(store.Load("s", bob)->at(0).Text, "bob's");
  store.Reset("s", bob);
  EXPECT_FALSE(store.Load("s", bob));
  EXPECT_TRUE(store.Load("s", alice));
  // The copy handed out is the caller's own.
  auto copy = store.Load("s", alice);
  copy->push_back(op("more"));
  EXPECT_EQ(store.Load("s", alice)->size(), 1u);
}

TEST(SessionStore, IdleSessionsGoAtTheNextLoadOrSave) {
  FakeClock clock(Time{} + std::chrono::hours(1000));
  SessionStore store(clock);
  Owner a{"", "a"};
  store.Save("old", a, {op("x")});
  store.Save("kept", a, {op("y")});
  clock.Advance(3h);
  ASSERT_TRUE(store.Load("kept", a));  // renews "kept" only
  clock.Advance(1h + 1s);
  store.Reset("other", a);  // Reset does not sweep
  EXPECT_FALSE(store.Load("old", a));
  EXPECT_TRUE(store.Load("kept", a));
}

}  // namespace
}  // namespace vl::assistant
