/*
 * Checks the command lines, the masking, the Secret uses and the decoding of Secret values, mostly
 * by comparing whole strings or whole structs. Larger inputs come from fixture files and edge
 * cases are written inline. Reading Secrets runs against SecretCluster, which answers from a table
 * and records the commands, so the tests can count how many were started without a cluster.
 */
#include "actions/k8s_describe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/test_fixtures.h"
#include "actions/test_shell.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Eight bullet characters, written out here instead of using kMask, so a change of the mask in the
// code makes these tests fail.
const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// A minimal Kubernetes environment. The ID matters because it appears in the wrong-type message
// checked below.
Env K8s() {
  Env e;
  e.ID = "c1";
  e.Type = "k8s";
  return e;
}

// Covers the three command builders: first the exact lines for good input, then one refusal after
// another with its exact message.
TEST(DescribeCommandsTest, Lines) {
  auto cmd = K8sDescribeDeploymentCommand("retail", "shop", K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl -n retail describe deployment/shop");
  cmd = K8sDescribePodsCommand("retail", "app=shop,tier=web", K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl -n retail describe pods -l 'app=shop,tier=web'");
  cmd = K8sGetSecretCommand("retail", "shop-db.v2", K8s());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "kubectl -n retail get secret/shop-db.v2 -o json");

  // The other arguments are bad too, so getting this message proves that the environment type is
  // checked first.
  Env docker = K8s();
  docker.Type = "docker";
  const std::string wrong = "environment \"c1\" is \"docker\", not a kubernetes environment";
  EXPECT_EQ(K8sDescribeDeploymentCommand("", "-x", docker).error().message(), wrong);
  EXPECT_EQ(K8sDescribePodsCommand("", "", docker).error().message(), wrong);
  EXPECT_EQ(K8sGetSecretCommand("", "", docker).error().message(), wrong);
  // A namespace of just a space counts as missing, the same as an empty one.
  EXPECT_EQ(K8sDescribeDeploymentCommand(" ", "shop", K8s()).error().message(),
            "no namespace given");
  // kubectl would read a name like this as an option, so it has to be refused before a command is
  // built.
  EXPECT_EQ(K8sDescribeDeploymentCommand("retail", "--all", K8s()).error().message(),
            "invalid deployment name \"--all\"");
  // One character over the limit of 253. The letters themselves are fine, so only the length can
  // cause the refusal.
  EXPECT_EQ(K8sDescribeDeploymentCommand("retail", std::string(254, 'a'), K8s()).error().message(),
            Sprintf("invalid deployment name %q", std::string(254, 'a')));
  EXPECT_EQ(K8sDescribePodsCommand("retail", " ", K8s()).error().message(),
            "the deployment has no plain label selector to find its pods by, so they are not "
            "described here");
  EXPECT_EQ(K8sDescribePodsCommand("retail", "a=b;rm", K8s()).error().message(),
            "invalid label selector \"a=b;rm\"");
  EXPECT_EQ(K8sDescribePodsCommand("", "a=b", K8s()).error().message(), "no namespace given");
  // Both characters are on the allowed list, so this input reaches the separate test for a leading
  // dash.
  EXPECT_EQ(K8sDescribePodsCommand("retail", "-A", K8s()).error().message(),
            "invalid label selector \"-A\"");
  EXPECT_EQ(K8sGetSecretCommand("retail", "-o=yaml", K8s()).error().message(),
            "invalid secret name \"-o=yaml\"");
  // Single dots are fine, as "shop-db.v2" shows above; an empty part between two dots is not.
  EXPECT_EQ(K8sGetSecretCommand("retail", "a..b", K8s()).error().message(),
            "invalid secret name \"a..b\"");
  // The Secret name is valid here, so the error comes from the later step that builds the
  // namespace prefix.
  EXPECT_EQ(K8sGetSecretCommand("Retail", "a", K8s()).error().message(),
            "invalid namespace \"Retail\"");
}

// Runs over a full describe text and checks masked and untouched variables side by side, then
// confirms that nothing else moved.
TEST(RedactDescribeTest, Fixture) {
  const std::string text = Fixture("describe_deploy_shop.txt");
  auto [masked, changed] = RedactDescribe(text);
  EXPECT_TRUE(changed);
  EXPECT_THAT(masked, HasSubstr("      API_TOKEN:     " + kBullets + "\n"));
  EXPECT_THAT(masked, HasSubstr("      MODE:          prod\n"));
  EXPECT_THAT(masked, HasSubstr("      DB_PASSWORD:   <set to the key 'password' in secret "
                                "'shop-db'>  Optional: false\n"));
  // A value taken from a pod field is printed in parentheses and stays readable.
  EXPECT_THAT(masked, HasSubstr("      POD_IP:         (v1:status.podIP)\n"));
  // A value over three lines: the first is masked as the variable, the next two as continuations
  // that keep their indent of 21 spaces. The blank line after them stays blank.
  EXPECT_THAT(masked, HasSubstr("      PRIVATE_KEY:   " + kBullets + "\n                     " +
                                kBullets + "\n                     " + kBullets + "\n\n"));
  // Only the password inside the URL is replaced; user, host and database remain visible.
  EXPECT_THAT(masked,
              HasSubstr("      DATABASE_URL:  postgres://app:" + kBullets + "@db:5432/shop\n"));
  // The name contains KEY, but the value is a file path and is left alone.
  EXPECT_THAT(masked, HasSubstr("      TLS_KEY_FILE:  /etc/tls/key.pem\n"));
  EXPECT_THAT(masked, HasSubstr("      DB_URL:  <set to the key 'url' in secret 'shop-db'>"));
  // The checks above look at chosen lines; these search the whole text, so a secret repeated
  // elsewhere would be noticed as well.
  EXPECT_EQ(masked.find("tok-123"), std::string::npos);
  EXPECT_EQ(masked.find("MIIEvQ"), std::string::npos);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  // Everything outside the blocks is untouched, line for line.
  auto a = Split(text, "\n");
  auto b = Split(masked, "\n");
  // Must hold before the loop, which indexes both lists with one counter.
  ASSERT_EQ(a.size(), b.size());
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); i++) differing += a[i] != b[i];
  // One line for API_TOKEN, three for PRIVATE_KEY and one for DATABASE_URL make five.
  EXPECT_EQ(differing, 5u);
}

TEST(RedactDescribeTest, Edges) {
  // Masking depends on an open "Environment:" block, so a telling name outside one is not touched
  // and the flag stays false.
  EXPECT_EQ(RedactDescribe("Name: x\nPASSWORD: secret\n"),
            std::make_pair(std::string("Name: x\nPASSWORD: secret\n"), false));
  // Carriage returns are put back after a changed line.
  EXPECT_EQ(RedactDescribe("  Environment:\r\n    TOKEN:  abc\r\n  Mounts:\r\n").first,
            "  Environment:\r\n    TOKEN:  " + kBullets + "\r\n  Mounts:\r\n");
  // A blank line closes the block when no masked value is open.
  EXPECT_EQ(RedactDescribe("Environment:\n  A: 1\n\n  TOKEN: x\n").first,
            "Environment:\n  A: 1\n\n  TOKEN: x\n");
  // "Environment:" with more text opens no block.
  EXPECT_FALSE(RedactDescribe("    Environment:  <none>\n      TOKEN: x\n").second);
  // Tabs count as indentation.
  EXPECT_EQ(RedactDescribe("\tEnvironment:\n\t\tSECRET:\tv\n").first,
            "\tEnvironment:\n\t\tSECRET:\t" + kBullets + "\n");
  // A continuation is only masked after a masked variable.
  EXPECT_EQ(RedactDescribe("Environment:\n  A:  one\n      two\n").first,
            "Environment:\n  A:  one\n      two\n");
  // A second block (the next container) is masked too.
  EXPECT_EQ(RedactDescribe(" Environment:\n  KEY: a\n Mounts: x\n Environment:\n  KEY: b\n").first,
            " Environment:\n  KEY: " + kBullets +
                "\n Mounts: x\n Environment:\n  KEY: " + kBullets + "\n");
  EXPECT_EQ(RedactDescribe(""), std::make_pair(std::string(""), false));
}

// Nine uses in their sorted order. The fixture also covers a volume with an empty name, a volume
// nobody mounts and a projected volume that holds two Secrets.
TEST(SecretUsesTest, Fixture) {
  auto uses = ParseK8sSecretUses(Fixture("k8s_deploy_shop.json"));
  ASSERT_TRUE(uses) << uses.error().message();
  EXPECT_THAT(
      *uses,
      ElementsAre(
          K8sSecretUse{"nameless", "", "volume", "volume , not mounted"},
          K8sSecretUse{"regcred", "", "imagePull", "registry login for the images"},
          K8sSecretUse{"shop-db", "app", "env", "DB_PASSWORD from key password"},
          K8sSecretUse{"shop-db", "migrate", "env", "DB_URL from key url"},
          K8sSecretUse{"shop-secrets", "app", "envFrom", "every key as a variable, prefixed S_"},
          K8sSecretUse{"shop-tls", "app", "volume", "files under /etc/certs (volume certs)"},
          K8sSecretUse{"tok-a", "sidecar", "volume", "files under /var/run/tokens (volume tokens)"},
          K8sSecretUse{"tok-b", "sidecar", "volume", "files under /var/run/tokens (volume tokens)"},
          K8sSecretUse{"unused-secret", "", "volume", "volume orphan, not mounted"}));
  // Eight names from nine uses, because shop-db is used by both app and migrate.
  EXPECT_THAT(K8sSecretNames(*uses), ElementsAre("nameless", "regcred", "shop-db", "shop-secrets",
                                                 "shop-tls", "tok-a", "tok-b", "unused-secret"));
}

// Container b comes before a in the JSON, yet a's uses come first in the result. The plain value Z
// and the config map reference W produce no use, which leaves four uses and a single name.
TEST(SecretUsesTest, SameSecretThreeWays) {
  auto uses = ParseK8sSecretUses(R"({"spec":{"template":{"spec":{
      "volumes":[{"name":"v","secret":{"secretName":"s"}}],
      "containers":[
        {"name":"b","env":[{"name":"X","valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}}]},
        {"name":"a","env":[{"name":"Y","valueFrom":{"secretKeyRef":{"name":"s","key":"k2"}}},
                           {"name":"Z","value":"plain"},{"name":"W","valueFrom":{"configMapKeyRef":{"name":"c","key":"k"}}}],
                    "envFrom":[{"secretRef":{"name":"s"}}],
                    "volumeMounts":[{"name":"v","mountPath":"/s"}]}]}}}})");
  ASSERT_TRUE(uses);
  EXPECT_THAT(*uses, ElementsAre(K8sSecretUse{"s", "a", "env", "Y from key k2"},
                                 K8sSecretUse{"s", "a", "envFrom", "every key as a variable"},
                                 K8sSecretUse{"s", "a", "volume", "files under /s (volume v)"},
                                 K8sSecretUse{"s", "b", "env", "X from key k"}));
  EXPECT_THAT(K8sSecretNames(*uses), ElementsAre("s"));
}

TEST(SecretUsesTest, Failures) {
  auto r = ParseK8sSecretUses("not json");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("could not read the deployment: "));
  // Cutting the fixture after 500 bytes leaves incomplete JSON, as an interrupted command would.
  r = ParseK8sSecretUses(Fixture("k8s_deploy_shop.json").substr(0, 500));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("could not read the deployment: "));
  // The first value alone would decode, so this shows that trailing content is an error and is not
  // ignored.
  r = ParseK8sSecretUses(R"({"spec":{}} {"second":1})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("could not read the deployment: "));
  // Missing lists are not an error: a deployment without a pod template simply has no uses.
  EXPECT_TRUE(ParseK8sSecretUses(R"({"spec":{}})")->empty());
}

TEST(SecretValuesTest, Decoding) {
  EXPECT_TRUE(secretIsText("line\ttab\r\n"));
  // The explicit length is needed, since a string built from the bare literal would end at the
  // zero byte.
  EXPECT_FALSE(secretIsText(std::string("a\0b", 3)));
  EXPECT_FALSE(secretIsText("\xff"));
  // Valid UTF-8, so this one and the escape sequence below are refused by the control character
  // rule, not by the encoding check.
  EXPECT_FALSE(secretIsText("\x7f"));
  EXPECT_FALSE(secretIsText("\x1b[0m"));
  EXPECT_TRUE(secretIsText("\u00e9"));

  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(decodeK8sSecretValue("tls.crt", Base64Encode(pem)),
            (K8sSecretValue{"tls.crt", pem, false, static_cast<int64_t>(pem.size()), ""}));
  // Size is 3, the decoded length, although Value holds the longer base64 text.
  EXPECT_EQ(decodeK8sSecretValue("zero", Base64Encode(std::string("a\0b", 3))),
            (K8sSecretValue{"zero", Base64Encode(std::string("a\0b", 3)), true, 3, ""}));
  EXPECT_EQ(decodeK8sSecretValue("ff", "/w=="), (K8sSecretValue{"ff", "/w==", true, 1, ""}));
  // With nothing decoded, Size falls back to the 11 characters of the stored text, and Binary
  // stays false because the content is unknown.
  EXPECT_EQ(decodeK8sSecretValue("bad", "not base64!"),
            (K8sSecretValue{"bad", "", false, 11, "the stored value is not valid base64"}));
  std::string big(70000, 'x');
  EXPECT_EQ(decodeK8sSecretValue("big", Base64Encode(big)),
            (K8sSecretValue{"big", "", false, 70000, "too large to show here (70000 bytes)"}));
  std::string big_binary(70000, '\0');
  // Value is left out for its size, but the binary flag must still be set.
  EXPECT_TRUE(decodeK8sSecretValue("bin", Base64Encode(big_binary)).Binary);
  // Exactly at the limit, which is still shown.
  std::string exact(65536, 'y');
  EXPECT_EQ(decodeK8sSecretValue("exact", Base64Encode(exact)).Value, exact);
  // An empty value is valid and counts as text. Size is written even at zero, while the other
  // empty fields are left out.
  EXPECT_EQ(json::Marshal(decodeK8sSecretValue("e", "")), R"({"key":"e","size":0})");
}

TEST(SecretValuesTest, Parse) {
  auto s = ParseK8sSecretValues(
      R"({"apiVersion":"v1","kind":"Secret","type":"Opaque","data":{"user":"YWRtaW4=","pass":"czNjcjN0"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, "Opaque");
  ASSERT_EQ(s->Keys.size(), 2u);
  // "pass" comes first although the JSON lists "user" first, because keys are returned in
  // ascending order.
  EXPECT_EQ(s->Keys[0].Key, "pass");
  EXPECT_EQ(s->Keys[0].Value, "s3cr3t");
  EXPECT_EQ(s->Keys[1].Value, "admin");
  // A Secret without data is read as one with no keys, not as a failure.
  auto empty = ParseK8sSecretValues(R"({"type":"kubernetes.io/tls"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Keys.empty());
  // A number where a string belongs fails the whole Secret; no partial list is returned.
  auto bad = ParseK8sSecretValues(R"({"data":{"a":5}})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("could not read the secret: "));
  EXPECT_THAT(ParseK8sSecretValues("").error().message(),
              StartsWith("could not read the secret: "));
}

struct SecretCluster {
  std::map<std::string, RunResult> by_name;
  std::vector<std::string> calls;
  Runner runner() {
    // The lambda keeps a pointer to this object, so the SecretCluster must outlive the runner made
    // from it.
    return [this](const std::string& cmd) -> RunResult {
      calls.push_back(cmd);
      for (const auto& [name, r] : by_name) {
        // The space after the name prevents a prefix match: an answer for "a" is not given for
        // "secret/ab ". It relies on the command having "-o json" after the name.
        if (cmd.find("secret/" + name + " ") != std::string::npos) return r;
      }
      // Names without a prepared answer succeed with one key, k, whose value decodes to "v".
      return {R"({"type":"Opaque","data":{"k":"dg=="}})", std::nullopt};
    };
  }
};

// Three runs: too many names, a failure that stops the rest, and failures that do not.
TEST(SecretValuesTest, ReadLimitsAndStops) {
  std::vector<std::string> names;
  for (int i = 0; i < 25; i++) names.push_back(Sprintf("s%d", i));
  SecretCluster c;
  auto values = ReadK8sSecretValues(c.runner(), "shop", names, K8s());
  ASSERT_EQ(values.size(), 25u);
  // 25 names but 20 commands: the last five entries are filled in without calling the runner.
  EXPECT_EQ(c.calls.size(), 20u);
  EXPECT_EQ(values[19].Keys.at(0).Value, "v");
  for (int i = 20; i < 25; i++) {
    EXPECT_EQ(values[i].Error, "not read: one reveal reads at most 20 Secrets");
    EXPECT_EQ(values[i].Secret, names[i]);
  }

  SecretCluster unauth;
  unauth.by_name["a"] = {"", Error("exit status 1: error: You must be logged in to the server "
                                   "(Unauthorized)")};
  values = ReadK8sSecretValues(unauth.runner(), "shop", {"a", "b", "c"}, K8s());
  // The first answer ends the reading, so b and c carry a's error. The "exit status 1: " prefix is
  // gone from the message shown.
  EXPECT_EQ(unauth.calls.size(), 1u);
  for (const auto& v : values) {
    EXPECT_EQ(v.Error, "error: You must be logged in to the server (Unauthorized)");
  }

  SecretCluster mixed;
  mixed.by_name["a"] = {"", Error("Error from server (Forbidden): secrets \"a\" is forbidden: no")};
  mixed.by_name["b"] = {"", Error("Error from server (NotFound): secrets \"b\" not found")};
  mixed.by_name["c"] = {"{broken", std::nullopt};
  values = ReadK8sSecretValues(mixed.runner(), "shop", {"a", "b", "c", "d", "Bad"}, K8s());
  // Five names, four commands: "Bad" is refused while its command is being built. The forbidden,
  // missing and unreadable Secrets before it did not stop the reading.
  EXPECT_EQ(mixed.calls.size(), 4u);
  EXPECT_EQ(values[0].Error, "Error from server (Forbidden): secrets \"a\" is forbidden: no");
  EXPECT_EQ(values[1].Error, "Error from server (NotFound): secrets \"b\" not found");
  EXPECT_THAT(values[2].Error, StartsWith("could not read the secret: "));
  EXPECT_EQ(values[3].Error, "");
  EXPECT_EQ(values[3].Type, "Opaque");
  EXPECT_EQ(values[4].Error, "invalid secret name \"Bad\"");
  EXPECT_EQ(json::Marshal(values[3]),
            R"({"secret":"d","type":"Opaque","keys":[{"key":"k","value":"v","size":1}]})");
}

// Pins the key names and their order. "redacted" is written even when false, so a reader can tell
// that nothing was masked, while the empty optional fields disappear.
TEST(DescribeJsonTest, Keys) {
  K8sDescribe d;
  d.Name = "shop";
  d.Namespace = "retail";
  d.Deployment = "Name: shop";
  EXPECT_EQ(json::Marshal(d),
            R"({"name":"shop","namespace":"retail","deployment":"Name: shop","redacted":false})");
}

}  // namespace
}  // namespace vl::actions
