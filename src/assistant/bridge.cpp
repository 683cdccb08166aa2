/*
 * Reads JSON-RPC messages line by line from an input, answers them on an output, and turns tool
 * requests into HTTP posts to the panel. RunMCPBridge takes its settings from the environment and
 * builds the HTTP client; serveLines cuts the input into lines and passes each to one Bridge,
 * which keeps the tool list for the whole session. A tool call is matched against that list,
 * because tools are shown under altered names but called under the panel's own. Everything runs in
 * sequence on one thread, so a slow panel holds up the lines behind it.
 */
#include "assistant/bridge.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "assistant/literal.h"
#include "base/http/client.h"
#include "base/net.h"
#include "base/strings.h"

namespace vl::assistant {

namespace {

constexpr std::string_view kNoSettings =
    "the bridge was started without a panel address or turn token";
// 32 MiB, twice the longest input line the bridge accepts.
constexpr size_t kMaxPanelReply = 33554432;

// The reply document with the request's id as it came.
std::string replyLine(std::string_view raw_id, std::string_view member, const json::Value& v) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(raw_id) + ",\"" +
         std::string(member) + "\":" + json::Write(v) + "}\n";
}

// For a request that itself fails. Failures of a tool call go through bridgeToolResult instead, as
// a normal result flagged `isError`, which is how MCP lets the model see them.
std::string bridgeError(std::string_view raw_id, int code, std::string_view message) {
  return replyLine(raw_id, "error", json::Object{{"code", code}, {"message", message}});
}

std::string bridgeToolResult(std::string_view raw_id, std::string_view text, bool is_error) {
  json::Array content{json::Object{{"type", "text"}, {"text", text}}};
  return replyLine(raw_id, "result",
                   json::Object{{"content", std::move(content)}, {"isError", is_error}});
}

class httpPanel : public PanelClient {
 public:
  httpPanel(std::string url, std::string token, Duration timeout)
      : url_(std::move(url)), token_(std::move(token)), timeout_(timeout) {
    // The panel's own loopback listener may carry a self-signed certificate.
    if (auto host = hostOf(url_)) insecure_ = isLoopbackHost(*host);
  }

  Result<std::vector<bridgeTool>> FetchTools() override {
    if (url_.empty() || token_.empty()) return Fail(std::string(kNoSettings));
    auto v = post("/api/assistant/mcp/tools", std::nullopt);
    if (!v) return Fail(v.error());
    std::vector<bridgeTool> tools;
    // A reply without `tools`, or with null there, is an empty list and not an error; a list of
    // the wrong shape fails in decoding.
    if (const auto* t = v->is_object() ? v->get_object().if_contains("tools") : nullptr;
        t && !t->is_null()) {
      auto decoded = json::Unmarshal<std::vector<bridgeTool>>(json::Write(*t));
      if (!decoded) return Fail(decoded.error());
      tools = std::move(*decoded);
    }
    return tools;
  }

  Result<bridgeCallResult> Call(const std::string& name, const json::Value& args) override {
    if (url_.empty() || token_.empty()) return Fail(std::string(kNoSettings));
    // The arguments keep their numbers as the program wrote them.
    std::string body =
        R"({"name":)" + json::Write(json::Value(name)) + R"(,"args":)" + WriteLiteral(args) + "}";
    auto v = post("/api/assistant/mcp/call", body);
    if (!v) return Fail(v.error());
    bridgeCallResult r;
    r.Output = json::GetString(*v, "output");
    if (v->is_object()) {
      // A missing `isError`, or one that is no boolean, leaves the result marked as a success.
      if (const auto* e = v->get_object().if_contains("isError"); e && e->is_bool()) {
        r.IsError = e->get_bool();
      }
    }
    return r;
  }

 private:
  static std::optional<std::string> hostOf(std::string_view url) {
    auto at = url.find("://");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(at + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto user = rest.rfind('@'); user != std::string_view::npos) rest = rest.substr(user + 1);
    return std::string(rest);
  }

  Result<json::Value> post(std::string_view path, const std::optional<std::string>& body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_ + std::string(path);
    req.body = body ? *body + "\n" : "{}";
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + token_);
    req.timeout = timeout_;
    req.max_body = kMaxPanelReply;
    // No redirect is followed, so the bearer token and the relaxed certificate check stay with the
    // configured address.
    req.max_redirects = 0;
    // A proxy would resolve a loopback address as its own machine, so the panel is dialed
    // directly.
    req.no_proxy = true;
    req.insecure_skip_verify = insecure_;
    // The address is the one the panel that started this program gave it, usually this machine;
    // the panel holds the turn's caller to its own reach behind the token.
    req.ctx = Context::SystemReach();
    auto resp = http::Do(req);
    if (!resp) return Fail(resp.error());
    if (resp->status == 200) {
      auto v = json::Parse(resp->body);
      if (!v) return Fail(v.error());
      return std::move(*v);
    }
    // The panel's own `error` text is preferred; a body without one leaves the bare status, such
    // as "HTTP 502".
    if (auto v = json::Parse(resp->body); v && v->is_object()) {
      if (auto e = json::GetString(*v, "error"); !e.empty()) return Fail(e);
    }
    return Fail("HTTP " + std::to_string(resp->status));
  }

  std::string url_, token_;
  Duration timeout_;
  bool insecure_ = false;
};

}  // namespace

// The change cannot be undone from the result alone, since a name may contain "_" already.
// HandleLine therefore finds a tool by converting the listed names again and comparing.
std::string MCPToolName(std::string_view name) { return ReplaceAll(name, ".", "_"); }

Duration bridgeTimeout(std::string_view text) {
  auto n = ParseNumber<int64_t>(TrimSpace(text));
  if (!n || *n < 1) return std::chrono::seconds(90);
  return std::chrono::seconds(*n);
}

bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  if (h.starts_with('[')) {
    auto close = h.find(']');
    h = h.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  std::string lower = h;
  // The cast matters: std::tolower is undefined for the negative values a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  auto ip = IP::Parse(h);
  return ip && ip->IsLoopback();
}

std::unique_ptr<PanelClient> bridgeClient(std::string url, std::string token, Duration timeout) {
  return std::make_unique<httpPanel>(std::move(url), std::move(token), timeout);
}

// Fetches on first use and returns a copy. A failure is remembered for the session, so later
// requests repeat the same error without waiting for the panel again. An empty list is not
// remembered as fetched: the next request asks once more.
Result<std::vector<bridgeTool>> Bridge::tools() {
  if (fetch_error_) return Fail(*fetch_error_);
  if (tools_.empty()) {
    auto got = panel_.FetchTools();
    if (!got) {
      fetch_error_ = got.error();
      return Fail(got.error());
    }
    tools_ = std::move(*got);
  }
  return tools_;
}

std::optional<std::string> Bridge::HandleLine(std::string_view line) {
  if (TrimSpace(line).empty()) return std::nullopt;
  // Numbers keep their literal text, so that an id such as 1.0 is echoed exactly.
  auto msg = ParseLiteral(line);
  // Input that is not a JSON object, a batch array included, gets no reply.
  if (!msg || !msg->is_object()) return std::nullopt;
  const auto& o = msg->get_object();
  const auto* method_v = o.if_contains("method");
  // NumberLiteral is asked as well because a number kept as literal text may pass for a string
  // here. A missing or null method goes on as "", which matches none of the names below.
  if (method_v != nullptr && !method_v->is_null() &&
      (!method_v->is_string() || NumberLiteral(*method_v))) {
    return std::nullopt;
  }
  if (const auto* j = o.if_contains("jsonrpc"); j && !j->is_string() && !j->is_null()) {
    return std::nullopt;
  }
  std::string method = method_v && method_v->is_string() ? std::string(method_v->get_string()) : "";
  const auto* id = o.if_contains("id");
  // The id goes back as it came; a re-encoding keeps its kind and value.
  std::string raw_id = id ? WriteLiteral(*id) : "null";
  // Answered without asking the panel, so the handshake succeeds even when the panel is down; that
  // shows at the first tools request.
  if (method == "initialize") {
    return replyLine(
        raw_id, "result",
        json::Object{{"protocolVersion", kMCPProtocol},
                     {"capabilities", json::Object{{"tools", json::Object()}}},
                     {"serverInfo", json::Object{{"name", "velmora"}, {"version", "1"}}}});
  }
  if (method == "tools/list") {
    auto list = tools();
    if (!list)
      return bridgeError(raw_id, -32603, "cannot reach the Velmora: " + list.error().message());
    json::Array out;
    for (const auto& t : *list) {
      json::Value schema = t.Schema;
      // MCP requires an object as input schema, so a tool that comes without one is listed as
      // taking no described properties.
      if (!schema.is_object()) {
        schema = json::Object{{"type", "object"}, {"properties", json::Object()}};
      }
      out.push_back(json::Object{{"name", MCPToolName(t.Name)},
                                 {"description", t.Description},
                                 {"inputSchema", std::move(schema)}});
    }
    return replyLine(raw_id, "result", json::Object{{"tools", std::move(out)}});
  }
  if (method == "tools/call") {
    // Missing or wrongly typed parameters keep these defaults; an empty name then normally ends as
    // "No such tool".
    std::string name;
    json::Value args = json::Object();
    if (const auto* p = o.if_contains("params"); p && p->is_object()) {
      const auto& po = p->get_object();
      if (const auto* n = po.if_contains("name"); n && n->is_string()) name = n->get_string();
      if (const auto* a = po.if_contains("arguments"); a && a->is_object()) args = *a;
    }
    auto list = tools();
    if (!list)
      return bridgeToolResult(raw_id, "cannot reach the Velmora: " + list.error().message(), true);
    // Points into the local `list`, which outlives the call below.
    const bridgeTool* found = nullptr;
    for (const auto& t : *list) {
      if (MCPToolName(t.Name) == name) {
        found = &t;
        break;
      }
    }
    if (found == nullptr) return bridgeToolResult(raw_id, "No such tool: " + name, true);
    // The panel gets its own name back: a request for "service_restart" is sent as
    // "service.restart".
    auto res = panel_.Call(found->Name, args);
    if (!res)
      return bridgeToolResult(raw_id, "the Velmora did not answer: " + res.error().message(), true);
    return bridgeToolResult(raw_id, res->Output, res->IsError);
  }
  if (id == nullptr || id->is_null()) return std::nullopt;  // a notification
  // Suits `ping`, whose answer is an empty result; other methods not handled above get the same.
  return replyLine(raw_id, "result", json::Object());
}

namespace {

// Reads up to n bytes; 0 at the end of the input.
using readFn = std::function<Result<size_t>(char* buf, size_t n)>;

// A line may span several reads, so `line` carries over between them. A read or write failure ends
// the session; a request that fails does not, as its reply carries the error.
Result<void> serveLines(const readFn& read, std::ostream& out, PanelClient& panel) {
  Bridge bridge(panel);
  std::string line;
  std::vector<char> buf(64 << 10);
  auto flush_line = [&]() -> Result<void> {
    if (auto reply = bridge.HandleLine(line)) {
      out << *reply;
      // The peer waits for this reply before going on, so it must not sit in a buffer.
      out.flush();
      if (!out) return Fail("writing output: the assistant program closed its input");
    }
    line.clear();
    return Ok();
  };
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return Fail(n.error().Wrap("reading input"));
    if (*n == 0) break;
    for (size_t i = 0; i < *n; i++) {
      if (buf[i] == '\n') {
        if (auto r = flush_line(); !r) return r;
        continue;
      }
      // Checked before the byte is added: a line of exactly 16 MiB passes and one more byte fails.
      // The line feed is not counted.
      if (line.size() >= kMaxBridgeLine) return Fail("reading input: line longer than 16 MiB");
      line.push_back(buf[i]);
    }
  }
  // A last line without a line feed is still answered.
  if (!line.empty()) return flush_line();
  return Ok();
}

}  // namespace

Result<void> ServeMCPBridge(std::istream& in, std::ostream& out, PanelClient& panel) {
  return serveLines(
      [&in](char* buf, size_t n) -> Result<size_t> {
        // This read blocks until the buffer is full or the input ends, so replies may lag behind a
        // live peer; the descriptor form below returns as soon as some bytes arrive. A short last
        // read sets the fail bit but not the bad bit, and gcount still reports its bytes; the next
        // read then gives 0, the end.
        in.read(buf, static_cast<std::streamsize>(n));
        if (in.bad()) return Fail("the input stream failed");
        return static_cast<size_t>(in.gcount());
      },
      out, panel);
}

Result<void> ServeMCPBridgeFd(int fd, std::ostream& out, PanelClient& panel) {
  return serveLines(
      [fd](char* buf, size_t n) -> Result<size_t> {
        for (;;) {
          ssize_t got = ::read(fd, buf, n);
          if (got >= 0) return static_cast<size_t>(got);
          // A signal that interrupts the wait is no failure; the read is simply repeated.
          if (errno != EINTR) return Fail(Error::FromErrno("read", errno));
        }
      },
      out, panel);
}

Result<void> RunMCPBridge(int in_fd, std::ostream& out) {
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  };
  // The request paths begin with "/", so trailing slashes are removed here to avoid doubling them.
  // An unset address or token does not stop the start: each attempt to use the panel then reports
  // kNoSettings.
  std::string url(TrimRight(env("VL_MCP_URL"), "/"));
  auto panel = bridgeClient(url, env("VL_MCP_TOKEN"), bridgeTimeout(env("VL_MCP_TIMEOUT")));
  return ServeMCPBridgeFd(in_fd, out, *panel);
}

}  // namespace vl::assistant
