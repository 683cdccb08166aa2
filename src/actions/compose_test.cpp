/*
 * Checks the compose export from the inside out: first the YAML writer's choice of scalar style,
 * its layout and its sort order, then the naming, volume and environment helpers, then whole files
 * made by ComposeFromSpecs. Where the exact text matters, the output is compared with a string.
 * Elsewhere it is parsed again by libfyaml, a separate implementation, and copied into a plain
 * tree that the tests index by key. The tests share no state, and those that inspect a written
 * file pass a fixed time, so the date in the header does not change between runs.
 */
#include "actions/compose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libfyaml.h>
#include <time.h>

#include "actions/compose_yaml.h"

namespace vl::actions {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- Reading the written YAML back with libfyaml ---------------------------------------------

struct Y {
  // kNone doubles as the answer for a key that is not there, so a test can tell a missing setting
  // from one written with an empty value, which is kScalar with empty text.
  enum Kind { kNone, kScalar, kSeq, kMap } kind = kNone;
  std::string text;
  // The style has to be kept because the text alone cannot show whether a value was quoted: 80 and
  // "80" both give the text 80.
  fy_node_style style = FYNS_ANY;
  std::vector<Y> items;
  // A vector rather than a map, so that entries stay in the order of the file and the tests can
  // check that order.
  std::vector<std::pair<std::string, Y>> entries;

  // Returns a reference into this tree, so the tree must outlive it. A missing key gives the
  // shared empty node instead of failing, which lets lookups be chained:
  // y["services"]["d"]["network_mode"] works even when the last key was never written.
  const Y& operator[](std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    static const Y none;
    return none;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : entries) out.push_back(k);
    return out;
  }
  // An item that is itself a list or a map contributes an empty string, so this is meant for flat
  // lists.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.text);
    return out;
  }
  // A quoted scalar is text to a YAML reader whatever it looks like, while a plain one may resolve
  // to a number, a boolean or null. Literal blocks do not count as quoted here.
  bool quoted() const { return style == FYNS_SINGLE_QUOTED || style == FYNS_DOUBLE_QUOTED; }
};

// Copies the node and everything below it by recursion, so the result holds no pointers into
// libfyaml's document. A null node, such as the root of an empty document, becomes kNone.
Y Convert(fy_node* n) {
  Y y;
  if (n == nullptr) return y;
  y.style = fy_node_get_style(n);
  switch (fy_node_get_type(n)) {
    case FYNT_SCALAR: {
      y.kind = Y::kScalar;
      size_t len = 0;
      const char* s = fy_node_get_scalar(n, &len);
      // The length comes from libfyaml, since the scalar is not promised to end in a NUL and may
      // hold one. A null pointer is replaced because assign needs a valid one.
      y.text.assign(s ? s : "", len);
      break;
    }
    case FYNT_SEQUENCE:
      y.kind = Y::kSeq;
      for (int i = 0; i < fy_node_sequence_item_count(n); i++) {
        y.items.push_back(Convert(fy_node_sequence_get_by_index(n, i)));
      }
      break;
    case FYNT_MAPPING:
      y.kind = Y::kMap;
      for (int i = 0; i < fy_node_mapping_item_count(n); i++) {
        fy_node_pair* p = fy_node_mapping_get_by_index(n, i);
        Y key = Convert(fy_node_pair_key(p));
        // Only the key's text is kept, so a key that is not a scalar would be stored under the
        // empty string.
        y.entries.emplace_back(key.text, Convert(fy_node_pair_value(p)));
      }
      break;
  }
  return y;
}

// Parses with libfyaml; fails the test when the text is not YAML.
Y ReadYaml(const std::string& text) {
  fy_parse_cfg cfg{};
  // Keeps libfyaml from printing its own diagnostics; the failure below shows the whole text
  // instead.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET);
  fy_document* doc = fy_document_build_from_string(&cfg, text.data(), text.size());
  if (doc == nullptr) {
    ADD_FAILURE() << "libfyaml could not read:\n" << text;
    // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with an
    // empty tree, on which lookups by key still work.
    return {};
  }
  // The nodes and their scalar text belong to the document, so the copy must be complete before
  // the document is destroyed.
  Y y = Convert(fy_document_root(doc));
  fy_document_destroy(doc);
  return y;
}

// Builds a time from UTC calendar fields. struct tm counts years from 1900 and months from 0, so
// March 2026 is stored as 126 and 2. timegm, unlike mktime, ignores the local time zone, so the
// expected header is the same on every machine.
Time At(int year, int mon, int day, int hour, int min) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  return FromUnix(timegm(&tm));
}

RunSpec Spec(std::string name, std::string image = "app:1") {
  RunSpec s;
  s.Name = std::move(name);
  s.Image = std::move(image);
  return s;
}

// ---- The writer -------------------------------------------------------------------------------

TEST(ComposeYamlTest, ScalarStyles) {
  using yaml::ScalarStyle;
  using yaml::Style;
  // Each of these would turn into something other than text in some YAML reader if left plain.
  // YAML 1.1 is the stricter case: there yes, on and y are booleans, and 22:22 is a base 60
  // number, 22 * 60 + 22 = 1342, which is how an unquoted port pair can go wrong.
  for (const char* quoted :
       {"80",   "1.5",   "true",  "null",       "",        "y",    "Y",     "yes",  "Yes",
        "YES",  "n",     "N",     "no",         "No",      "NO",   "on",    "On",   "ON",
        "off",  "Off",   "OFF",   "22:22",      "1:30:00", "2",    "-1",    "+7",   "0x1F",
        "0o17", "0b101", "1_000", "1e5",        ".5",      ".inf", "-.Inf", ".NaN", "~",
        "True", "FALSE", "<<",    "2024-05-01", "0777",    "08"}) {
    EXPECT_EQ(ScalarStyle(quoted, false), Style::kDoubleQuoted) << quoted;
  }
  // Near misses that must stay plain, so the file is not quoted more than needed. A colon is
  // special only before a space or at the end, "#" only after a space, and "-" or "?" at the start
  // only when a space follows or nothing does. 0x has no digits and 1.2.3 is no number.
  for (const char* plain : {"8080:80/tcp",
                            "536870912b",
                            "nginx:1.25",
                            "a$$b",
                            "53/udp",
                            "web",
                            "DB_PASSWORD=${DB_PASSWORD}",
                            "container:db",
                            "./conf:/conf",
                            "a:b",
                            "a#b",
                            "a - b",
                            "x,y",
                            "日本語",
                            "-x",
                            "?x",
                            "yes please",
                            "_1",
                            "1.2.3",
                            "0x",
                            "v1",
                            "1.5Gi",
                            "/srv/x:/x"}) {
    EXPECT_EQ(ScalarStyle(plain, false), Style::kPlain) << plain;
  }
  // Text that YAML would read as syntax: an indicator character in front, a space at either end
  // that would be dropped, ": " or " #" inside, a colon at the end, or a document marker. It holds
  // nothing that needs an escape, so single quotes are enough.
  for (const char* single :
       {" lead", "trail ", "*star", "&anchor", "!tag", "|pipe", ">gt",  "%p",   "@at",
        "'q",    "\"q",    "[x",    "]x",      "{x",   "}x",    "a: b", "a #b", "- x",
        "-",     ":",      "? x",   "#c",      "---",  "...x",  "`x",   "ends:"}) {
    EXPECT_EQ(ScalarStyle(single, false), Style::kSingleQuoted) << single;
  }
  EXPECT_EQ(ScalarStyle("a\nb", false), Style::kLiteral);
  // With the second argument true the same two-line text may not become a literal block and falls
  // back to double quotes, where the break is written as an escape.
  EXPECT_EQ(ScalarStyle("a\nb", true), Style::kDoubleQuoted);
  // A space before a line break or at the end of the text also rules out the literal block, as do
  // the tab and control characters below.
  EXPECT_EQ(ScalarStyle("a \nb", false), Style::kDoubleQuoted);
  EXPECT_EQ(ScalarStyle("a\nb ", false), Style::kDoubleQuoted);
  EXPECT_EQ(ScalarStyle("tab\there", false), Style::kDoubleQuoted);
  // The length is given because a plain C string would end at the NUL: n, u, l, NUL and x make 5
  // characters.
  EXPECT_EQ(ScalarStyle(std::string("nul\0x", 5), false), Style::kDoubleQuoted);
  EXPECT_EQ(ScalarStyle("\x7f", false), Style::kDoubleQuoted);
}

TEST(ComposeYamlTest, Layout) {
  using yaml::Node;
  Node doc = Node::Map();
  doc.Add("name", Node::Text("x"));
  Node& svc = doc.Add("list", Node::TextList({"a", "80"}));
  (void)svc;
  Node m = Node::Map();
  m.Add("inner", Node::Int(-3));
  m.Add("flag", Node::Bool(true));
  m.Add("nothing", Node::Null());
  // This text ends in one line break and is written with "|", which keeps a single final break.
  // The list item "multi\nline" further down has none and needs "|-", which strips it; swapping
  // the two would change the value.
  m.Add("text", Node::Text("line1\nline2\n"));
  m.Add("empty_list", Node::Seq());
  m.Add("empty_map", Node::Map());
  doc.Add("map", std::move(m));
  Node seq = Node::Seq();
  Node item = Node::Map();
  item.Add("k", Node::Text("v"));
  item.Add("k2", Node::TextList({"z"}));
  seq.items.push_back(std::move(item));
  seq.items.push_back(Node::Text("multi\nline"));
  doc.Add("items", std::move(seq));
  // Each level is indented by four spaces. A map inside a list starts on the line of the dash, and
  // its later keys line up with the first one, two columns after the dash, so the list under k2
  // starts four columns further in. Empty collections need [] and {}, because a key with nothing
  // after it would read as null.
  EXPECT_EQ(yaml::Emit(doc),
            "name: x\n"
            "list:\n"
            "    - a\n"
            "    - \"80\"\n"
            "map:\n"
            "    inner: -3\n"
            "    flag: true\n"
            "    nothing: null\n"
            "    text: |\n"
            "        line1\n"
            "        line2\n"
            "    empty_list: []\n"
            "    empty_map: {}\n"
            "items:\n"
            "    - k: v\n"
            "      k2:\n"
            "          - z\n"
            "    - |-\n"
            "        multi\n"
            "        line\n");
}

// Writes each text as a map value and as a list item, and those without a line break also as a
// key, then expects libfyaml to return the same characters. YAML wants the keys of a map to be
// unique, so texts added here must differ from the others.
TEST(ComposeYamlTest, AwkwardTextRoundTripsThroughLibfyaml) {
  const std::vector<std::string> texts = {"plain",
                                          "80",
                                          "1.5",
                                          "true",
                                          "null",
                                          "",
                                          "yes",
                                          "no",
                                          "on",
                                          "22:22",
                                          "a: b",
                                          "a #b",
                                          "#hash",
                                          "'single'",
                                          "\"double\"",
                                          " lead",
                                          "trail ",
                                          "it's",
                                          "''",
                                          "'' l",
                                          "x''y",
                                          "a '' b",
                                          "back\\slash",
                                          "tab\tin",
                                          "line1\nline2",
                                          "ends with break\n",
                                          "two breaks\n\n",
                                          "\n",
                                          "\n\n",
                                          "\n\n\n",
                                          "\nx",
                                          "\n starts with break",
                                          "  indented\nblock",
                                          "a \nspace before break",
                                          "ctrl\x01char",
                                          "bell\a",
                                          "del\x7f",
                                          "unicode é ü 日本 🚀",
                                          "nbsp\u00a0x",
                                          "line\u2028sep",
                                          "${VAR}",
                                          "$$HOME",
                                          "- dash",
                                          "[flow]",
                                          "{flow}",
                                          "*alias",
                                          "&anchor",
                                          "!tag",
                                          "%percent",
                                          "@at",
                                          "`tick",
                                          "? q",
                                          ": c",
                                          "---",
                                          "...",
                                          "~",
                                          "0x1F",
                                          "1e5",
                                          ".5",
                                          "2024-05-01",
                                          "2024-05-01T10:00:00Z",
                                          "0777",
                                          "<<",
                                          "k=v,k2=v2",
                                          "C:\\data:/data",
                                          "\\\\server\\share:/s"};
  yaml::Node doc = yaml::Node::Map();
  yaml::Node list = yaml::Node::Seq();
  yaml::Node keyed = yaml::Node::Map();
  for (size_t i = 0; i < texts.size(); i++) {
    doc.Add("v" + std::to_string(i), yaml::Node::Text(texts[i]));
    list.items.push_back(yaml::Node::Text(texts[i]));
    if (texts[i].find('\n') == std::string::npos) keyed.Add(texts[i], yaml::Node::Int(int64_t(i)));
  }
  doc.Add("list", std::move(list));
  doc.Add("keyed", std::move(keyed));
  const std::string text = yaml::Emit(doc);
  Y y = ReadYaml(text);
  ASSERT_EQ(y.kind, Y::kMap) << text;
  for (size_t i = 0; i < texts.size(); i++) {
    const Y& v = y["v" + std::to_string(i)];
    EXPECT_EQ(v.text, texts[i]) << "value " << i << " in\n" << text;
    EXPECT_EQ(y["list"].items.at(i).text, texts[i]) << "item " << i;
    // Comparing the text is not enough for these: Convert reads every scalar as text, so an
    // unquoted 80 would also come back as 80. Only the style shows that a typed reader would get a
    // string.
    if (yaml::ResolvesToNonText(texts[i])) {
      EXPECT_TRUE(v.quoted()) << texts[i];
    }
  }
  std::vector<std::string> keys = y["keyed"].keys();
  std::vector<std::string> want_keys;
  for (const auto& t : texts) {
    if (t.find('\n') == std::string::npos) want_keys.push_back(t);
  }
  // Compares whole vectors, so this checks the order of the keys as well as their spelling.
  EXPECT_EQ(keys, want_keys);
}

TEST(ComposeYamlTest, NaturalOrder) {
  auto sorted = [](std::vector<std::string> v) {
    // The sort needs a strict ordering from NaturalLess, so a string must not come before itself;
    // this is checked directly below with "a" and "a".
    std::stable_sort(v.begin(), v.end(), yaml::NaturalLess);
    return v;
  };
  // Runs of digits compare by value, not character by character: 2 comes before 10, although "1"
  // sorts before "2" as text.
  EXPECT_THAT(sorted({"web-10", "web-2", "web"}), ElementsAre("web", "web-2", "web-10"));
  EXPECT_THAT(sorted({"soft", "hard"}), ElementsAre("hard", "soft"));
  EXPECT_THAT(sorted({"b", "B", "a"}), ElementsAre("B", "a", "b"));
  // A letter sorts after any other character...
  EXPECT_THAT(sorted({"a_x", "aa", "a.x", "a-x"}), ElementsAre("a-x", "a.x", "a_x", "aa"));
  // ...except right after a digit, where it sorts first.
  EXPECT_THAT(sorted({"1-x", "1a"}), ElementsAre("1a", "1-x"));
  // x9 and x09 carry the same number, 9, so both belong between x1 and x10; they come out in the
  // order in which they went in.
  EXPECT_THAT(sorted({"x10", "x9", "x09", "x1"}), ElementsAre("x1", "x9", "x09", "x10"));
  EXPECT_THAT(sorted({"app-1-2", "app-1"}), ElementsAre("app-1", "app-1-2"));
  EXPECT_TRUE(yaml::NaturalLess("a", "ab"));
  EXPECT_FALSE(yaml::NaturalLess("ab", "a"));
  EXPECT_FALSE(yaml::NaturalLess("a", "a"));
  // Numbers this long do not fit a signed 64-bit integer, so the comparison must not depend on
  // such a conversion. Plain text order would give the opposite answer, since "1" sorts before
  // "9".
  EXPECT_TRUE(yaml::NaturalLess("v99999999999999999999", "v100000000000000000000"));
}

// ---- The export -------------------------------------------------------------------------------

TEST(ComposeHelpersTest, ProjectAndKeys) {
  EXPECT_EQ(ComposeProjectName("My App.Beta"), "my-app-beta");
  // The spaces in front and the "! " at the end each become one "-", giving "-my-shop-", and the
  // trim then leaves my-shop. In the next case "!!!" shrinks to a single "-", nothing is left
  // after the trim, and the fallback applies.
  EXPECT_EQ(ComposeProjectName("  My Shop! "), "my-shop");
  EXPECT_EQ(ComposeProjectName("!!!"), "stack");
  EXPECT_EQ(ComposeProjectName(""), "stack");
  EXPECT_EQ(ComposeProjectName("_-x_-"), "x");
  // Letters outside ASCII count as separators: the first one becomes a "-" that is trimmed away,
  // the other one stays as the "-" between n and code.
  EXPECT_EQ(ComposeProjectName("Ünïcode"), "n-code");
  // Carried through all the calls below, so each result depends on the keys handed out before it
  // and the order of the calls matters.
  std::set<std::string> used;
  RunSpec a = Spec("shop-web-1");
  a.Labels["com.docker.compose.service"] = "web";
  RunSpec b = Spec("blog-web-1");
  b.Labels["com.docker.compose.service"] = "web";
  EXPECT_EQ(composeServiceKey(used, a), "web");
  EXPECT_EQ(composeServiceKey(used, b), "web-2");
  EXPECT_EQ(composeServiceKey(used, b), "web-3");
  EXPECT_EQ(composeServiceKey(used, Spec("app.1")), "app-1");
  // Uniqueness is judged on the cleaned key, not on the container name: app.1 has already taken
  // app-1, so this one gets the next suffix even though the two names differ.
  EXPECT_EQ(composeServiceKey(used, Spec("app-1")), "app-1-2");
  RunSpec empty_label = Spec("Named");
  // An empty service label counts as no label, so the key comes from the container's name, in
  // lower case.
  empty_label.Labels["com.docker.compose.service"] = "";
  EXPECT_EQ(composeServiceKey(used, empty_label), "named");
  EXPECT_EQ(envPrefix("web-app"), "WEB_APP");
  EXPECT_THAT(composeEscapeAll({"a$b", "$$", "x"}), ElementsAre("a$$b", "$$$$", "x"));
}

TEST(ComposeHelpersTest, NamedVolumes) {
  EXPECT_TRUE(isNamedVolume("data"));
  EXPECT_TRUE(isNamedVolume("pg_data-1"));
  // A slash, a backslash or a drive letter marks a host path, and so does the lone "c:". The empty
  // string is not a volume name either. A path taken for a name would end up in the file as an
  // external volume.
  for (const char* host :
       {"", "/srv/x", "./conf", "~/x", "C:\\data", "\\\\server\\share", "a/b", "a\\b", "c:"}) {
    EXPECT_FALSE(isNamedVolume(host)) << host;
  }
}

TEST(ComposeHelpersTest, SecretsAndEnv) {
  RunSpec api = Spec("api");
  // TOKEN has the same value in both containers and MODE does not look like a credential, so only
  // DB_PASSWORD counts as a clash although MODE differs too.
  api.Env = {"DB_PASSWORD=one", "MODE=a", "TOKEN=same"};
  RunSpec worker = Spec("worker");
  worker.Env = {"DB_PASSWORD=two", "TOKEN=same", "MODE=b"};
  std::set<std::string> clashes = secretClashes({api, worker});
  EXPECT_THAT(clashes, ElementsAre("DB_PASSWORD"));
  std::set<std::string> refs;
  // Only the clashing name gets the prefix. TOKEN keeps its plain name, so that one line in the
  // .env file serves both containers.
  EXPECT_THAT(composeEnv(api.Env, false, "API", clashes, refs),
              ElementsAre("DB_PASSWORD=${API_DB_PASSWORD}", "MODE=a", "TOKEN=${TOKEN}"));
  EXPECT_THAT(refs, ElementsAre("API_DB_PASSWORD", "TOKEN"));
  std::set<std::string> kept;
  // With keep_secrets set no reference is made and kept stays empty, but "$" is still doubled, or
  // compose would expand part of the password. An entry without "=" is written with one, as FLAG=.
  EXPECT_THAT(composeEnv({"PASSWORD=p$w", "FLAG", "EMPTY_TOKEN="}, true, "X", clashes, kept),
              ElementsAre("PASSWORD=p$$w", "FLAG=", "EMPTY_TOKEN="));
  EXPECT_TRUE(kept.empty());
}

TEST(ComposeFromSpecsTest, ExactFile) {
  RunSpec web = Spec("shop-web-1", "nginx:1.25");
  // The service label supplies the key, web, while container_name keeps shop-web-1. The
  // com.docker.compose labels themselves do not appear among the labels in the file.
  web.Labels = {{"com.docker.compose.service", "web"},
                {"com.docker.compose.project", "shop"},
                {"tier", "$HOME"},
                {"version", "2"}};
  // The password differs from the worker's pw2, so each service needs its own reference. The
  // prefix comes from the service key, giving WEB_DB_PASSWORD and not SHOP_WEB_1_DB_PASSWORD.
  web.Env = {"MODE=prod", "DB_PASSWORD=pw1", "PRICE=a$b"};
  web.PortBindings = {"8080:80/tcp"};
  // "/tcp" is dropped because it is the default protocol, which leaves 9090, a number to YAML and
  // therefore quoted. 53/udp keeps its suffix and can stay plain.
  web.ExposedPorts = {"53/udp", "9090/tcp"};
  // Only the first source is a volume name, so only data is declared under the top-level volumes;
  // the other three are host paths.
  web.Binds = {"data:/var/lib/data", "/srv/x:/x", "./conf:/conf", "C:\\data:/data"};
  web.NetworkMode = "backend";
  web.NetworkAlias = {"api", "rest"};
  web.Memory = 536870912;
  // Counted in billionths of a CPU: 2000000000 / 1000000000 is written as "2".
  web.NanoCPUs = 2000000000;
  // One value is written as a single number, a soft:hard pair as a map. The entry without "=" is
  // left out, core=x comes out as 0, and the names are sorted.
  web.Ulimits = {"nproc=512", "nofile=1024:2048", "broken", "core=x"};
  web.LogDriver = "syslog";
  web.LogOpts = {"tag=web", "noequals"};
  web.AutoRemove = true;
  web.ShmSize = 134217728;
  RunSpec worker = Spec("worker", "app:2");
  worker.Cmd = {"run", "$JOB"};
  worker.Env = {"DB_PASSWORD=pw2"};
  // Shares another container's network, so it is written as network_mode, and the worker gets no
  // networks section.
  worker.NetworkMode = "container:db";
  worker.RestartPolicy = "on-failure:5";
  worker.Privileged = true;
  worker.Init = true;

  // The line break in the source name must not reach the header: the rest of the name would land
  // on a line without "#" and become part of the YAML. It is written as a space.
  auto out = ComposeFromSpecs({web, worker}, "My Shop!", "Prod\nBox", false, {"z given warning"},
                              At(2026, 3, 5, 14, 7));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Project, "my-shop");
  EXPECT_THAT(out->Secrets, ElementsAre("WEB_DB_PASSWORD", "WORKER_DB_PASSWORD"));
  // The export's own note and the caller's are merged and sorted together, so the caller's
  // position in the list is not kept.
  EXPECT_THAT(out->Warnings,
              ElementsAre("shop-web-1: started with --rm, which compose has no setting for",
                          "z given warning"));
  // Pins the file to the character, so any change to the wording, the key order or the indentation
  // has to be made here too. Environment entries keep the container's order, while labels and
  // ulimits are sorted.
  EXPECT_EQ(out->YAML,
            "# Generated by Velmora on 2026-03-05 14:07 UTC\n"
            "# from the running containers on Prod Box.\n"
            "#\n"
            "# Values that look like credentials are left out and written as ${NAME}:\n"
            "# put them in a .env file beside this one before `docker compose up`.\n"
            "#   WEB_DB_PASSWORD, WORKER_DB_PASSWORD\n"
            "#\n"
            "# container_name keeps each container's current name, so remove the\n"
            "# original containers (docker rm, WITHOUT -v) before `docker compose up -d`.\n"
            "# Volumes and networks are marked external: compose reuses the existing\n"
            "# ones, and their data, instead of creating new, empty ones.\n"
            "#\n"
            "# Not carried over -- check these by hand:\n"
            "#   - shop-web-1: started with --rm, which compose has no setting for\n"
            "#   - z given warning\n"
            "\n"
            "name: my-shop\n"
            "services:\n"
            "    web:\n"
            "        container_name: shop-web-1\n"
            "        image: nginx:1.25\n"
            "        restart: \"no\"\n"
            "        environment:\n"
            "            - MODE=prod\n"
            "            - DB_PASSWORD=${WEB_DB_PASSWORD}\n"
            "            - PRICE=a$$b\n"
            "        ports:\n"
            "            - 8080:80/tcp\n"
            "        expose:\n"
            "            - 53/udp\n"
            "            - \"9090\"\n"
            "        volumes:\n"
            "            - data:/var/lib/data\n"
            "            - /srv/x:/x\n"
            "            - ./conf:/conf\n"
            "            - C:\\data:/data\n"
            "        networks:\n"
            "            backend:\n"
            "                aliases:\n"
            "                    - api\n"
            "                    - rest\n"
            "        labels:\n"
            "            tier: $$HOME\n"
            "            version: \"2\"\n"
            "        mem_limit: 536870912b\n"
            "        cpus: \"2\"\n"
            "        ulimits:\n"
            "            core: 0\n"
            "            nofile:\n"
            "                hard: 2048\n"
            "                soft: 1024\n"
            "            nproc: 512\n"
            "        logging:\n"
            "            driver: syslog\n"
            "            options:\n"
            "                tag: web\n"
            "        shm_size: 134217728b\n"
            "    worker:\n"
            "        container_name: worker\n"
            "        image: app:2\n"
            "        command:\n"
            "            - run\n"
            "            - $$JOB\n"
            "        restart: on-failure:5\n"
            "        environment:\n"
            "            - DB_PASSWORD=${WORKER_DB_PASSWORD}\n"
            "        network_mode: container:db\n"
            "        privileged: true\n"
            "        init: true\n"
            "volumes:\n"
            "    data:\n"
            "        external: true\n"
            "        name: data\n"
            "networks:\n"
            "    backend:\n"
            "        external: true\n"
            "        name: backend\n");

  // A real YAML reader sees the same structure.
  Y y = ReadYaml(out->YAML);
  EXPECT_EQ(y["name"].text, "my-shop");
  EXPECT_THAT(y["services"].keys(), ElementsAre("web", "worker"));
  const Y& w = y["services"]["web"];
  EXPECT_EQ(w["restart"].text, "no");
  EXPECT_TRUE(w["restart"].quoted());
  EXPECT_TRUE(w["cpus"].quoted());
  EXPECT_TRUE(w["expose"].items[1].quoted());
  EXPECT_FALSE(w["ports"].items[0].quoted());
  EXPECT_FALSE(w["mem_limit"].quoted());
  EXPECT_THAT(w["environment"].texts(),
              ElementsAre("MODE=prod", "DB_PASSWORD=${WEB_DB_PASSWORD}", "PRICE=a$$b"));
  EXPECT_THAT(w["networks"]["backend"]["aliases"].texts(), ElementsAre("api", "rest"));
  EXPECT_THAT(w["ulimits"]["nofile"].keys(), ElementsAre("hard", "soft"));
  EXPECT_EQ(w["ulimits"]["nofile"]["soft"].text, "1024");
  EXPECT_EQ(w["ulimits"]["nproc"].text, "512");
  EXPECT_EQ(y["volumes"]["data"]["external"].text, "true");
  EXPECT_THAT(y["volumes"].keys(), ElementsAre("data"));
  EXPECT_EQ(y["networks"]["backend"]["name"].text, "backend");
  // Never the secret values themselves.
  EXPECT_EQ(out->YAML.find("pw1"), std::string::npos);
  EXPECT_EQ(out->YAML.find("pw2"), std::string::npos);
}

TEST(ComposeFromSpecsTest, KeepSecretsAndSharedSecrets) {
  RunSpec a = Spec("a");
  // The same value in both containers is no clash, so one unprefixed reference is enough. The "$"
  // matters only in the second export, where the value itself is written and must be escaped.
  a.Env = {"DB_PASSWORD=same$1"};
  RunSpec b = Spec("b");
  b.Env = {"DB_PASSWORD=same$1"};
  auto shared = ComposeFromSpecs({a, b}, "p", "", false, {}, At(2024, 1, 2, 3, 4));
  ASSERT_TRUE(shared);
  EXPECT_THAT(shared->Secrets, ElementsAre("DB_PASSWORD"));
  Y y = ReadYaml(shared->YAML);
  EXPECT_THAT(y["services"]["a"]["environment"].texts(), ElementsAre("DB_PASSWORD=${DB_PASSWORD}"));
  EXPECT_THAT(y["services"]["b"]["environment"].texts(), ElementsAre("DB_PASSWORD=${DB_PASSWORD}"));
  // With an empty source the line naming where the containers run is left out, and the date is
  // followed directly by "#".
  EXPECT_THAT(shared->YAML,
              ::testing::StartsWith("# Generated by Velmora on 2024-01-02 03:04 UTC\n#\n"));

  auto kept = ComposeFromSpecs({a, b}, "p", "box", true, {}, At(2024, 1, 2, 3, 4));
  ASSERT_TRUE(kept);
  EXPECT_THAT(kept->Secrets, IsEmpty());
  EXPECT_THAT(kept->YAML, HasSubstr("# Environment values are written as the containers have them, "
                                    "secrets\n# included: keep this file somewhere only the right "
                                    "people can read it.\n#\n# container_name"));
  EXPECT_THAT(kept->YAML, HasSubstr("- DB_PASSWORD=same$$1\n"));
  // The escaped password contains "$$1", so searching for "${" finds only real references, of
  // which there must be none.
  EXPECT_EQ(kept->YAML.find("${"), std::string::npos);

  // No secrets and no warnings: no optional header lines.
  auto plain = ComposeFromSpecs({Spec("x")}, "", "", false, {}, At(2024, 1, 2, 3, 4));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Project, "stack");
  EXPECT_THAT(plain->YAML, HasSubstr("UTC\n#\n# container_name keeps"));
  EXPECT_THAT(plain->YAML, HasSubstr("empty ones.\n\nname: stack\n"));
  EXPECT_THAT(json::Marshal(*plain), ::testing::Not(HasSubstr("warnings")));
}

TEST(ComposeFromSpecsTest, NetworksAndFailures) {
  RunSpec def = Spec("d");
  def.NetworkMode = "default";
  RunSpec bridge = Spec("b");
  bridge.NetworkMode = "bridge";
  RunSpec host = Spec("h");
  host.NetworkMode = "host";
  RunSpec user = Spec("u");
  user.NetworkMode = "mynet";
  auto out = ComposeFromSpecs({def, bridge, host, user}, "n", "", false, {}, At(2024, 1, 1, 0, 0));
  ASSERT_TRUE(out);
  Y y = ReadYaml(out->YAML);
  // The default network needs no setting, so the key is absent, while bridge and host must be
  // named or compose would put the service on a network of the project.
  EXPECT_EQ(y["services"]["d"]["network_mode"].kind, Y::kNone);
  EXPECT_EQ(y["services"]["b"]["network_mode"].text, "bridge");
  EXPECT_EQ(y["services"]["h"]["network_mode"].text, "host");
  // With no aliases to list, the network is still a key in a map, and its value is null.
  EXPECT_THAT(out->YAML, HasSubstr("        networks:\n            mynet: null\n"));
  // Only the user-defined network is declared as external; bridge and host are modes here, not
  // networks to look up.
  EXPECT_THAT(y["networks"].keys(), ElementsAre("mynet"));

  // An empty list is an error rather than a file without services, so the result must be tested
  // before it is read.
  auto none = ComposeFromSpecs({}, "p", "", false, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no containers to write");
}

TEST(ComposeFromSpecsTest, FromParsedRunSpecs) {
  // Several records with awkward values go through the whole path and read back unchanged.
  RunSpec s = Spec("odd", "registry:5000/odd:1");
  // Each argument has its own trap: a line break, a word that YAML 1.1 reads as a boolean, and a
  // "#" that would start a comment.
  s.Cmd = {"sh", "-c", "echo 'hi' && exit 0", "multi\nline", "yes", "# not a comment"};
  s.Labels = {{"desc", "a: b"}, {"n", "010"}, {"e", ""}};
  s.WorkingDir = "/srv/$app";
  auto out = ComposeFromSpecs({s}, "odd", "", false, {}, At(2024, 1, 1, 0, 0));
  ASSERT_TRUE(out);
  Y y = ReadYaml(out->YAML);
  const Y& svc = y["services"]["odd"];
  EXPECT_THAT(svc["command"].texts(), ElementsAre("sh", "-c", "echo 'hi' && exit 0", "multi\nline",
                                                  "yes", "# not a comment"));
  EXPECT_TRUE(svc["command"].items[4].quoted());
  EXPECT_EQ(svc["labels"]["desc"].text, "a: b");
  EXPECT_EQ(svc["labels"]["n"].text, "010");
  EXPECT_TRUE(svc["labels"]["n"].quoted());
  EXPECT_EQ(svc["labels"]["e"].text, "");
  EXPECT_TRUE(svc["labels"]["e"].quoted());
  // libfyaml knows nothing of compose's "$$" escape, so the doubled sign is still there after
  // parsing; compose is what turns it back into one.
  EXPECT_EQ(svc["working_dir"].text, "/srv/$$app");
  // Given as desc, n, e but written in ascending order, so the file does not depend on the order
  // in which labels were set.
  EXPECT_THAT(svc["labels"].keys(), ElementsAre("desc", "e", "n"));
}

}  // namespace
}  // namespace vl::actions
