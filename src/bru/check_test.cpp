/*
 * Exercises the three CheckWritable overloads, for requests, variable lists and auth, and compares
 * the full text of each refusal. Requests start from a plain accepted one that each case edits in
 * a single respect. A second group writes refused requests anyway and parses them again, to show
 * that the refusals match what the writer and reader really do.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bru/request.h"

namespace vl::bru {
namespace {

// A request that passes every check, so a refusal in a case can only come from that case's edit.
Request Base() {
  Request r;
  r.Method = "POST";
  r.URL = "http://x/";
  r.Auth.Type = "none";
  r.BodyMode = "none";
  r.RawLang = "json";
  return r;
}

// True when the request written and read back is the request (in the parts the case edits).
bool ReadsBack(const Request& r) {
  // Passing nullptr writes the request from scratch, with no earlier file whose contents could
  // influence the result.
  auto f = Parse(Format(WriteRequest(nullptr, "n", 1, r)));
  // Text that no longer parses counts as not reading back, the same as text that parses to
  // something different.
  if (!f) return false;
  RequestFile back = ReadRequest(*f);
  // The sizes of the form data are compared before element 0 is read, so a lost row gives false
  // and not an index past the end.
  return back.request.URL == r.URL && back.request.Headers == r.Headers &&
         back.request.Params == r.Params && back.request.Auth.Password == r.Auth.Password &&
         back.request.FormData.size() == r.FormData.size() &&
         (r.FormData.empty() || back.request.FormData[0].Value == r.FormData[0].Value);
}

// The cases come in pairs around each rule: ''' alone is refused but a'''b is kept, and a
// multi-line URL is kept until one of its lines is only quotes.
TEST(CheckWritable, Requests) {
  const std::string kCannot = " cannot be kept in a .bru file: ";
  const std::string kOnly = "a value of only ''' reads back as the start of a multi-line value";
  const std::string kLine = "a line of only ''' inside a multi-line value reads back as its end";
  const std::string kBreak = "a name cannot hold a line break";
  struct Case {
    const char* name;
    std::function<void(Request&)> edit;
    std::string want;  // empty: accepted
  } cases[] = {
      {"plain request", [](Request&) {}, ""},
      {"header value of only quotes",
       [](Request& r) { r.Headers = {{.Key = "X-A", .Value = "'''"}}; },
       "header \"X-A\"" + kCannot + kOnly},
      {"quotes with blanks around", [](Request& r) { r.Params = {{.Key = "q", .Value = " ''' "}}; },
       "query parameter \"q\"" + kCannot + kOnly},
      {"quotes inside a longer value",
       [](Request& r) { r.Headers = {{.Key = "X-A", .Value = "a'''b"}}; }, ""},
      {"a line of quotes in a multi-line URL", [](Request& r) { r.URL = "a\n  '''\nb"; },
       "the URL" + kCannot + kLine},
      {"a multi-line value", [](Request& r) { r.URL = "a\nb"; }, ""},
      {"a key with a line break", [](Request& r) { r.Params = {{.Key = "a\nb", .Value = "1"}}; },
       "query parameter \"a\\nb\"" + kCannot + kBreak},
      {"a blank key is not written",
       [](Request& r) { r.Headers = {{.Key = "  ", .Value = "'''"}}; }, ""},
      {"a password of only quotes",
       [](Request& r) { r.Auth = {.Type = "basic", .Username = "u", .Password = "'''"}; },
       "the password" + kCannot + kOnly},
      {"a password the auth type does not write",
       [](Request& r) { r.Auth = {.Type = "none", .Password = "'''"}; }, ""},
      {"a text form field of only quotes",
       [](Request& r) { r.FormData = {{.Key = "f", .Value = "'''", .Type = "text"}}; },
       "form field \"f\"" + kCannot + kOnly},
      {"a text form field with a content type",
       [](Request& r) {
         // The content type is appended to the value before the check, giving "'''
         // @contentType(a/b)", so the row just refused without one is accepted here.
         r.FormData = {{.Key = "f", .Value = "'''", .Type = "text", .ContentType = "a/b"}};
       },
       ""},
      {"a form field name with a line break",
       [](Request& r) { r.URLEncoded = {{.Key = "x\r\ny", .Value = "1"}}; },
       "form field \"x\\r\\ny\"" + kCannot + kBreak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no edit carries over to the next.
    Request r = Base();
    c.edit(r);
    auto ok = CheckWritable(r);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(ok) << ok.error().message();
      continue;
    }
    // ASSERT leaves the test here if the request was accepted, before the next line asks for an
    // error that would not exist.
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), c.want);
  }
}

TEST(CheckWritable, RefusedValuesWouldNotReadBack) {
  // What the refusals guard against: written as they stand, these come back changed or not at
  // all.
  Request quotes = Base();
  // One request for each kind of refusal: a value of only quotes, a line of only quotes, and a
  // name with a break.
  quotes.Headers = {{.Key = "X-A", .Value = "'''"}};
  Request line = Base();
  line.URL = "a\n'''\nb";
  Request key = Base();
  key.Params = {{.Key = "a\nb", .Value = "1"}};
  for (const Request& r : {quotes, line, key}) {
    // Both must be false together. If ReadsBack became true, the refusal would be blocking a
    // request the format can carry.
    EXPECT_FALSE(CheckWritable(r));
    EXPECT_FALSE(ReadsBack(r));
  }
  // The control: a line break and trailing quotes are each harmless alone, which also shows
  // ReadsBack can return true.
  Request fine = Base();
  fine.URL = "a\nb";
  fine.Headers = {{.Key = "X-A", .Value = "a'''"}};
  EXPECT_TRUE(CheckWritable(fine));
  EXPECT_TRUE(ReadsBack(fine));
}

TEST(CheckWritable, Variables) {
  struct Case {
    // Each variable is given as key, value, enabled, secret, so the last flag decides whether the
    // comma rule or the value rule applies.
    std::vector<Variable> vars;
    std::string want;
  } cases[] = {
      {{{"a", "1", true, false}, {"b", "", true, true}}, ""},
      {{{"a,b", "1", true, false}}, ""},
      {{{"s", "'''", true, true}}, ""},  // a secret value is never written
      {{{"a,b", "", true, true}},
       "secret variable \"a,b\" cannot be kept in a .bru file: a secret variable's name cannot "
       "hold \",\""},
      {{{"a\nb", "", true, true}},
       "secret variable \"a\\nb\" cannot be kept in a .bru file: a name cannot hold a line "
       "break"},
      {{{"k\n", "", true, false}, {"x", "1", true, false}}, ""},  // trimmed: no break left
      {{{"v", "'''", true, false}},
       "variable \"v\" cannot be kept in a .bru file: a value of only ''' reads back as the "
       "start of a multi-line value"},
      {{{"pem", "x\n'''", true, false}},
       "variable \"pem\" cannot be kept in a .bru file: a line of only ''' inside a multi-line "
       "value reads back as its end"},
  };
  for (const Case& c : cases) {
    // The first key labels the trace, so every case needs at least one variable.
    SCOPED_TRACE(c.vars[0].Key);
    auto ok = CheckWritable(c.vars);
    if (c.want.empty()) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), c.want);
    }
  }
  // The refused secret name would read back as two variables.
  File f = WriteEnvironment(nullptr, {{"a,b", "", true, true}});
  // The writer itself does not refuse the name: "a,b" goes into the secret list as it stands and
  // is parsed as the items a and b.
  auto back = Parse(Format(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(ReadEnvironment(*back).size(), 2u);
}

TEST(CheckWritable, FolderAuth) {
  // Auth is checked by itself here, without a request around it.
  EXPECT_TRUE(CheckWritable(Auth{.Type = "bearer", .Token = "t"}));
  auto bad = CheckWritable(
      Auth{.Type = "oauth2", .Grant = "client_credentials", .ClientSecret = "a\n'''"});
  // The secret's last line is only quotes. A final line counts like any other, even with no break
  // after it.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "the client secret cannot be kept in a .bru file: a line of only ''' inside a "
            "multi-line value reads back as its end");
}

}  // namespace
}  // namespace vl::bru
