/*
 * Pins down the shared action vocabulary with literal expectations: the environment record and its
 * JSON form, the action table, the name and line-count rules, shell quoting, the
 * protected-services match and the environment change. Most cases call one function with small
 * values and compare the exact result or error text, so rewording a message or reordering table
 * rows or JSON fields shows up here. The quoting rules are checked twice, once as text and once by
 * running a command line through a fake shell that records the arguments it received. The tests
 * share no state, so each can run alone.
 */
#include "actions/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/envchange.h"
#include "actions/patterns.h"
#include "actions/shellquote.h"
#include "actions/test_shell.h"
#include "base/format.h"
#include "base/json/json.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fresh record has an empty type, which counts as POSIX. The second loop shows that types are
// compared by exact case: "K8s" is neither POSIX nor Kubernetes, just like "windows".
TEST(EnvTest, Predicates) {
  Env e;
  EXPECT_TRUE(e.IsPosix());
  for (const char* t : {"linux", "docker", "k8s"}) {
    e.Type = t;
    EXPECT_TRUE(e.IsPosix()) << t;
  }
  e.Type = "k8s";
  EXPECT_TRUE(e.IsK8s());
  for (const char* t : {"Linux", "Docker", "K8s", "windows"}) {
    e.Type = t;
    EXPECT_FALSE(e.IsPosix()) << t;
    EXPECT_FALSE(e.IsK8s()) << t;
  }
  EXPECT_FALSE(e.IsPowerShell());
  e.Shell = "powershell";
  EXPECT_TRUE(e.IsPowerShell());
  // Shell is set per request on a record that is then passed around, so a copy must carry it
  // along.
  Env copy = e;
  EXPECT_TRUE(copy.IsPowerShell());
}

TEST(EnvTest, JsonKeysAndOmitRules) {
  Env e;
  e.ID = "prod";
  e.Name = "Production";
  e.Type = "docker";
  // Set on purpose although it is never written: without a value here, the later search for
  // "shell" in the output would prove nothing.
  e.Shell = "powershell";
  // Empty values: only the keys that are always written appear, in field order.
  EXPECT_EQ(json::Marshal(e),
            R"({"id":"prod","name":"Production","type":"docker","host":"","rootPath":"",)"
            R"("targetHost":"","targetUser":"","targetKey":"","bastionKey":"","sudo":false})");

  // Fills the fields that are left out when empty, so the next expectation shows where each one
  // falls among the keys that are always written.
  e.LogsPath = "/var/log/app";
  e.BastionUser = "jump";
  e.Username = "deploy";
  e.Password = "vault:prod";
  e.Auth = "key";
  e.Port = 2222;
  e.Sudo = true;
  e.UseCredentials = true;
  e.Namespace = "shop,billing";
  e.Kubeconfig = "/k/config";
  e.Context = "prod";
  std::string text = json::Marshal(e);
  EXPECT_EQ(text,
            R"({"id":"prod","name":"Production","type":"docker","host":"","rootPath":"",)"
            R"("logsPath":"/var/log/app","targetHost":"","targetUser":"","targetKey":"",)"
            R"("bastionKey":"","bastionUser":"jump","username":"deploy","password":"vault:prod",)"
            R"("auth":"key","port":2222,"sudo":true,"useCredentials":true,)"
            R"("namespace":"shop,billing","kubeconfig":"/k/config","context":"prod"})");
  EXPECT_EQ(text.find("shell"), std::string::npos);

  // Reading back: member names without regard to case, Shell never read.
  auto back = json::Unmarshal<std::vector<Env>>(
      R"([{"ID":"a","TYPE":"k8s","namespace":"shop","port":22,"shell":"powershell",)"
      R"("protectedServices":["db"]}])");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].ID, "a");
  EXPECT_EQ((*back)[0].Type, "k8s");
  EXPECT_EQ((*back)[0].Port, 22);
  EXPECT_EQ((*back)[0].Namespace, "shop");
  EXPECT_EQ((*back)[0].Shell, "");

  // Shell is lost on the way through JSON, so the reread record can equal only a copy with Shell
  // cleared. RefuseThisMachine is not written either, but both sides hold its default of true.
  Env full = e;
  full.Shell.clear();
  auto again = json::Unmarshal<Env>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, full);
}

// The order matters beyond display: the checks below, and the JSON test after this one, pick rows
// by index, so inserting a row shifts them.
TEST(ActionTableTest, RowsInOrder) {
  const auto& t = ActionTable();
  ASSERT_EQ(t.size(), 14u);
  std::vector<std::string> names;
  for (const auto& d : t) names.push_back(d.Name);
  EXPECT_THAT(names,
              ElementsAre("service.status", "runtime.detect", "service.stats", "cluster.info",
                          "service.logs", "service.inspect", "service.describe", "service.start",
                          "service.stop", "service.restart", "service.scale", "service.remove",
                          "service.setenv", "system.metrics"));
  EXPECT_EQ(t[0].MinRole, Role::kViewer);
  EXPECT_EQ(t[4].MinRole, Role::kOperator);
  EXPECT_EQ(t[11].MinRole, Role::kDeployer);
  EXPECT_EQ(t[12].MinRole, Role::kDeployer);
  for (const auto& d : t) {
    // The role is held twice in a row, as a value and as the text that gets serialised. This keeps
    // the two from drifting apart.
    EXPECT_EQ(d.Role, RoleName(d.MinRole));
    EXPECT_FALSE(d.Params.empty());
    // Names the six changing actions independently of the table, so a new row must be classified
    // here too if it changes anything.
    bool mutating = d.Name == "service.start" || d.Name == "service.stop" ||
                    d.Name == "service.restart" || d.Name == "service.scale" ||
                    d.Name == "service.remove" || d.Name == "service.setenv";
    EXPECT_EQ(d.Mutating, mutating) << d.Name;
  }
  EXPECT_THAT(t[10].Params, ElementsAre("envId", "services", "replicas", "runtime"));
  EXPECT_THAT(t[13].Params, ElementsAre("envId", "uptime", "load", "net"));
  EXPECT_EQ(t[2].Summary, "Read live memory and CPU usage per service.");
  EXPECT_EQ(t[8].Summary,
            "Stop one or more services: docker stop, or scale a k8s deployment to zero replicas.");
}

TEST(ActionTableTest, JsonCarriesRoleNameNotNumber) {
  std::string text = json::Marshal(ActionTable()[8]);
  EXPECT_EQ(text,
            R"({"name":"service.stop","minRole":"operator","mutating":true,"summary":"Stop one )"
            R"(or more services: docker stop, or scale a k8s deployment to zero replicas.",)"
            R"("params":["envId","services","runtime"]})");
}

// The whole name must match: another case, a trailing blank or an empty name finds no row, and
// nothing is trimmed on the caller's behalf.
TEST(ActionTableTest, Lookup) {
  auto d = Lookup("service.stop");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "service.stop");
  EXPECT_FALSE(Lookup("Service.Stop"));
  EXPECT_FALSE(Lookup("service.stop "));
  EXPECT_FALSE(Lookup(""));
}

TEST(ValidateNamesTest, Rules) {
  auto r = validateServiceNames({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no services specified");
  // Entries made only of blanks are skipped first, so this list ends up empty and gets a different
  // message from one that was empty to begin with.
  r = validateServiceNames({"", "  ", "\t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no valid services specified");
  r = validateServiceNames({"web", "  api  "});
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre("web", "api"));
  r = validateServiceNames({"web", "web"});
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre("web", "web"));
  r = validateServiceNames({"web 2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid service name \"web 2\"");
  // The first failing entry ends the check.
  r = validateServiceNames({"ok", "-rf", "x;y"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid service name \"-rf\"");
  // Each entry breaks the rule either by its first character (".hidden", "_x") or by a character
  // outside the permitted set: shell syntax, a slash, a line break, or a letter beyond ASCII.
  for (const char* bad : {"a;b", "a'b", "a\"b", "$(x)", ".hidden", "_x", "a/b", "a\nb", "é"}) {
    EXPECT_FALSE(validateServiceNames({bad})) << bad;
  }
  EXPECT_TRUE(validateServiceNames({"App_1.2-x"}));
  // A maximum length counts after trimming.
  auto m = validateNames({" abcd "}, detail::P().service_name, 4, "too long %q");
  // " abcd " is six characters long but four after trimming, so it just fits the limit of 4;
  // "abcde" is one too many.
  EXPECT_TRUE(m);
  m = validateNames({"abcde"}, detail::P().service_name, 4, "too long %q");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "too long \"abcde\"");
}

// Values outside the range fall back to the default and are not clamped: 100001 gives 200, not
// 100000.
TEST(EffectiveLinesTest, Range) {
  EXPECT_EQ(EffectiveLines(0), 200);
  EXPECT_EQ(EffectiveLines(-5), 200);
  EXPECT_EQ(EffectiveLines(1), 1);
  EXPECT_EQ(EffectiveLines(100000), 100000);
  EXPECT_EQ(EffectiveLines(100001), 200);
}

// For sh a quote inside the text closes the string, adds an escaped quote and opens it again;
// PowerShell doubles the quote instead. An empty value must still give a pair of quotes, or the
// argument would vanish from the command line.
TEST(QuoteForTest, PosixAndPowerShell) {
  Env posix;
  Env ps;
  ps.Shell = "powershell";
  EXPECT_EQ(quoteFor("it's", posix), "'it'\\''s'");
  EXPECT_EQ(quoteFor("it's", ps), "'it''s'");
  EXPECT_EQ(quoteFor("", posix), "''");
  EXPECT_EQ(quoteFor("", ps), "''");
  // U+2019 closes a PowerShell string too, so it is doubled there and left alone for sh.
  EXPECT_EQ(quoteFor("it\u2019s", ps), "'it\u2019\u2019s'");
  EXPECT_EQ(quoteFor("it\u2019s", posix), "'it\u2019s'");
  // PowerShell takes U+2018 to U+201B as single quotes as well, so each is doubled as itself and
  // not replaced by the ASCII one. The double quote U+201C has no meaning inside a single-quoted
  // string.
  EXPECT_EQ(PowerShellQuote("\u2018a\u201Ab\u201B"), "'\u2018\u2018a\u201A\u201Ab\u201B\u201B'");
  // Other characters of the same block stay single.
  EXPECT_EQ(PowerShellQuote("\u201C"), "'\u201C'");
  EXPECT_TRUE(HasSingleQuote("a\u201Bb"));
  EXPECT_FALSE(HasSingleQuote("a\u201Cb"));
}

// Joins awkward values into one command line and expects the called program to receive the same
// list. Comparing whole lists also catches a value split in two, an empty one dropped, or a
// pattern such as * expanded.
TEST(QuoteForTest, RoundTripsThroughRealShell) {
  testing::FakeShell sh;
  Env posix;
  const std::vector<std::string> values = {
      "plain", "it's",       "'",    "''",         "a b  c", "$HOME",     "$(id)",
      "`id`",  "\\n",        "a\"b", "semi;colon", "*",      "tab\there", "new\nline",
      "-rf",   "--server=x", "",     "\u2019",     "!bang",  "trail\\",   "x'\\''y"};
  std::string line = "docker";
  for (const auto& v : values) line += " " + quoteFor(v, posix);
  auto run = sh.Run(line);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].program, "docker");
  EXPECT_EQ(run.calls[0].args, values);
}

// In the last case both "db" requests are reported, so repeats in the request survive. Yet each of
// them is reported once, although it matches both "db" and "DB" in the protected list.
TEST(ProtectedAmongTest, Rules) {
  using V = std::vector<std::string>;
  EXPECT_THAT(ProtectedAmong({"db"}, {"DB"}), ElementsAre("DB"));
  EXPECT_THAT(ProtectedAmong({"db"}, {}), ElementsAre("db"));
  // The keyword is lower case only. "ALL" is treated as an ordinary service name, and no protected
  // entry is called that.
  EXPECT_THAT(ProtectedAmong({"db"}, {"ALL"}), IsEmpty());
  // The request is trimmed before the keyword is recognised, but the stored list comes back
  // untouched, so " cache " keeps its blanks.
  EXPECT_THAT(ProtectedAmong({"db", " cache "}, {" all "}), ElementsAre("db", " cache "));
  // A single "0" widens the whole request to every service, whatever else it names.
  EXPECT_THAT(ProtectedAmong({"db"}, {"web", "0"}), ElementsAre("db"));
  EXPECT_THAT(ProtectedAmong({}, {"db"}), IsEmpty());
  EXPECT_THAT(ProtectedAmong({}, {}), IsEmpty());
  EXPECT_THAT(ProtectedAmong({}, {"all"}), IsEmpty());
  // Short forms.
  EXPECT_THAT(ProtectedAmong({"cart"}, {"shop/cart"}), ElementsAre("shop/cart"));
  EXPECT_THAT(ProtectedAmong({"shop/cart"}, {"shop/cart"}), ElementsAre("shop/cart"));
  // Only the requested entry is shortened, never the protected one. Without a default namespace a
  // bare "cart" therefore does not match "shop/cart".
  EXPECT_THAT(ProtectedAmong({"shop/cart"}, {"cart"}), IsEmpty());
  EXPECT_THAT(ProtectedAmong({"shop/cart"}, {"other/cart"}), IsEmpty());
  // Each requested entry once, trimmed; blanks skipped.
  EXPECT_THAT(ProtectedAmong(V{"db", "DB", " "}, V{" db ", "", "web", "db"}),
              ElementsAre("db", "db"));
}

TEST(ProtectedAmongTest, ResolvesBareNamesInTheDefaultNamespace) {
  EXPECT_THAT(ProtectedAmong({"shop/cart"}, {"cart"}, "shop"), ElementsAre("cart"));
  // The default namespace is trimmed like the request, and the resolved "shop/cart" is compared
  // without regard to case. The result is still the text that was requested, not the resolved
  // form.
  EXPECT_THAT(ProtectedAmong({"Shop/Cart"}, {" cart "}, " shop "), ElementsAre("cart"));
  EXPECT_THAT(ProtectedAmong({"shop/cart"}, {"cart"}, "billing"), IsEmpty());
  // An entry that already names a namespace is not resolved again, so the default "shop" has no
  // influence on "billing/cart".
  EXPECT_THAT(ProtectedAmong({"shop/cart"}, {"billing/cart"}, "shop"), IsEmpty());

  Env k8s;
  k8s.Type = "k8s";
  // Uses the line break as separator. Only the first namespace, "shop", is the default, so a
  // protected "billing/cart" does not cover a bare "cart" below.
  k8s.Namespace = "shop\nbilling";
  EXPECT_THAT(ProtectedAmongFor({"shop/cart"}, {"cart"}, k8s), ElementsAre("cart"));
  EXPECT_THAT(ProtectedAmongFor({"billing/cart"}, {"cart"}, k8s), IsEmpty());
  // Watching nothing: the kubeconfig context's namespace is the default.
  k8s.Namespace = "";
  EXPECT_THAT(ProtectedAmongFor({"shop/cart"}, {"cart"}, k8s, "shop"), ElementsAre("cart"));
  EXPECT_THAT(ProtectedAmongFor({"shop/cart"}, {"cart"}, k8s), IsEmpty());
  // A container has no namespace: "shop/cart" never names the container cart.
  Env docker;
  docker.Type = "docker";
  // Filled in to show that a namespace left on a Docker record is ignored.
  docker.Namespace = "shop";
  EXPECT_THAT(ProtectedAmongFor({"shop/cart"}, {"cart"}, docker), IsEmpty());
  EXPECT_THAT(ProtectedAmongFor({"cart"}, {"cart"}, docker), ElementsAre("cart"));
}

// ---- EnvChange -------------------------------------------------------------------------------

TEST(EnvChangeTest, ValidateLimits) {
  // A change that sets and removes nothing is refused as an error, not accepted as a harmless
  // no-op.
  EnvChange c;
  EXPECT_TRUE(c.Empty());
  auto r = c.Validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no environment changes were requested");

  // The limit is inclusive: 32768 bytes pass and one more fails.
  c.Set["BIG"] = std::string(32768, 'x');
  EXPECT_TRUE(c.Validate());
  c.Set["BIG"] = std::string(32769, 'x');
  r = c.Validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the value for BIG is 32769 bytes; the limit is 32768");

  // The explicit length is needed because the literal alone would end at the NUL, leaving just
  // "a".
  c.Set = {{"N", std::string("a\0b", 3)}};
  EXPECT_EQ(c.Validate().error().message(), "the value for N contains a NUL byte");
  c.Set = {{"N", "a\nb"}};
  EXPECT_EQ(c.Validate().error().message(),
            "the value for N contains a line break, which cannot be set from here");
  c.Set = {{"N", "a\rb"}};
  EXPECT_FALSE(c.Validate());
}

TEST(EnvChangeTest, ValidateNames) {
  // A leading dot is fine before a letter (".x" below), but a lone "." and a name starting with
  // ".." are refused.
  for (const char* bad : {"1ABC", ".", "..x", "A B", "", "A=B", "é"}) {
    EnvChange c;
    c.Set[bad] = "v";
    auto r = c.Validate();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), Sprintf("invalid environment variable name %q", bad));
  }
  for (const char* good : {"_x", ".x", "A.b-c_9", "x"}) {
    EnvChange c;
    c.Set[good] = "v";
    EXPECT_TRUE(c.Validate()) << good;
  }
  EnvChange u;
  // Names to be removed obey the same rule as names to be set; "OK" passes and the check goes on
  // to the second one.
  u.Unset = {"OK", "9bad"};
  EXPECT_EQ(u.Validate().error().message(), "invalid environment variable name \"9bad\"");
}

TEST(EnvChangeTest, NamesThatWouldBeReadAsOptionsAreRefused) {
  // '-x=1' and '-x-' reach kubectl as words of their own and would be taken for options.
  for (const char* bad : {"-x", "--server", "--as", "-"}) {
    EnvChange set;
    set.Set[bad] = "v";
    auto r = set.Validate();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), Sprintf("invalid environment variable name %q", bad));
    EnvChange unset;
    unset.Unset = {bad};
    EXPECT_FALSE(unset.Validate()) << bad;
  }
  // A hyphen is refused only at the start; later in the name it cannot turn the word into an
  // option.
  EXPECT_TRUE(checkEnvVarName("x-"));
}

TEST(EnvChangeTest, SetAndRemovedTogether) {
  EnvChange c;
  c.Set = {{"A", "1"}, {"B", "2"}};
  // Both A and B conflict, and the message names B because it comes first in this list, although A
  // comes first among the names being set.
  c.Unset = {"C", "B", "A"};
  EXPECT_EQ(c.Validate().error().message(), "B is both set and removed by this change");
}

TEST(EnvChangeTest, Apply) {
  EnvChange c;
  c.Set = {{"A", "9"}, {"C", "1"}};
  c.Unset = {"B"};
  // Both A entries are replaced where they stand, B is dropped, and C, which was not there before,
  // goes to the end.
  EXPECT_THAT(c.Apply({"A=1", "B=2", "A=3"}), ElementsAre("A=9", "A=9", "C=1"));
  EnvChange keep;
  keep.Set = {{"Z", "1"}, {"M", "2"}};
  // A bare "M" without a value counts as the variable M and becomes "M=2" in place, while the
  // untouched "FLAG" keeps its bare form.
  EXPECT_THAT(keep.Apply({"FLAG", "X=1", "M"}), ElementsAre("FLAG", "X=1", "M=2", "Z=1"));
  EnvChange drop;
  drop.Unset = {"FLAG"};
  // Removal looks at the name before the equals sign, so "Y=FLAG" stays: there FLAG is only the
  // value.
  EXPECT_THAT(drop.Apply({"FLAG", "FLAG=1", "Y=FLAG"}), ElementsAre("Y=FLAG"));
  EXPECT_THAT(EnvChange{}.Apply({"A=1"}), ElementsAre("A=1"));
}

TEST(EnvChangeTest, Json) {
  EnvChange c;
  EXPECT_EQ(json::Marshal(c), "{}");
  c.Set = {{"B", "2"}, {"A", "<x>"}};
  c.Unset = {"C"};
  // Names come out sorted, whatever order they were given in, and angle brackets are written as
  // escapes. On reading, a null list is the same as an empty one.
  EXPECT_EQ(json::Marshal(c), R"({"set":{"A":"\u003cx\u003e","B":"2"},"unset":["C"]})");
  auto back = json::Unmarshal<EnvChange>(R"({"Set":{"A":"1"},"unset":null})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Set.at("A"), "1");
  EXPECT_TRUE(back->Unset.empty());
}

}  // namespace
}  // namespace vl::actions
