// The send inside an environment: curl runs on the environment's host (over the pooled SSH
// connection, or in the local shell for the panel's own machine) and its output becomes the
// response.
//
// Everything taken from the request (method, headers, URL, body) travels on the command's
// standard input, never on its command line: a command line shows in the host's process list
// and is limited in size. The first line is the base64 of a curl config file, read by curl
// through a pipe; the bytes after it are the body curl reads for --data-binary.
#include <charconv>
#include <chrono>

#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "api/modules/api_client/internal.h"
#include "audit/redact.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/header.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/host_commands.h"
#include "ssh/pool.h"

namespace vl::modules::api_client {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kMetaFormat = "\n__VL_HTTP_META__ %{http_code} %{time_total}";
constexpr std::string_view kMetaMark = "\n__VL_HTTP_META__ ";
constexpr size_t kQuotedOutput = 200;
constexpr size_t kStdoutCap = 8'388'608;
constexpr size_t kStderrCap = 65'536;

// A quoted string of a curl config file.
std::string configQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

int parseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Splits a status line at single blanks into at most three pieces.
std::vector<std::string> statusPieces(std::string_view line) {
  std::vector<std::string> out;
  while (out.size() < 2) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) break;
    out.emplace_back(line.substr(0, sp));
    line.remove_prefix(sp + 1);
  }
  out.emplace_back(line);
  return out;
}

std::vector<std::string_view> lines(std::string_view block) {
  std::vector<std::string_view> out;
  for (std::string_view rest = block;;) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return out;
}

struct Run {
  std::string output;
  std::optional<Error> error;
};

// The panel's own machine runs the command in its local shell, with the same input.
Run runLocally(std::string_view command, std::string input) {
  platform::Command cmd = platform::ShellCommand(command);
  cmd.spec.stdin_data = std::move(input);
  cmd.spec.stdout_limit = kStdoutCap;
  cmd.spec.stderr_limit = kStderrCap;
  auto res = RunProcess(cmd.spec);
  if (!res) return {"", res.error()};
  std::string out = std::move(res->out);
  if (res->out_dropped > 0)
    out += Sprintf(
        "\n... output truncated: %d more bytes were produced and discarded at the %d-byte "
        "limit ...\n",
        res->out_dropped, kStdoutCap);
  if (res->Success()) return {std::move(out), std::nullopt};
  return {std::move(out), Errorf("%s (%s)", res->StatusText(), TrimSpace(res->err))};
}

}  // namespace

std::string envLabel(const api::core::Env& env) {
  std::string name(TrimSpace(env.Name));
  if (!name.empty()) return name;
  if (!env.ID.empty()) return env.ID;
  return env.Host;
}

std::string curlConfig(const httpClientRequest& req) {
  std::string c = "silent\ninclude\n";
  if (req.FollowRedirects) c += "location\n";
  if (req.Insecure) c += "insecure\n";
  c += "max-time = " + std::to_string(req.TimeoutSec) + "\n";
  c += "request = " + configQuote(req.Method) + "\n";
  for (const auto& h : req.Headers) {
    std::string name(TrimSpace(h.Name));
    if (name.empty()) continue;
    c += "header = " + configQuote(name + ": " + h.Value) + "\n";
  }
  if (!req.Body.empty()) c += "data-binary = \"@-\"\n";
  c += "write-out = " + configQuote(kMetaFormat) + "\n";
  c += "url = " + configQuote(req.URL) + "\n";
  return c;
}

std::string curlCommandLine() {
  // Fixed text: the config comes from the first input line through descriptor 3, the body
  // stays on standard input.
  return "IFS= read -r vl_cfg || exit 2; exec 4<&0; printf '%s\\n' \"$vl_cfg\" | base64 -d | "
         "curl -K /dev/fd/3 3<&0 0<&4 4<&-";
}

std::string curlInput(const httpClientRequest& req) {
  return Base64Encode(curlConfig(req)) + "\n" + req.Body;
}

std::vector<httpHeader> withJarCookies(std::vector<httpHeader> headers, std::string_view cookie) {
  for (auto& h : headers) {
    if (!EqualFold(TrimSpace(h.Name), "Cookie")) continue;
    std::string own(TrimSpace(h.Value));
    if (own.ends_with(';')) own.pop_back();
    h.Value = own.empty() ? std::string(cookie) : own + "; " + std::string(cookie);
    return headers;
  }
  headers.push_back(httpHeader{"Cookie", std::string(cookie)});
  return headers;
}

curlHop curlHopOf(std::string_view block) {
  curlHop hop;
  for (std::string_view line : lines(block)) {
    if (line.starts_with("HTTP/")) {
      auto pieces = statusPieces(line);
      if (pieces.size() >= 2) hop.status = parseInt(pieces[1]);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ToLower(TrimSpace(line.substr(0, colon)));
    std::string value(TrimSpace(line.substr(colon + 1)));
    if (name == "location")
      hop.location = std::move(value);
    else if (name == "set-cookie")
      hop.setCookies.push_back(std::move(value));
  }
  return hop;
}

Result<httpClientResponse> parseCurlOutput(std::string_view output, Duration elapsed) {
  httpClientResponse resp;
  resp.Via = "ssh";
  resp.TimeMS = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string_view text = output;
  if (size_t meta = text.rfind(kMetaMark); meta != std::string_view::npos) {
    auto fields = splitFields(text.substr(meta + kMetaMark.size()));
    if (!fields.empty()) resp.Status = parseInt(fields[0]);
    if (fields.size() > 1) {
      double secs = 0;
      auto [p, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), secs);
      if (ec == std::errc() && p == fields[1].data() + fields[1].size())
        resp.TimeMS = static_cast<int64_t>(secs * 1000);
    }
    text = text.substr(0, meta);
  }
  std::string_view answer;
  std::string_view body = text;
  while (body.starts_with("HTTP/")) {
    size_t end = body.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string_view::npos) {
      end = body.find("\n\n");
      skip = 2;
    }
    if (end == std::string_view::npos) {
      answer = body;
      resp.hops.push_back(curlHopOf(body));
      body = {};
      break;
    }
    answer = body.substr(0, end);
    resp.hops.push_back(curlHopOf(answer));
    body.remove_prefix(end + skip);
  }
  for (std::string_view line : lines(answer)) {
    if (line.empty()) continue;
    if (line.starts_with("HTTP/")) {
      auto pieces = statusPieces(line);
      if (resp.Status == 0 && pieces.size() >= 2) resp.Status = parseInt(pieces[1]);
      if (pieces.size() == 3) resp.StatusText = std::string(TrimSpace(pieces[2]));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    resp.Headers.push_back(httpHeader{std::string(TrimSpace(line.substr(0, colon))),
                                      std::string(TrimSpace(line.substr(colon + 1)))});
  }
  sortHeaders(resp.Headers);
  resp.full = std::string(body);
  if (resp.full.size() > kShownBody) {
    resp.Truncated = true;
    resp.Body = resp.full.substr(0, kShownBody);
  } else {
    resp.Body = resp.full;
  }
  resp.Size = static_cast<int64_t>(resp.Body.size());
  if (resp.Status != 0) return resp;
  return Fail(Sprintf("no response from curl (is it installed on the host?): %s",
                      audit::Truncate(TrimSpace(output), kQuotedOutput)));
}

void keepCurlCookies(apicookies::Request& view, const apicookies::URL& url,
                     const std::vector<curlHop>& hops, bool follow) {
  apicookies::URL current = url;
  for (size_t i = 0; i < hops.size(); i++) {
    const curlHop& hop = hops[i];
    view.SetCookieLines(current, hop.setCookies);
    if (follow && i + 1 < hops.size() && hop.status >= 300 && hop.status <= 399 &&
        !hop.location.empty()) {
      auto next = apicookies::ResolveURL(current, hop.location);
      if (!next) return;
      current = std::move(*next);
    }
  }
}

Result<httpClientResponse> runHTTPRequestOverSSH(const Context& ctx, moduleState& st,
                                                 const std::shared_ptr<cfgstore::Store>& store,
                                                 httpClientRequest req) {
  std::optional<apicookies::Request> view;
  auto url = apicookies::ParseURL(req.URL);
  if (req.jar && url) {
    http::HeaderMap map;
    for (const auto& h : req.Headers) map.Add(http::CanonicalHeaderKey(TrimSpace(h.Name)), h.Value);
    view.emplace(req.jar->For(map.Values("Cookie")));
    (void)view->Cookies(*url);
    std::string cookie = view->Sent();
    if (!cookie.empty()) req.Headers = withJarCookies(std::move(req.Headers), cookie);
  }
  const std::string command = curlCommandLine();
  std::string input = curlInput(req);

  auto [env, found] = api::core::LoadEnvByID(ctx, *store, req.EnvID);
  if (!found) return Fail(Sprintf("no environment %q is configured", req.EnvID));
  env.RefuseThisMachine = req.refuse_this_machine;
  if (!(env.Type.empty() || env.Type == "linux" || env.Type == "docker" || env.Type == "k8s"))
    return Fail(Sprintf(
        "environment %q is %q; only linux, docker and kubernetes environments can run a request",
        req.EnvID, env.Type));

  Steady::time_point start = Steady::now();
  Run run;
  if (api::core::IsLocalEnv(env)) {
    run = runLocally(command, std::move(input));
  } else {
    ssh::Client spec = api::core::EnvSSHSpec(store, env);
    spec.Timeout = std::chrono::seconds(req.TimeoutSec + 15);
    auto r = ssh::RunPooledInput(Context::Background(), spec, command, input);
    run = {std::move(r.output), std::move(r.error)};
  }
  Duration elapsed = std::chrono::duration_cast<Duration>(Steady::now() - start);
  if (run.error) return Fail(Errorf("running curl on %s: %w", envLabel(env), *run.error));

  auto parsed = parseCurlOutput(run.output, elapsed);
  if (!parsed) return parsed;
  httpClientResponse resp = std::move(*parsed);
  if (view) {
    keepCurlCookies(*view, *url, resp.hops, req.FollowRedirects);
    resp.JarCookies = view->Sent();
    resp.KeptCookies = view->Kept();
  }
  std::string full = std::move(resp.full);
  resp.full.clear();
  keepHTTPBody(resp, resp.Body, resp.Truncated,
               [&]() -> Result<keptInfo> { return st.bodies.put(req.owner, full); });
  return resp;
}

}  // namespace vl::modules::api_client
