// The hosted transport against a loopback fake of the Messages API, and its readers.
#include "assistant/anthropic.h"

#include <gtest/gtest.h>

#include "assistant/fake_model.h"
#include "base/testing/scoped_env.h"

namespace vl::assistant {
namespace {

using namespace std::chrono_literals;
using testing::FakeModel;
using testing::SSE;

// Options are filled by position: the fake's address as `base_url`, a null `address_rule` so that
// no connection is refused, and `panel_endpoint` left false. The key and model literals reappear
// in the header and body that RequestBodyAndHeadersExactly compares, so change them together.
std::shared_ptr<Transport> transportTo(const FakeModel& fake, Duration timeout = 10s) {
  return NewAnthropic("sk-test", "claude-test", timeout, {fake.Base(), nullptr});
}
// The cast to a reference throws std::bad_cast if the transport cannot stream, so a test stops
// there instead of going on with a null pointer. The result does not own the transport; in
// `streamer(transportTo(fake)).ChatStream(...)` the temporary shared_ptr lives to the end of the
// full expression, which covers the call.
Streamer& streamer(const std::shared_ptr<Transport>& t) { return dynamic_cast<Streamer&>(*t); }

// One message of each shape the request body has to render: a user text with an image, an
// assistant text with two tool calls, a user turn holding nothing but tool results, and a blank
// one. The second call's arguments are null on purpose, since the wire format wants an object
// there; the expected body shows `"input":{}`.
std::vector<Msg> conversation() {
  json::Object args;
  args["envId"] = "prod";
  return {
      Msg{"user", "what is <this>?", {}, {}, {Image{"shot.png", "image/png", "iVBO"}}},
      Msg{"assistant",
          "checking",
          {ToolCall{"tu1", "service.status", args},
           ToolCall{"tu2", "list_environments", json::Value()}}},
      Msg{"user",
          "",
          {},
          {ToolOut{"tu1", "service.status", "ok", false},
           ToolOut{"tu2", "list_environments", "no", true}}},
      Msg{"user", "   "},  // carries nothing: left out
  };
}

// The body is compared as text rather than as parsed JSON, so key order, escaping and the omission
// of empty parts are all pinned.
TEST(Anthropic, RequestBodyAndHeadersExactly) {
  FakeModel fake;
  fake.PushJSON(R"({"content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn"})");
  Tool tool{"list_environments", "List them.", json::Object{{"type", "object"}}};
  auto r = transportTo(fake)->Chat(Context::SystemReach(), "sys", conversation(), {tool});
  ASSERT_TRUE(r) << r.error().message();
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("x-api-key"), "sk-test");
  EXPECT_EQ(seen[0].header.Get("anthropic-version"), "2023-06-01");
  // The key travels in `x-api-key` alone; a bearer header must not appear beside it.
  EXPECT_EQ(seen[0].header.Get("Authorization"), "");
  EXPECT_EQ(
      seen[0].body,
      R"({"model":"claude-test","max_tokens":4096,"system":"sys","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"Attached image: shot.png"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},)"
      R"({"type":"text","text":"what is \u003cthis\u003e?"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"checking"},)"
      R"({"type":"tool_use","id":"tu1","name":"service.status","input":{"envId":"prod"}},)"
      R"({"type":"tool_use","id":"tu2","name":"list_environments","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":"ok","is_error":false},)"
      R"({"type":"tool_result","tool_use_id":"tu2","content":"no","is_error":true}]}],)"
      R"("tools":[{"name":"list_environments","description":"List them.","input_schema":{"type":"object"}}]})");
  // Without tools the `tools` key disappears, while an empty message list stays as `[]`. `stream`
  // is written last, and the body above shows that it is absent when not streaming.
  EXPECT_EQ(anthropicRequestBody("m", "s", {}, {}, true),
            R"({"model":"m","max_tokens":4096,"system":"s","messages":[],"stream":true})");
}

// Each row is a complete answer body with the reply it must settle to. Text blocks are joined with
// nothing between them and the thinking block is skipped. A refusal replaces the text and drops
// the call; the length limit keeps the partial text, adds a notice and drops the call too. The
// `tool_use` row alone hands its call on.
TEST(Anthropic, OneShotAnswers) {
  struct Case {
    std::string body, text;
    size_t calls;
    // `in` is the sum of plain and cached input: the first row gives 5 + 100 + 200 = 305. A
    // fractional count is cut, not rounded, so 12.9 counts as 12.
    int64_t in, out;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"disk is"},{"type":"thinking","text":"x"},{"type":"text","text":" full"}],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":7,"cache_creation_input_tokens":100,"cache_read_input_tokens":200}})",
       "disk is full", 0, 305, 7},
      {R"({"content":[{"type":"tool_use","id":"a","name":"list_environments","input":{"x":1}}],"stop_reason":"refusal"})",
       "The model declined to answer this request.", 0, 0, 0},
      {R"({"content":[{"type":"text","text":"partial "},{"type":"tool_use","id":"a","name":"t","input":{}}],"stop_reason":"max_tokens"})",
       "partial \n\n[The reply was cut off at the model's length limit.]", 0, 0, 0},
      {R"({"content":[{"type":"tool_use","id":"a","name":"t","input":{"n":1}}],"stop_reason":"tool_use"})",
       "", 1, 0, 0},
      // Counts past any real figure (a float no int64 holds, a huge or negative whole number)
      // count nothing rather than overflowing the sums.
      {R"({"content":[{"type":"text","text":"x"}],"stop_reason":"end_turn","usage":{"input_tokens":1e300,"output_tokens":-3,"cache_creation_input_tokens":9223372036854775807,"cache_read_input_tokens":18446744073709551615}})",
       "x", 0, 0, 0},
      {R"({"content":[{"type":"text","text":"x"}],"stop_reason":"end_turn","usage":{"input_tokens":12.9,"output_tokens":4}})",
       "x", 0, 12, 4},
  };
  for (const auto& c : cases) {
    auto r = decodeAnthropicAnswer(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->Text, c.text) << c.body;
    EXPECT_EQ(r->Calls.size(), c.calls) << c.body;
    EXPECT_EQ(r->usage.InputTokens, c.in);
    EXPECT_EQ(r->usage.OutputTokens, c.out);
    EXPECT_EQ(r->usage.Requests, 1);
  }
  // Four ways to miss the expected shape: no JSON, a top level that is no object, `content` that
  // is no array, and a block that is no object. Only the prefix is checked, so the detail after it
  // may change freely.
  for (std::string bad : {"not json", "[1]", R"({"content":"text"})", R"({"content":[1]})"}) {
    auto r = decodeAnthropicAnswer(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("unexpected response from the model endpoint: "))
        << r.error().message();
  }
}

// The three queued answers are taken in the order they were pushed: 401, 502, 429. Each shows a
// different source for the error text.
TEST(Anthropic, ErrorStatuses) {
  FakeModel fake;
  fake.PushJSON(
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
      401);
  // Trimming comes before the cut to 300 characters. The trimmed text is 299 + 2 = 301 long, so
  // exactly the `c` is lost; cutting first would spend two of the 300 on the leading blanks and
  // lose the `b` as well.
  std::string plain = "  " + std::string(299, 'a') + "bc" + "  ";
  fake.Push({502, "text/plain", {plain}, {}});
  // An empty message counts as no message, so the error falls back to the raw body instead of
  // ending after the colon.
  fake.PushJSON(R"({"error":{"message":""}})", 429);
  auto t = transportTo(fake);
  auto r1 = t->Chat(Context::SystemReach(), "s", {Msg{"user", "hi"}}, {});
  EXPECT_EQ(r1.error().message(), "model endpoint returned 401: invalid x-api-key");
  auto r2 = t->Chat(Context::SystemReach(), "s", {Msg{"user", "hi"}}, {});
  EXPECT_EQ(r2.error().message(), "model endpoint returned 502: " + std::string(299, 'a') + "b");
  // A status other than 200 is settled before any event is read: the streaming call gives the same
  // kind of error as the one-shot call, and the callback must not run.
  auto r3 = streamer(t).ChatStream(Context::SystemReach(), "s", {Msg{"user", "hi"}}, {},
                                   [](std::string_view) { ADD_FAILURE() << "no delta"; });
  EXPECT_EQ(r3.error().message(), R"(model endpoint returned 429: {"error":{"message":""}})");
}

TEST(Anthropic, UnreachableAndRefusedEndpoints) {
  // The test relies on nothing listening on loopback port 1, so that connecting fails at once and
  // not by time-out.
  auto t = NewAnthropic("k", "m", 5s, {"http://127.0.0.1:1", nullptr});
  auto r = t->Chat(Context::SystemReach(), "s", {Msg{"user", "hi"}}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot reach the model endpoint: "));
  FakeModel fake;
  // The fake is up and would answer, so the failure can come from the rule alone. Its text has to
  // survive at the end of the message, and the empty request list proves that the refusal came
  // before anything was sent.
  auto refused = NewAnthropic("k", "m", 5s,
                              {fake.Base(), [](const std::string& addr) -> Result<void> {
                                 return Fail("this address is not reachable from workspace mode");
                               }});
  auto r2 = streamer(refused).ChatStream(Context::SystemReach(), "s", {Msg{"user", "hi"}}, {},
                                         [](std::string_view) {});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().message().starts_with("cannot reach the model endpoint: "));
  EXPECT_TRUE(r2.error().message().ends_with("this address is not reachable from workspace mode"));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(Anthropic, BaseAddressFromTheEnvironment) {
  {
    // Both trailing slashes go, while the gateway's own path `/gw` stays. The inner block ends
    // this override before the next one is made.
    vl::testing::ScopedEnv env("VL_ASSISTANT_BASE_URL", "http://127.0.0.1:9/gw//");
    EXPECT_EQ(ModelBaseURL(), "http://127.0.0.1:9/gw");
  }
  // A variable that is set but empty counts as unset.
  vl::testing::ScopedEnv env("VL_ASSISTANT_BASE_URL", "");
  EXPECT_EQ(ModelBaseURL(), "https://api.anthropic.com");
}

// A stream that mixes one good reply with things the reader must pass over: a comment, a ping,
// data that is not JSON, and a delta for block 9, which was never started. The first tool's
// arguments are split in the middle of a string value, the second tool gets none, and the final
// message_stop uses CRLF and lacks its closing line feed. What remains is the text "Checking now."
// and two calls.
std::vector<std::string> toolStream() {
  return {
      SSE("message_start",
          R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1,"cache_creation_input_tokens":100,"cache_read_input_tokens":200}}})"),
      ": a comment\n\n",
      SSE("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      SSE("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Checking"}})"),
      SSE("ping", R"({"type":"ping"})"),
      "data: not json\n\n",
      SSE("content_block_delta",
          R"({"type":"content_block_delta","index":9,"delta":{"type":"text_delta","text":"lost"}})"),
      SSE("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" now."}})"),
      SSE("content_block_start",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"service.status"}})"),
      SSE("content_block_delta",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"envId\": \"pr"}})"),
      SSE("content_block_delta",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"od\", \"lines\": 100.0}"}})"),
      SSE("content_block_start",
          R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu2","name":"list_environments"}})"),
      SSE("message_delta",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"input_tokens":0,"output_tokens":57}})"),
      "event: message_stop\r\ndata: {\"type\":\"message_stop\"}",  // last line unterminated
  };
}

TEST(Anthropic, StreamDeltasCallsAndUsage) {
  FakeModel fake;
  fake.PushStream(toolStream());
  std::vector<std::string> deltas;
  auto r = streamer(transportTo(fake))
               .ChatStream(Context::SystemReach(), "s", {Msg{"user", "hi"}}, {},
                           [&](std::string_view d) { deltas.emplace_back(d); });
  ASSERT_TRUE(r) << r.error().message();
  // One callback for each accepted text delta, in order and unmerged; "lost" is missing because
  // its block does not exist.
  EXPECT_EQ(deltas, (std::vector<std::string>{"Checking", " now."}));
  EXPECT_EQ(r->Text, "Checking now.");
  ASSERT_EQ(r->Calls.size(), 2u);
  EXPECT_EQ(r->Calls[0].ID, "tu1");
  // The value was split as `pr` and `od`, so it can be read only if the pieces are joined before
  // parsing.
  EXPECT_EQ(json::GetString(r->Calls[0].Args, "envId"), "prod");
  // A call that received no argument pieces ends up with an empty object, not null and not an
  // error.
  EXPECT_EQ(json::Write(r->Calls[1].Args), "{}");
  EXPECT_EQ(r->usage.InputTokens, 310);  // 10 kept over the later 0, plus both cache counts
  // The later count replaces the earlier one: 57, not 1 + 57.
  EXPECT_EQ(r->usage.OutputTokens, 57);
  EXPECT_TRUE(fake.Requests().at(0).body.ends_with(R"(,"stream":true})"));
  // The arguments go back to the model exactly as it wrote them.
  std::string again = anthropicRequestBody("m", "s", {Msg{"assistant", "", r->Calls}}, {}, false);
  // `100.0` must not come back as `100` or `1e2`; the spaces between tokens, by contrast, are not
  // kept.
  EXPECT_NE(
      again.find(
          R"({"type":"tool_use","id":"tu1","name":"service.status","input":{"envId":"prod","lines":100.0}})"),
      std::string::npos)
      << again;
  EXPECT_NE(again.find(R"("input":{}})"), std::string::npos);
  // The same holds for arguments read from a one-shot answer: `1.50` keeps its final zero.
  auto oneshot = decodeAnthropicAnswer(
      R"({"content":[{"type":"tool_use","id":"a","name":"t","input":{"n":1.50}}],"stop_reason":"tool_use"})");
  ASSERT_TRUE(oneshot);
  EXPECT_NE(anthropicRequestBody("m", "s", {Msg{"assistant", "", oneshot->Calls}}, {}, false)
                .find(R"("input":{"n":1.50})"),
            std::string::npos);
}

// The reader split at every byte gives the same reply as one piece.
TEST(AnthropicStreamReader, PiecesOfAnySize) {
  std::string all;
  for (const auto& e : toolStream()) all += e;
  // Step 1 breaks every event, escape and CRLF pair apart, while 100000 is longer than the whole
  // stream and feeds it in one piece.
  for (size_t step : {1, 2, 7, 64, 100000}) {
    std::string text;
    AnthropicStreamReader reader([&](std::string_view d) { text += d; });
    for (size_t i = 0; i < all.size(); i += step) {
      if (!reader.Feed(std::string_view(all).substr(i, step))) break;
    }
    // The closing message_stop line never got its line feed, so Finish must still produce a
    // complete reply from what was fed.
    auto r = reader.Finish();
    ASSERT_TRUE(r) << step << ": " << r.error().message();
    EXPECT_EQ(r->Text, "Checking now.");
    // The joined deltas are compared, not their number.
    EXPECT_EQ(text, "Checking now.");
    EXPECT_EQ(r->Calls.size(), 2u);
  }
}

TEST(Anthropic, StreamFailures) {
  std::string start =
      SSE("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})");
  std::string delta = SSE(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"so far"}})");
  std::string tool = SSE(
      "content_block_start",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"x","name":"service.logs"}})");
  // These arguments end right after `"envId": `, so the object is never closed.
  std::string badArgs = SSE(
      "content_block_delta",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"envId\": "}})");
  std::string stop = SSE("message_stop", R"({"type":"message_stop"})");
  // An empty `error` means that the reply must succeed with `text`; in the failing rows `text` is
  // not looked at. The last two rows send the same broken arguments: they fail the reply when it
  // ends normally, but at the length limit the calls are dropped, so their arguments no longer
  // matter.
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string error, text;
  } cases[] = {
      {"cut off after deltas",
       {start, delta},
       "the model's reply was cut off before it finished",
       ""},
      {"error event",
       {start, delta,
        SSE("error",
            R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")},
       "the model endpoint stopped the reply: Overloaded",
       ""},
      {"error event without detail",
       {SSE("error", R"({"type":"error"})")},
       "the model endpoint stopped the reply: no detail",
       ""},
      {"unreadable arguments",
       {start, delta, tool, badArgs, stop},
       "the model asked for service.logs with arguments that could not be read",
       ""},
      {"unreadable arguments at the length limit",
       {start, delta, tool, badArgs,
        SSE("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"),
        stop},
       "",
       "so far\n\n[The reply was cut off at the model's length limit.]"},
  };
  for (const auto& c : cases) {
    FakeModel fake;
    fake.PushStream(c.events, 2ms);
    std::string got;
    auto r = streamer(transportTo(fake))
                 .ChatStream(Context::SystemReach(), "s", {Msg{"user", "hi"}}, {},
                             [&](std::string_view d) { got += d; });
    // What went out is not taken back.
    EXPECT_EQ(got, c.events.size() > 1 ? "so far" : "") << c.name;
    // Every row with more than one event begins with `start` and `delta`, which deliver "so far"
    // before things go wrong. The one row with a single event sends no text at all.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Text, c.text);
      EXPECT_TRUE(r->Calls.empty());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(Anthropic, StreamTimeOutIsAReadFailure) {
  FakeModel fake;
  std::string start =
      SSE("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})");
  // The 400 ms pacing outlasts the 150 ms limit on the whole request, so the time runs out while
  // the body is still arriving. The error must then speak of reading the reply, not of an endpoint
  // that cannot be reached.
  fake.PushStream({start, start, start}, 400ms);
  auto r = streamer(transportTo(fake, 150ms))
               .ChatStream(Context::SystemReach(), "s", {Msg{"user", "hi"}}, {},
                           [](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("reading the model's reply: "))
      << r.error().message();
}

}  // namespace
}  // namespace vl::assistant
