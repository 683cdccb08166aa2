/*
 * Pins down which environment TargetEnv reads out of a request, when it gives up, and what a
 * handler can still read from the body afterwards. Requests come from Req; where the size or the
 * arrival of the bytes matters, a test overwrites content_length or swaps in a SlowBody before the
 * call. The last test carries the result on to sessionEnvRole, which turns it into a role.
 */
#include "api/core/config/target_env.h"

#include <gtest/gtest.h>

namespace vl::api::core {
namespace {

using auth::Role;

// A body that hands out its bytes in small pieces and can fail once they are used up.
class SlowBody : public http::Body {
 public:
  SlowBody(std::string data, bool fail_at_end) : data_(std::move(data)), fail_(fail_at_end) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The end is reported only on the read after the last byte, either as an error or as a count
    // of 0, so the data itself always arrives first.
    if (pos_ == data_.size()) {
      if (fail_) return Fail("connection reset");
      return size_t{0};
    }
    // Seven bytes at most per call, however large the buffer, so a reader that takes one short
    // read for the whole body fails the tests.
    size_t k = std::min({n, data_.size() - pos_, size_t{7}});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_;
};

// An empty content_type leaves the header unset rather than blank, which the "no content type"
// case depends on.
std::unique_ptr<http::Request> Req(std::string method, std::string target, std::string body = "",
                                   std::string content_type = "") {
  auto r = http::NewRequest(std::move(method), std::move(target), std::move(body));
  if (!content_type.empty()) r->header.Set("Content-Type", content_type);
  return r;
}

TEST(TargetEnv, QueryAndBodyRules) {
  // In rows with determinable false, want is not compared and stays empty. In the other rows an
  // empty want means that the request names no environment.
  struct Case {
    std::string name, method, target, body, content_type, want;
    bool determinable;
  } cases[] = {
      {"same value twice", "GET", "/x?env=a&envId=a", "", "", "a", true},
      {"two values", "GET", "/x?env=a&envId=b", "", "", "", false},
      {"blank value", "GET", "/x?env=%20", "", "", "", true},
      {"first value of a parameter", "GET", "/x?env=a&env=b", "", "", "a", true},
      {"names match with case", "GET", "/x?ENV=a", "", "", "", true},
      {"query and body differ", "POST", "/x?env=a", R"({"envId": "b"})", "application/json", "",
       false},
      {"body member in any case", "POST", "/x?env=a", R"({"ENV": " a "})", "application/json", "a",
       true},
      {"body alone", "POST", "/x", R"({"Environment": "x", "other": 1})", "application/json", "x",
       true},
      {"body members differ", "POST", "/x", R"({"env": "x", "environmentId": "y"})",
       "application/json", "", false},
      {"number member", "POST", "/x", R"({"env": 5})", "application/json", "", true},
      {"null member", "POST", "/x", R"({"env": null})", "application/json", "", true},
      {"array body", "POST", "/x", R"([{"env": "x"}])", "application/json", "", true},
      {"plain text", "POST", "/x", "env=x", "text/plain", "", true},
      {"text that is an object", "POST", "/x", "  {\"environment\": \"x\"}", "text/plain", "x",
       true},
      {"no content type", "POST", "/x", "{\"env\": \"x\"}", "", "x", true},
      {"malformed json", "POST", "/x", "{\"env\": ", "application/json", "", false},
      {"blank json body", "POST", "/x", "  \n", "application/json", "", true},
      {"trailing text ignored", "POST", "/x", R"({"env": "x"} junk)", "application/json", "x",
       true},
      {"GET body ignored", "GET", "/x?env=q", R"({"env": "x"})", "application/json", "q", true},
      {"multipart never read", "POST", "/x", "{\"env\": \"x\"}", "multipart/form-data; boundary=z",
       "", true},
      {"chunk path never read", "POST", "/api/files/upload/chunk?env=q", "{\"env\": \"x\"}",
       "application/json", "q", true},
  };
  for (const auto& c : cases) {
    auto r = Req(c.method, c.target, c.body, c.content_type);
    auto got = TargetEnv(*r);
    EXPECT_EQ(got.determinable, c.determinable) << c.name;
    // The id is checked only for a determinable target; an undeterminable one promises nothing
    // about it.
    if (c.determinable) {
      EXPECT_EQ(got.id, c.want) << c.name;
    }
  }
}

TEST(TargetEnv, TheHandlerStillReadsTheSameBody) {
  std::string body = R"({"env": "prod", "services": ["a"]})";
  auto r = Req("POST", "/x", body, "application/json");
  EXPECT_EQ(TargetEnv(*r).id, "prod");
  // Reading after TargetEnv has to give the whole document again, including the part that was
  // consumed to find "prod".
  EXPECT_EQ(*r->ReadAll(1 << 20), body);

  // A body that is not JSON, longer than what is examined, streams through whole.
  std::string big = "x" + std::string(3 << 20, 'y');
  // The body is 3 MiB and one byte, three times the limit, yet determinable: its first byte is
  // "x", so it cannot be a JSON object.
  auto raw = Req("POST", "/x", big, "application/octet-stream");
  auto got = TargetEnv(*raw);
  EXPECT_TRUE(got.determinable);
  EXPECT_EQ(got.id, "");
  EXPECT_EQ(*raw->ReadAll(8 << 20), big);

  auto slow = Req("POST", "/x", "", "text/plain");
  slow->content_length = -1;
  // The 14 bytes arrive as two pieces of up to 7, the first ending inside the member name after
  // "en". Both the search past the blanks and the replay for the handler must therefore join
  // pieces.
  slow->SetBody(std::make_unique<SlowBody>("   {\"env\":\"s\"}", false));
  EXPECT_EQ(TargetEnv(*slow).id, "s");
  EXPECT_EQ(*slow->ReadAll(100), "   {\"env\":\"s\"}");
}

TEST(TargetEnv, BodiesThatCannotBeExaminedAreUndeterminable) {
  auto declared = Req("POST", "/x", "{}", "application/json");
  // The two bytes "{}" would parse without trouble, so the refusal can only come from the declared
  // 2 MiB.
  declared->content_length = 2 << 20;
  EXPECT_FALSE(TargetEnv(*declared).determinable);

  std::string over = "{\"env\": \"" + std::string(kTargetEnvBodyLimit, 'a') + "\"}";
  auto big = Req("POST", "/x", over, "application/json");
  // With no usable declared length, the excess has to be noticed while reading: the text is 11
  // bytes over the limit, 9 before the run of "a" and 2 after it.
  big->content_length = -1;
  EXPECT_FALSE(TargetEnv(*big).determinable);

  auto broken = Req("POST", "/x", "", "application/json");
  broken->content_length = -1;
  // The 7 bytes come through in one piece and the next read fails, so this covers a read error and
  // not just a JSON text that stops early.
  broken->SetBody(std::make_unique<SlowBody>("{\"env\":", true));
  EXPECT_FALSE(TargetEnv(*broken).determinable);

  // One blank more than the limit: no first character turns up within it, so whether an object
  // follows stays unknown. A short blank body, by contrast, counts as naming no environment.
  std::string blanks(kTargetEnvBodyLimit + 1, ' ');
  auto only_blanks = Req("POST", "/x", blanks, "text/plain");
  EXPECT_FALSE(TargetEnv(*only_blanks).determinable);

  // A multipart body of any size is not examined.
  auto upload = Req("POST", "/x", "", "multipart/form-data; boundary=b");
  // The int64_t keeps the shift from overflowing, as 5 GiB does not fit a 32-bit int. Only the
  // declared size is large; the body is empty.
  upload->content_length = int64_t{5} << 30;
  EXPECT_TRUE(TargetEnv(*upload).determinable);
}

TEST(SessionEnvRole, LowersOnlyOnTheNamedEnvironment) {
  auth::Session s;
  // The two roles differ, so kViewer can come only from the "prod" entry, while "dev" and a
  // request without an environment fall back to the session's own role.
  s.Role = Role::kDeployer;
  s.EnvRoles = {{"prod", Role::kViewer}};
  auto prod = Req("GET", "/x?env=prod");
  EXPECT_EQ(sessionEnvRole(*prod, &s).role, Role::kViewer);
  auto dev = Req("GET", "/x?env=dev");
  EXPECT_EQ(sessionEnvRole(*dev, &s).role, Role::kDeployer);
  auto none = Req("GET", "/x");
  EXPECT_EQ(sessionEnvRole(*none, &s).role, Role::kDeployer);
  auto both = Req("GET", "/x?env=a&envId=b");
  EXPECT_FALSE(sessionEnvRole(*both, &s).determinable);
  // The request that was undeterminable for a session gives plain kNone when there is no session.
  EXPECT_EQ(sessionEnvRole(*both, nullptr).role, Role::kNone);

  // Without per-environment roles the request is never examined.
  s.EnvRoles.clear();
  auto body = Req("POST", "/x", "{bad json", "application/json");
  EXPECT_TRUE(sessionEnvRole(*body, &s).determinable);
  EXPECT_EQ(*body->ReadAll(100), "{bad json");
}

}  // namespace
}  // namespace vl::api::core
