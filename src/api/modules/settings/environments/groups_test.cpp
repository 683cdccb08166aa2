// Protected services and service groups: the routes through the real HTTP server, the group
// rules on their own.
#include <gtest/gtest.h>

#include "api/modules/settings/environments/handlers.h"
#include "api/modules/settings/environments/test_support.h"

namespace vl::modules::settings::environments {
namespace {

using testing::Panel;
using testing::Reply;

// Helpers on top of the Panel fixture: one sends a protect request, the other looks at what was
// stored.
class ProtectedServices : public Panel {
 protected:
  // Compares the id exactly as stored, so " e2 " is not found as "e2". A missing entry gives an
  // empty object, which a check for an absent key alone would not notice.
  json::Object Entry(std::string_view id) {
    auto doc = json::Parse(Doc("environments.json")).value();
    for (const auto& e : doc.as_array()) {
      if (json::GetString(e, "id") == id) return e.as_object();
    }
    return {};
  }
  Reply Protect(std::string_view env, std::string_view service, bool on) {
    json::Object o;
    o["envId"] = env;
    o["service"] = service;
    o["protect"] = on;
    return Post("/api/environments/protect-service", json::Write(json::Value(std::move(o))));
  }
};

TEST_F(ProtectedServices, ProtectingReplacesOtherCasesAndTheLastUnprotectRemovesTheList) {
  PutDoc("environments.json", R"([
    {"id": "e1", "host": "h", "protectedServices": ["api", " web "], "extra": {"kept": true}},
    {"id": " e2 ", "host": "h", "protectedServices": "not a list"}
  ])");
  // The padded " API " must be trimmed and then replace "api" despite the case. It lands at the
  // end, after "web", which loses its stored spaces.
  auto r = Protect("e1", " API ", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"envId\":\"e1\",\"protectedServices\":[\"web\",\"API\"]}\n");
  // The unmodelled "extra" member survives, and the keys come back in alphabetical order although
  // "id" was stored first.
  EXPECT_EQ(json::Write(Entry("e1")),
            "{\"extra\":{\"kept\":true},\"host\":\"h\",\"id\":\"e1\","
            "\"protectedServices\":[\"web\",\"API\"]}");

  EXPECT_EQ(Protect("e1", "web", false).status, 200);
  // Unprotects with a different case from the stored "API". This was the last service, so the
  // answer shows an empty list and the key leaves the document.
  r = Protect("e1", "api", false);
  EXPECT_EQ(r.body, "{\"envId\":\"e1\",\"protectedServices\":[]}\n");
  EXPECT_FALSE(Entry("e1").contains("protectedServices"));

  // An entry found by its trimmed id; a stored value that is not a list counts as none.
  r = Protect("e2", "db", true);
  EXPECT_EQ(r.body, "{\"envId\":\"e2\",\"protectedServices\":[\"db\"]}\n");

  auto entries = audit_.Take();
  // One entry for each of the four requests, the unprotects included.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Action, "service.protect");
  EXPECT_EQ(entries[0].Target, "e1");
  EXPECT_EQ(entries[0].Detail, "service=API");
  EXPECT_EQ(entries[1].Action, "service.unprotect");
}

TEST_F(ProtectedServices, RefusalsWriteNothing) {
  // Compact on purpose: any rewrite would indent the text, so the comparison with Doc below
  // catches even a save that changes no content.
  const std::string doc = R"([{"id": "e1", "host": "h"}])";
  PutDoc("environments.json", doc);
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"nope", 400, "invalid request body"},
      {R"({"envId":"e1"})", 400, "envId and service are required"},
      {R"({"service":"a"})", 400, "envId and service are required"},
      {R"({"envId":"e1","service":"all"})", 400, "name one service"},
      {R"({"envId":"e1","service":"a,b"})", 400, "name one service"},
      {R"({"envId":"e9","service":"a"})", 404, "unknown environment: e9"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/environments/protect-service", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // A method other than POST is turned away and the Allow header names the right one.
  EXPECT_EQ(Call("GET", "/api/environments/protect-service").allow, "POST");
  EXPECT_EQ(Doc("environments.json"), doc);

  // Valid JSON but not a list, so the failure comes from decoding the shape rather than from
  // parsing, and is a 500 rather than a 400.
  PutDoc("environments.json", "{}");
  auto unreadable = Protect("e1", "a", true);
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_TRUE(unreadable.error().starts_with("could not read environments: ")) << unreadable.body;
  // Covers all requests above: neither the 400s, the 404 nor the 500 leave an audit entry.
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(ProtectedServices, ScopedAdminsChangeOnlyTheirEnvironments) {
  PutDoc("environments.json", R"([{"id": "e1", "host": "h"}, {"id": "e2", "host": "h"}])");
  // Two ways to be refused: this token has the role but only e1 in its scope, while the deployer
  // token has no scope list but lacks the role.
  std::string scoped = TokenFor(auth::Role::kAdmin, {"e1"});
  std::string deployer = TokenFor(auth::Role::kDeployer);
  EXPECT_EQ(Post("/api/environments/protect-service",
                 R"({"envId":"e1","service":"a","protect":true})", scoped)
                .status,
            200);
  auto other = Post("/api/environments/service-groups",
                    R"({"envId":"e2","op":"add","name":"G","services":["a"]})", scoped);
  // The same token succeeded on e1, so this 403 comes from the scope check in rewriteEntry and not
  // from the role.
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.error(), "this token is not scoped to environment e2");
  EXPECT_EQ(Post("/api/environments/protect-service",
                 R"({"envId":"e1","service":"a","protect":true})", deployer)
                .status,
            403);
}

class ServiceGroups : public ProtectedServices {
 protected:
  // Always works on e1. "services" is sent even when empty, "newName" only when given, so a rename
  // without it tests the missing field.
  Reply Group(std::string_view op, std::string_view name, std::vector<std::string> services,
              std::string_view new_name = "") {
    json::Object o;
    o["envId"] = "e1";
    o["op"] = op;
    o["name"] = name;
    if (!new_name.empty()) o["newName"] = new_name;
    o["services"] = json::ToValue(services);
    return Post("/api/environments/service-groups", json::Write(json::Value(std::move(o))));
  }
  static std::string Groups(const Reply& r) {
    return json::Write(r.json.as_object().at("serviceGroups"));
  }
};

// The steps share one document and each expectation builds on the step before, so they cannot be
// reordered or run alone.
TEST_F(ServiceGroups, OperationsKeepEachServiceInOneGroup) {
  // Only "Misc" is usable: the others have no name, only a blank service, or are not objects. The
  // first step takes "a" from "Misc", which then vanishes, and its answer shows one group.
  PutDoc("environments.json",
         R"([{"id": "e1", "host": "h", "serviceGroups": [{"name": "Misc", "services": ["a"]},
             {"name": "", "services": ["x"]}, {"name": "Empty", "services": [" "]}, 7]}])");
  struct Step {
    std::string op, name;
    std::vector<std::string> services;
    std::string new_name;
    int status;
    std::string want;  // the groups, or the error
  } steps[] = {
      {"add", "Backend", {"a", "b", "B"}, "", 200, R"([{"name":"Backend","services":["a","b"]}])"},
      {"add", "backend", {"c"}, "", 200, R"([{"name":"Backend","services":["a","b","c"]}])"},
      {"add",
       "  Web \t  tier ",
       {"b"},
       "",
       200,
       R"([{"name":"Backend","services":["a","c"]},{"name":"Web tier","services":["b"]}])"},
      {"add",
       "backend",
       {"b", "d"},
       "",
       200,
       R"([{"name":"Backend","services":["a","c","b","d"]}])"},
      {"add",
       "Web",
       {"c"},
       "",
       200,
       R"([{"name":"Backend","services":["a","b","d"]},{"name":"Web","services":["c"]}])"},
      {"remove",
       "",
       {"zzz"},
       "",
       200,
       R"([{"name":"Backend","services":["a","b","d"]},{"name":"Web","services":["c"]}])"},
      {"rename",
       "web",
       {},
       "WEB",
       200,
       R"([{"name":"Backend","services":["a","b","d"]},{"name":"WEB","services":["c"]}])"},
      {"rename", "backend", {}, "web", 409, "there is already a group called WEB"},
      {"rename", "nope", {}, "x", 404, "no group called nope"},
      {"delete", "Nope", {}, "", 404, "no group called Nope"},
      {"remove", "", {"c"}, "", 200, R"([{"name":"Backend","services":["a","b","d"]}])"},
      {"delete", "BACKEND", {}, "", 200, "[]"},
  };
  for (const auto& s : steps) {
    auto r = Group(s.op, s.name, s.services, s.new_name);
    // An assertion rather than an expectation, since after a wrong status the later steps would
    // start from the wrong groups.
    ASSERT_EQ(r.status, s.status) << s.op << " " << s.name << ": " << r.body;
    EXPECT_EQ(s.status == 200 ? Groups(r) : r.error(), s.want) << s.op << " " << s.name;
  }
  // The final delete left no group, so the key itself must be gone and not hold an empty list.
  EXPECT_FALSE(Entry("e1").contains("serviceGroups"));
  auto entries = audit_.Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Action, "service.group");
  EXPECT_EQ(entries[0].Detail, "op=add group=Backend services=a,b");
  // Refused steps leave no entry, but the first seven steps all succeed, so index 6 is the rename
  // from "web" to "WEB".
  EXPECT_EQ(entries[6].Detail, "op=rename group=web newName=WEB");
}

TEST_F(ServiceGroups, RequestsAreCheckedBeforeAnythingIsRead) {
  // Reading this text would give a 500, so each 400 below proves that the request was refused
  // before the document was parsed.
  PutDoc("environments.json", "not even json");
  std::string long_name;
  for (int i = 0; i < 33; ++i) long_name += "\xc3\xa9";  // 33 characters, 66 bytes
  // "Add" shows that the op is matched with its case. The id of 201 characters is one over the
  // limit, and " " counts as no service or no name once cleaned.
  struct Case {
    std::string op, name;
    std::vector<std::string> services;
    std::string error;
  } cases[] = {
      {"add", "", {"a"}, "a group name and at least one service are required"},
      {"add", "G", {" "}, "a group name and at least one service are required"},
      {"remove", "G", {}, "name at least one service"},
      {"rename", "G", {}, "name and newName are required"},
      {"delete", " ", {}, "name the group"},
      {"Add", "G", {"a"}, "op must be add, remove, rename or delete"},
      {"add", "G", {"all"}, "not a service id: all"},
      {"add", "G", {"a\tb"}, "not a service id: a\tb"},
      {"add", "G", {std::string(201, 's')}, "not a service id: " + std::string(201, 's')},
      {"add", long_name, {"a"}, "a group name is at most 64 characters"},
  };
  for (const auto& c : cases) {
    auto r = Group(c.op, c.name, c.services);
    EXPECT_EQ(r.status, 400) << c.op << " " << c.name;
    EXPECT_EQ(r.error(), c.error) << c.op << " " << c.name;
  }
  std::vector<std::string> many;
  // The ids are all different, so dropping repeats cannot bring the 501 back under the limit.
  for (int i = 0; i < 501; ++i) many.push_back("s" + std::to_string(i));
  EXPECT_EQ(Group("add", "G", many).error(), "a group holds at most 500 services");
  auto env =
      Post("/api/environments/service-groups", R"({"op":"add","name":"G","services":["a"]})");
  EXPECT_EQ(env.error(), "envId is required");
}

TEST_F(ServiceGroups, AnEnvironmentHoldsAtMostAHundredGroups) {
  // Each group gets a single service of its own, so taking one service away empties exactly one
  // group.
  json::Array groups;
  for (int i = 0; i < 100; ++i) {
    json::Object g;
    g["name"] = "g" + std::to_string(i);
    g["services"] = json::Array{json::Value("s" + std::to_string(i))};
    groups.emplace_back(std::move(g));
  }
  json::Object e;
  e["id"] = "e1";
  e["host"] = "h";
  e["serviceGroups"] = std::move(groups);
  PutDoc("environments.json", json::Write(json::Array{json::Value(std::move(e))}));
  // "fresh" belongs to no group, so nothing is freed and the count stays at 100.
  auto full = Group("add", "new", {"fresh"});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.error(), "an environment has at most 100 groups");
  // Taking the only service of a group makes room.
  auto made = Group("add", "new", {"s7"});
  ASSERT_EQ(made.status, 200) << made.body;
  const auto& list = made.json.as_object().at("serviceGroups").as_array();
  // Taking "s7" empties "g7" and leaves 99 groups; the new one is appended as the hundredth and
  // stands last.
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(json::GetString(list.back(), "name"), "new");
}

TEST(CleanGroupName, CollapsesWhiteSpaceAndControlCharacters) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x80b" in
  // one piece would be read as a single, longer escape. The lone 0xFF byte checks that invalid
  // UTF-8 passes through unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Web   tier ", "Web tier"},
      {"a\t\r\n\x01\x7f b", "a b"},
      {"a\xc2\xa0\xe3\x80\x80"
       "b",
       "a b"},  // no-break and ideographic spaces
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff"
       "x",
       "\xff"
       "x"},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanGroupName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vl::modules::settings::environments
