/*
 * Turns dbclient.yaml into a Config and back. Loading reads the file and hands its text to Parse,
 * which walks the mappings through eachPair and scalar and fills a Config that already holds the
 * defaults. Saving goes the other way: Marshal builds a YAML node tree, emits it, and SaveFile
 * writes the text atomically. RedactedDocument joins both halves, with the connection strings
 * masked in between. Unknown keys holding a single value are ignored on reading, and so are gone
 * once the settings are saved again.
 */
#include "dbclient/config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/yaml/yaml.h"

namespace vl::dbclient::config {
namespace {

// Applied only in Parse, at the outermost level, so the readers below return bare "line L, column
// C" errors and the prefix appears once.
Error parseError(const Error& cause) {
  return Error::WithCause("failed to parse config file: " + cause.message(), cause);
}
Error at(const yaml::Node& n, std::string_view reason) {
  return Error(Sprintf("line %d, column %d: %s", n.line, n.column, reason));
}

// A scalar's text, or an error naming where the document holds something else.
Result<std::string> scalar(const yaml::Node& n, std::string_view key) {
  // Kind and value come from the node Deref gives, but errors use the position of n, the place
  // where the value is used.
  const yaml::Node* d = yaml::Deref(&n);
  if (d->kind != yaml::Kind::kScalar) return Fail(at(n, Sprintf("%s must be a single value", key)));
  // A key with nothing after it reads as empty text, not as the word null.
  if (d->tag == "!!null") return std::string();
  return d->value;
}

// Calls fn(key text, value node) for each pair of a mapping; null gives no pairs.
template <class Fn>
Result<void> eachPair(const yaml::Node& n, std::string_view what, Fn fn) {
  const yaml::Node* d = yaml::Deref(&n);
  if (d->kind == yaml::Kind::kScalar && d->tag == "!!null") return Ok();
  if (d->kind != yaml::Kind::kMapping) return Fail(at(n, Sprintf("%s must be a mapping", what)));
  // Children alternate key, value, key, value. The first error, from a key or from fn, ends the
  // walk.
  for (size_t i = 0; i + 1 < d->children.size(); i += 2) {
    auto key = scalar(*d->children[i], what);
    // Keys must be scalars too; the error then carries the mapping's name, as in "defaults must be
    // a single value".
    if (!key) return Fail(key.error());
    if (auto r = fn(*key, *d->children[i + 1]); !r) return r;
  }
  return Ok();
}

// Writes only the fields it finds, so out must arrive holding the defaults.
Result<void> readDefaults(const yaml::Node& n, DefaultSettings& out) {
  return eachPair(n, "defaults", [&](const std::string& key, const yaml::Node& v) -> Result<void> {
    // Read before the key is looked at: a list or mapping is an error even under a key that is not
    // known here.
    auto text = scalar(v, key);
    if (!text) return Fail(text.error());
    // "max_rows:" with no value keeps 1000 instead of failing as a number.
    if (text->empty()) return Ok();
    if (key == "output") {
      out.Output = *text;
    } else if (key == "timeout") {
      auto d = ParseDuration(*text);
      if (!d) return Fail(at(v, "timeout: " + d.error().message()));
      out.QueryTimeout = *d;
    } else if (key == "max_rows") {
      auto i = ParseNumber<int64_t>(*text);
      if (!i) return Fail(at(v, Sprintf("max_rows: not a number: %q", *text)));
      out.MaxRows = static_cast<int>(*i);
    } else if (key == "transfer_dir") {
      out.TransferDir = std::string(TrimSpace(*text));
    }
    return Ok();
  });
}

// Each entry starts from a fresh ConnectionConfig and is stored only when all its fields were
// read. An entry with a null value is kept, with empty strings.
Result<void> readConnections(const yaml::Node& n, std::map<std::string, ConnectionConfig>& out) {
  return eachPair(n, "connections", [&](const std::string& name, const yaml::Node& v) {
    ConnectionConfig c;
    auto r = eachPair(v, name, [&](const std::string& key, const yaml::Node& f) -> Result<void> {
      auto text = scalar(f, key);
      if (!text) return Fail(text.error());
      if (key == "type") c.Type = *text;
      if (key == "dsn") c.DSN = *text;
      if (key == "via") c.Via = *text;
      // Marshal writes exactly this word. A missing key never gets here and keeps the default of
      // true.
      if (key == "saved_reaches_local") c.SavedReachesLocal = TrimSpace(*text) != "false";
      return Ok();
    });
    if (r) out[name] = c;
    return r;
  });
}

// Used for keys as well as values. Quoting what is not PlainSafe keeps a name such as "odd: name"
// from being read back as a mapping.
yaml::NodePtr text(std::string_view s) {
  auto n = std::make_shared<yaml::Node>();
  n->kind = yaml::Kind::kScalar;
  n->tag = "!!str";
  n->value = std::string(s);
  if (!yaml::PlainSafe(s)) n->style = yaml::kDoubleQuoted;
  return n;
}
yaml::NodePtr number(int64_t i) {
  auto n = std::make_shared<yaml::Node>();
  n->tag = "!!int";
  n->value = std::to_string(i);
  return n;
}
yaml::NodePtr mapping() {
  auto n = std::make_shared<yaml::Node>();
  n->kind = yaml::Kind::kMapping;
  n->tag = "!!map";
  return n;
}
// Appends the key and then its value, the alternating layout eachPair relies on. It does not look
// for an existing key, so callers must pass each key once.
void put(yaml::Node& m, std::string_view key, yaml::NodePtr v) {
  m.children.push_back(text(key));
  m.children.push_back(std::move(v));
}

}  // namespace

std::string DefaultConfigPath() {
  const char* env = std::getenv("TSRN_CONFIG");
  // A variable holding only spaces counts as unset.
  std::string_view v = env != nullptr ? TrimSpace(env) : std::string_view();
  if (!v.empty()) return std::string(v);
  return JoinPath("config", "dbclient.yaml");
}

Result<Config> Parse(std::string_view yaml_text) {
  Config config;
  auto doc = yaml::Parse(yaml_text);
  if (!doc) return Fail(parseError(doc.error()));
  // An empty text has no root node to look at, so the defaults are returned as they are.
  if ((*doc)->children.empty()) return config;
  const yaml::Node& root = *(*doc)->children[0];
  auto r = eachPair(root, "the document", [&](const std::string& key, const yaml::Node& v) {
    if (key == "connections") return readConnections(v, config.Connections);
    // The readers fill config directly; a half-filled one is never seen, because the error is
    // returned in its place.
    if (key == "defaults") return readDefaults(v, config.Defaults);
    return Result<void>();
  });
  if (!r) return Fail(parseError(r.error()));
  return config;
}

Result<std::string> Marshal(const Config& config) {
  auto root = mapping();
  auto conns = mapping();
  // The map is ordered by name, so the same settings give the same order of entries on every save.
  for (const auto& [name, c] : config.Connections) {
    auto m = mapping();
    put(*m, "type", text(c.Type));
    put(*m, "dsn", text(c.DSN));
    // Via, the reach and the transfer folder are written only when they differ from their
    // defaults; type, dsn and the other defaults are always written out.
    if (!c.Via.empty()) put(*m, "via", text(c.Via));
    if (!c.SavedReachesLocal) put(*m, "saved_reaches_local", text("false"));
    put(*conns, name, m);
  }
  // An empty mapping has no lines of its own in block style; flow style writes it as {}.
  if (conns->children.empty()) conns->style = yaml::kFlow;
  put(*root, "connections", conns);
  auto defaults = mapping();
  put(*defaults, "output", text(config.Defaults.Output));
  put(*defaults, "timeout", text(FormatDuration(config.Defaults.QueryTimeout)));
  put(*defaults, "max_rows", number(config.Defaults.MaxRows));
  if (!config.Defaults.TransferDir.empty()) {
    put(*defaults, "transfer_dir", text(config.Defaults.TransferDir));
  }
  put(*root, "defaults", defaults);
  auto out = yaml::Emit(*root);
  if (!out)
    return Fail(
        Error::WithCause("failed to marshal config: " + out.error().message(), out.error()));
  return *out;
}

Result<Config> Load() { return LoadFile(DefaultConfigPath()); }

Result<Config> LoadFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    // Only a missing file means "no settings yet". If another read error gave defaults too, a
    // later save could replace real connections with an empty list.
    if (data.error().code() == std::errc::no_such_file_or_directory) return Config{};
    return Fail(
        Error::WithCause("failed to read config file: " + data.error().message(), data.error()));
  }
  return Parse(*data);
}

Result<void> SaveFile(const std::string& path, const Config& config) {
  // Done before the disk is touched, so a failure here leaves folder and file as they were.
  auto yaml_text = Marshal(config);
  if (!yaml_text) return Fail(yaml_text.error());
  std::string dir = DirName(path);
  // A bare file name needs no folder. Folders made here get 0700, as connection strings may hold
  // passwords.
  if (!dir.empty() && dir != ".") {
    if (auto r = MkdirAll(dir, 0700); !r) return r;
  }
  AtomicWriteOptions opts;
  opts.mode = 0600;
  return WriteFileAtomic(path, *yaml_text, opts);
}

// The result is built anew from the parsed Config, so comments and unknown keys of the input do
// not reach it. On failure there is no text at all, never the unredacted input.
std::optional<std::string> RedactedDocument(std::string_view yaml) {
  auto config = Parse(yaml);
  if (!config) return std::nullopt;
  for (auto& [_, conn] : config->Connections) conn.DSN = RedactDSN(conn.DSN);
  auto out = Marshal(*config);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace vl::dbclient::config
