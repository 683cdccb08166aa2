// The turn loop on a scripted transport, the output clamp and the argument summary.
#include "assistant/loop.h"

#include <gtest/gtest.h>

#include <deque>

namespace vl::assistant {
namespace {

// Answers each model call with the next scripted reply and keeps what it was asked.
class Scripted : public Transport, public Streamer {
 public:
  explicit Scripted(std::deque<Reply> replies) : replies_(std::move(replies)) {}
  Result<Reply> Chat(const Context&, const std::string&, const std::vector<Msg>& msgs,
                     const std::vector<Tool>& tools) override {
    // Recorded before the queue is checked, so a request that fails for want of a reply is counted
    // too.
    tool_counts.push_back(tools.size());
    history_sizes.push_back(msgs.size());
    // A loop that asks more often than scripted gets an error instead of running on; one test uses
    // this as its transport failure.
    if (replies_.empty()) return Fail("no more replies");
    Reply r = replies_.front();
    replies_.pop_front();
    return r;
  }
  Result<Reply> ChatStream(const Context& ctx, const std::string& s, const std::vector<Msg>& m,
                           const std::vector<Tool>& t, const DeltaFn& d) override {
    streamed++;
    // Going through Chat keeps the counts the same for both ways, and the whole text arrives as a
    // single delta.
    auto r = Chat(ctx, s, m, t);
    if (r) d(r->Text);
    return r;
  }
  std::string Name() const override { return "scripted"; }
  std::vector<size_t> tool_counts;
  std::vector<size_t> history_sizes;
  int streamed = 0;

 private:
  std::deque<Reply> replies_;
};

// The reply has text beside its call, so a test can see that text become the answer when the call
// is ignored.
Reply callsTool(std::string name, int64_t in = 10, int64_t out = 5) {
  json::Object args;
  args["envId"] = "prod";
  return Reply{"looking", {ToolCall{"c1", std::move(name), args}}, Usage{in, out, 1}};
}
Reply answers(std::string text, int64_t in = 10, int64_t out = 5) {
  return Reply{std::move(text), {}, Usage{in, out, 1}};
}
std::vector<Tool> tools() { return {Tool{"list_environments", "d", {}}}; }

struct Counting {
  int calls = 0;
  ToolExec exec(std::string output = "[]", bool is_err = false) {
    // The lambda holds this, so the Counting object must outlive the loop that uses it. The
    // "ignored" ID and name let the tests show that the loop replaces them with those of the call.
    return [this, output, is_err](const Context&, const ToolCall&) -> Result<ToolOut> {
      calls++;
      return ToolOut{"ignored", "ignored", output, is_err, false};
    };
  }
};

// The limit and budget are left at 0, which means 8 rounds and no budget. The answer is trimmed
// both in Reply and in the history.
TEST(Loop, FirstReplyWithoutCallsEndsTheTurn) {
  auto t = std::make_shared<Scripted>(std::deque<Reply>{answers("  all good  ")});
  Counting c;
  Loop loop{t, tools(), c.exec()};
  auto r = loop.RunWithImages(Context::Background(), "sys", {}, "hi", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Reply, "all good");
  EXPECT_FALSE(r->Truncated);
  EXPECT_FALSE(r->OverBudget);
  EXPECT_EQ(r->Usage.Requests, 1);
  ASSERT_EQ(r->History.size(), 2u);
  EXPECT_EQ(r->History[1].Text, "all good");
  EXPECT_EQ(c.calls, 0);
}

// With a limit of 1, request 0 offers the single tool and request 1 offers none. The second
// scripted reply still asks for the tool, which must not run.
TEST(Loop, IterationLimitForcesACallWithoutTools) {
  auto t = std::make_shared<Scripted>(
      std::deque<Reply>{callsTool("list_environments"), callsTool("list_environments")});
  Counting c;
  Loop loop{t, tools(), c.exec(), 1};
  auto r = loop.RunWithImages(Context::Background(), "sys", {}, "hi", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(t->tool_counts, (std::vector<size_t>{1, 0}));
  EXPECT_TRUE(r->Truncated);
  EXPECT_FALSE(r->OverBudget);
  EXPECT_EQ(c.calls, 1);  // the calls of the last reply are ignored
  EXPECT_EQ(r->Reply, "looking");
  // Two requests of 10 input tokens; the last one counts although its call is ignored.
  EXPECT_EQ(r->Usage.InputTokens, 20);
  // user, assistant+calls, user+results, final assistant.
  ASSERT_EQ(r->History.size(), 4u);
  EXPECT_EQ(r->History[2].Results.at(0).ID, "c1");
  EXPECT_EQ(r->History[2].Results.at(0).Name, "list_environments");
}

// The first request uses 20000 + 5000 tokens, past the budget of 20000, yet its tool still runs.
// The second request then offers no tools.
TEST(Loop, BudgetSpentInTheFirstCallMakesTheSecondTheLast) {
  auto t = std::make_shared<Scripted>(
      std::deque<Reply>{callsTool("list_environments", 20000, 5000), answers("done")});
  Counting c;
  Loop loop{t, tools(), c.exec(), 8, 20000};
  auto r = loop.RunWithImages(Context::Background(), "sys", {}, "hi", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(t->tool_counts, (std::vector<size_t>{1, 0}));
  EXPECT_TRUE(r->Truncated);
  EXPECT_TRUE(r->OverBudget);
  // 25000 from the first request and 10 + 5 from the last.
  EXPECT_EQ(r->Usage.Total(), 25015);
}

// After the first request 30000 tokens exceed the budget, and i = 1 meets the limit as well.
// Truncated is set, but OverBudget stays false because the limit alone would have ended the turn.
TEST(Loop, BudgetAndLimitTogetherReportTheLimit) {
  auto t = std::make_shared<Scripted>(
      std::deque<Reply>{callsTool("list_environments", 30000, 0), answers("done")});
  Counting c;
  Loop loop{t, tools(), c.exec(), 1, 20000};
  auto r = loop.RunWithImages(Context::Background(), "sys", {}, "hi", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Truncated);
  EXPECT_FALSE(r->OverBudget);
}

// The scripted model names a tool missing from tools(). The executor is not called, but the
// attempt still shows up as a failed step with its arguments.
TEST(Loop, ToolNotOfferedIsRefusedWithoutRunning) {
  auto t =
      std::make_shared<Scripted>(std::deque<Reply>{callsTool("host_processes"), answers("cannot")});
  Counting c;
  Loop loop{t, tools(), c.exec()};
  auto r = loop.RunWithImages(Context::Background(), "sys", {}, "hi", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(c.calls, 0);
  ASSERT_EQ(r->Steps.size(), 1u);
  EXPECT_TRUE(r->Steps[0].Failed);
  EXPECT_EQ(r->Steps[0].Args, "envId=prod");
  // Index 2 follows the operator's message and the model's message with the call.
  const auto& out = r->History[2].Results.at(0);
  EXPECT_EQ(out.Output, kNoSuchTool);
  EXPECT_TRUE(out.IsErr);
}

// White space alone is trimmed to nothing, which brings in the fallback text.
TEST(Loop, EmptyAnswerGetsTheFallback) {
  auto t = std::make_shared<Scripted>(std::deque<Reply>{answers(" \n\t ")});
  Counting c;
  Loop loop{t, tools(), c.exec()};
  auto r = loop.RunWithImages(Context::Background(), "sys", {}, "hi", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reply, kEmptyAnswer);
}

// The executor returns an error instead of a result marked IsErr, so the model gets no second
// request and the tool's name is put before the message.
TEST(Loop, ExecutorErrorEndsTheTurnNamingTheTool) {
  auto t = std::make_shared<Scripted>(std::deque<Reply>{callsTool("list_environments")});
  Loop loop{t, tools(), [](const Context&, const ToolCall&) -> Result<ToolOut> {
              return Fail("assistant routes were not registered");
            }};
  auto r = loop.RunWithImages(Context::Background(), "sys", {}, "hi", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool list_environments: assistant routes were not registered");
}

// A missing transport or executor is reported before the model is asked, so the empty queue of t
// matters in the first case alone.
TEST(Loop, TransportErrorAndMissingPartsFail) {
  Counting c;
  auto t = std::make_shared<Scripted>(std::deque<Reply>{});
  EXPECT_EQ(Loop({t, tools(), c.exec()})
                .RunWithImages(Context::Background(), "s", {}, "hi", {})
                .error()
                .message(),
            "no more replies");
  EXPECT_EQ(Loop({nullptr, tools(), c.exec()})
                .RunWithImages(Context::Background(), "s", {}, "hi", {})
                .error()
                .message(),
            "assistant: no transport configured");
  EXPECT_EQ(Loop({t, tools(), nullptr})
                .RunWithImages(Context::Background(), "s", {}, "hi", {})
                .error()
                .message(),
            "assistant: no tool executor");
}

// The result is marked IsErr, yet the turn goes on to its answer, unlike with an executor error.
TEST(Loop, ResultsAreClampedAndTheCallersHistoryKept) {
  auto t =
      std::make_shared<Scripted>(std::deque<Reply>{callsTool("list_environments"), answers("ok")});
  Counting c;
  Loop loop{t, tools(), c.exec(std::string(20000, 'x'), true)};
  std::vector<Msg> prior{Msg{"user", "before"}, Msg{"assistant", "earlier"}};
  auto r = loop.RunWithImages(Context::Background(), "sys", prior, "hi", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(prior.size(), 2u);
  // Two prior messages, the new question and the model's call come first, so the results are at
  // index 4.
  const auto& out = r->History[4].Results.at(0);
  EXPECT_EQ(out.Output, ClampOutput(std::string(20000, 'x')));
  EXPECT_TRUE(r->Steps.at(0).Failed);
}

// Both zeros stand for the defaults; on_delta is what makes the loop look for a streamer.
TEST(Loop, DeltasGoThroughTheStreamer) {
  auto t = std::make_shared<Scripted>(std::deque<Reply>{answers("streamed")});
  Counting c;
  std::string got;
  Loop loop{t, tools(), c.exec(), 0, 0, [&](std::string_view d) { got += d; }};
  ASSERT_TRUE(loop.RunWithImages(Context::Background(), "sys", {}, "hi", {}));
  EXPECT_EQ(t->streamed, 1);
  EXPECT_EQ(got, "streamed");
}

TEST(ClampOutput, CutsJSONAtTheStartAndLogsAtTheEnd) {
  std::string exact(12000, 'a');
  EXPECT_EQ(ClampOutput(exact), exact);
  // The leading space must not hide the brace, and it stays in the part that is kept.
  std::string doc = " {" + std::string(11999, 'b');  // 12001 bytes of JSON
  std::string clamped = ClampOutput(doc);
  EXPECT_EQ(clamped.substr(0, 12000), doc.substr(0, 12000));
  EXPECT_TRUE(clamped.substr(12000).starts_with("\n[truncated -- the result was too large"));
  EXPECT_TRUE(clamped.ends_with("to see the rest.]"));
  // One byte over the limit: the "L" at the front is what gets lost, as a log keeps its end.
  std::string log = "L" + std::string(12000, 'c');
  EXPECT_EQ(ClampOutput(log),
            "[earlier output omitted -- result was too large; ask for fewer lines or one "
            "service]\n" +
                std::string(12000, 'c'));
}

// Values come from json::Parse, so numbers here are ordinary ones and not marked texts. 100.0 is
// shown as 100 while 2.5 keeps its fraction, and envId leads even when it was written after lines.
TEST(SummarizeArgs, Table) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {"null", ""},
      {"{}", ""},
      {R"({"services":["api","web"],"lines":100})", "services=[api web] lines=100"},
      {R"({"lines":100.0,"envId":"prod","other":1})", "envId=prod lines=100"},
      {R"({"envId":"a b","services":"web"})", "envId=a b services=web"},
      {R"({"lines":2.5})", "lines=2.5"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.args);
    ASSERT_TRUE(v);
    EXPECT_EQ(SummarizeArgs(*v), c.want) << c.args;
  }
}

// The inner call succeeds but its result is marked IsErr, so the start report shows no failure and
// the end report does.
TEST(Observed, ReportsStartAndEnd) {
  std::vector<std::pair<Step, bool>> seen;
  ToolExec inner = [](const Context&, const ToolCall&) -> Result<ToolOut> {
    return ToolOut{"", "", "no", true, false};
  };
  // The pair keeps a copy of the step, which is needed because the same Step is changed before the
  // second report.
  auto exec = Observed(inner, [&](const Step& s, bool done) { seen.emplace_back(s, done); });
  json::Object args;
  args["envId"] = "dev";
  ASSERT_TRUE(exec(Context::Background(), ToolCall{"1", "service.status", args}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].second);
  EXPECT_FALSE(seen[0].first.Failed);
  EXPECT_TRUE(seen[1].second);
  EXPECT_TRUE(seen[1].first.Failed);
  EXPECT_EQ(seen[1].first.Args, "envId=dev");
  // Wrapping a null executor must not yield something callable.
  EXPECT_FALSE(Observed(nullptr, [](const Step&, bool) {}));
}

}  // namespace
}  // namespace vl::assistant
