// One step of a virtual user: the request, its timings, its asserts and its extracts.
#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/asio.hpp>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "loadgen/engine_internal.h"

namespace vl::loadgen {

namespace asio = boost::asio;

std::string canonicalHeader(std::string_view name) { return http::CanonicalHeaderKey(name); }

std::string statusText(int code) { return std::string(http::StatusText(code)); }

std::string resolveURL(const Suite& s, const std::string& url, const Vars& vars) {
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  if (s.BaseUrl.empty()) return url;
  std::string base = expand(s.BaseUrl, vars);
  while (!base.empty() && base.back() == '/') base.pop_back();
  size_t i = 0;
  while (i < url.size() && url[i] == '/') ++i;
  return base + "/" + url.substr(i);
}

std::string guessContentType(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  if (i < body.size() && (body[i] == '{' || body[i] == '[')) return "application/json";
  return "text/plain; charset=utf-8";
}

int64_t headerOverhead(const async::HeaderList& sent) {
  int64_t n = 0;
  for (const auto& [k, v] : sent) n += static_cast<int64_t>(k.size() + v.size() + 4);
  return n;
}

int64_t approxRequestOverhead(const std::string& method, const async::URL& u,
                              const async::HeaderList& sent) {
  return static_cast<int64_t>(method.size() + u.target.size() + u.host.size() + 22) +
         headerOverhead(sent);
}

std::string transportCode(bool deadlineEnded, const Error& err) {
  auto kind = async::KindOf(err);
  if (deadlineEnded) return "TIMEOUT";
  if (err.Is(Context::DeadlineExceeded())) return "TIMEOUT";
  if (kind == async::ErrorKind::Cancelled || err.Is(Context::Canceled())) return "CANCELLED";
  if (kind == async::ErrorKind::Timeout) return "TIMEOUT";
  if (kind == async::ErrorKind::DNS) return "DNS_ERROR";
  if (kind == async::ErrorKind::Network) return "CONNECT_ERROR";
  const std::string& m = err.message();
  if (m.find("tls:") != std::string::npos || m.find("certificate") != std::string::npos)
    return "TLS_ERROR";
  return "TRANSPORT_ERROR";
}

namespace {

std::string statusList(const std::vector<int>& codes) {
  std::string out = "[";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) out += " ";
    out += std::to_string(codes[i]);
  }
  return out + "]";
}

// The shortest decimal that reads back to x, written without an exponent.
std::string plainNumber(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // value = 0.digits × 10^(exp+1)
  int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(-point, '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(point - digits.size(), '0');
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  if (out == "0") neg = false;
  return neg ? "-" + out : out;
}

json::Value sortedCopy(const json::Value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const json::Value*>> members;
    for (const auto& m : v.as_object()) members.emplace_back(std::string(m.key()), &m.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Object o;
    for (const auto& [k, val] : members) o[k] = sortedCopy(*val);
    return o;
  }
  if (v.is_array()) {
    json::Array a;
    for (const auto& e : v.as_array()) a.push_back(sortedCopy(e));
    return a;
  }
  if (v.is_int64() || v.is_uint64()) return json::Value(v.to_number<double>());
  return v;
}

}  // namespace

std::optional<std::string> jsonPath(std::string_view body, std::string_view path) {
  auto doc = json::Parse(body);
  if (!doc) return std::nullopt;
  const json::Value* cur = &*doc;
  size_t pos = 0;
  while (true) {
    auto dot = path.find('.', pos);
    std::string_view seg = path.substr(pos, dot == std::string_view::npos ? path.npos : dot - pos);
    if (cur->is_object()) {
      auto it = cur->as_object().find(seg);
      if (it == cur->as_object().end()) return std::nullopt;
      cur = &it->value();
    } else if (cur->is_array()) {
      if (seg.empty() || !IsDigits(seg) || seg.size() > 18) return std::nullopt;
      size_t idx = std::stoull(std::string(seg));
      if (idx >= cur->as_array().size()) return std::nullopt;
      cur = &cur->as_array()[idx];
    } else {
      return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (cur->is_string()) return std::string(cur->as_string());
  if (cur->is_bool()) return std::string(cur->as_bool() ? "true" : "false");
  if (cur->is_null()) return std::nullopt;
  if (cur->is_number()) return plainNumber(cur->to_number<double>());
  // Objects and arrays: compact JSON with sorted members, numbers as reals read them.
  return json::Write(sortedCopy(*cur));
}

std::string check(const Assert& a, const async::Response& resp, std::string_view body,
                  Duration elapsed) {
  int code = resp.status;
  if (!a.Status.empty()) {
    if (std::find(a.Status.begin(), a.Status.end(), code) == a.Status.end())
      return fmt::format("status {}, expected one of {}", code, statusList(a.Status));
  } else if (code >= 400) {
    return fmt::format("status {} {}", code, statusText(code));
  }
  if (!a.BodyContains.empty() && body.find(a.BodyContains) == std::string_view::npos)
    return "body does not contain " + Quote(truncate(a.BodyContains, 60));
  if (!a.BodyMatches.empty() && a.bodyRe &&
      !RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), *a.bodyRe))
    return "body does not match /" + truncate(a.BodyMatches, 60) + "/";
  if (a.MaxMs > 0 && elapsed > std::chrono::milliseconds(a.MaxMs))
    return fmt::format("slower than the {}ms limit", a.MaxMs);
  return "";
}

void apply(const Extract& e, const async::Response& resp, std::string_view body, Vars& vars,
           UserJar* jar) {
  std::optional<std::string> found;
  if (!e.Cookie.empty()) {
    for (const auto& line : resp.Values("Set-Cookie")) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name(TrimSpace(std::string_view(line).substr(0, eq)));
      if (name != e.Cookie) continue;
      auto semi = line.find(';', eq);
      std::string value(TrimSpace(std::string_view(line).substr(
          eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      found = value;
    }
    if (!found && jar) found = jar->Value(resp.url, e.Cookie);
  } else if (!e.Header.empty()) {
    std::string v = resp.Header(e.Header);
    if (!v.empty()) found = v;
  } else if (!e.JsonPath.empty()) {
    if (!resp.cut) found = jsonPath(body, e.JsonPath);
  } else if (!e.Regex.empty() && e.re) {
    if (e.re->NumberOfCapturingGroups() >= 1) {
      re2::StringPiece group;
      if (RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), *e.re, &group))
        found = std::string(group.data() ? std::string(group.data(), group.size()) : "");
    }
  }
  if (found) {
    vars[e.Var] = *found;
  } else if (!e.Default.empty()) {
    vars[e.Var] = e.Default;
  }
}

bool needsBody(const Step& st) {
  if (!st.Assert.BodyContains.empty() || !st.Assert.BodyMatches.empty()) return true;
  for (const auto& e : st.Extract)
    if (!e.JsonPath.empty() || !e.Regex.empty()) return true;
  return false;
}

namespace {

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

}  // namespace

namespace {

// The request of a step, its variables expanded; false with `why` when it cannot be sent.
bool buildRequest(const Suite& s, const Step& st, const Vars& vars, const Runtime& rt,
                  async::Request& req, int64_t& overhead, std::string& why) {
  std::string url = resolveURL(s, expand(st.Url, vars, rt), vars);
  req.body = expand(st.Body, vars, rt);
  req.method = st.Method.empty() ? "GET" : st.Method;
  if (!validMethod(req.method)) {
    why = fmt::format("net/http: invalid method {}", Quote(req.method));
    return false;
  }
  auto parsed = async::ParseURL(url);
  if (!parsed) {
    why = parsed.error().message();
    return false;
  }
  overhead = approxRequestOverhead(req.method, *parsed, {});
  req.url = std::move(url);
  auto setHeader = [&](const Header& h) {
    std::string name = canonicalHeader(expand(h.Name, vars, rt));
    std::string value = expand(h.Value, vars, rt);
    std::erase_if(req.headers, [&](const auto& kv) { return kv.first == name; });
    req.headers.emplace_back(name, value);
  };
  for (const auto& h : s.Headers) setHeader(h);
  for (const auto& h : st.Headers) setHeader(h);
  if (!req.body.empty() && std::none_of(req.headers.begin(), req.headers.end(),
                                        [](const auto& kv) { return kv.first == "Content-Type"; }))
    req.headers.emplace_back("Content-Type", guessContentType(req.body));
  return true;
}

bool names(std::string_view text) { return text.find("${") != std::string_view::npos; }

}  // namespace

std::optional<fixedStep> fixStep(const Suite& s, const Step& st) {
  // expand leaves a text without a reference as it is, whatever the variables hold.
  if (names(st.Url) || names(st.Body) || names(s.BaseUrl)) return std::nullopt;
  for (const auto* hs : {&s.Headers, &st.Headers})
    for (const auto& h : *hs)
      if (names(h.Name) || names(h.Value)) return std::nullopt;
  fixedStep f;
  std::string why;
  if (!buildRequest(s, st, Vars{}, Runtime{}, f.req, f.overhead, why)) return std::nullopt;
  return f;
}

void beginSample(const Step& st, const std::string& thread, int64_t active, Sample& sm) {
  sm.Label = st.Name;
  sm.Thread = thread;
  sm.AllThread = active;
}

Duration stepTimeout(const Suite& s) {
  return std::chrono::seconds(s.Load.TimeoutSec > 0 ? s.Load.TimeoutSec : 30);
}

bool prepareStep(const Suite& s, const StepEnv& env, const Step& st, Vars& vars,
                 const std::string& thread, int64_t active, stepCall& c, const fixedStep* fixed) {
  Sample& sm = c.sm;
  beginSample(st, thread, active, sm);

  c.timeout = stepTimeout(s);
  async::Call& call = c.call;
  call.stop = env.load;
  call.jar = env.jar;
  call.lane = env.lane;
  call.keepBody = needsBody(st) ? kKeptBody : 0;
  call.trace = &c.trace;
  call.reachesThisMachine = env.reachesThisMachine;

  bool built = true;
  std::string why;
  if (fixed) {
    c.req = fixed->req;
    c.overhead = fixed->overhead;
  } else {
    built = buildRequest(s, st, vars, Runtime{env.clock, &ProcessRand()}, c.req, c.overhead, why);
  }
  sm.SentBytes = static_cast<int64_t>(c.req.body.size());
  sm.Start = env.clock->Now();
  if (!built) {
    sm.Code = "BAD_REQUEST";
    sm.Message = why;
    sm.Failure = "could not build the request: " + why;
  }
  return built;
}

void finishStep(const Step& st, const StepEnv& env, Vars& vars, stepCall& c,
                vl::Result<async::Response>& res, SteadyTime t0, SteadyTime t1) {
  Sample& sm = c.sm;
  sm.Elapsed = t1 - t0;
  if (!res) {
    failSample(res.error(), env.load, t1, c.call.deadline, sm);
    return;
  }
  auto& resp = *res;
  sm.Bytes = resp.bytes;
  if (c.trace.gotConn) sm.Connect = *c.trace.gotConn - t0;
  sm.Latency = c.trace.firstByte ? *c.trace.firstByte - t0 : sm.Elapsed;
  if (!settleAnswer(st, resp, c.overhead + headerOverhead(resp.sent), sm)) return;
  for (const auto& e : st.Extract) apply(e, resp, resp.body, vars, env.jar);
}

void failSample(const Error& err, async::Stopper* load, SteadyTime t1, SteadyTime deadline,
                Sample& sm) {
  // The load's own end counts as a deadline too, unless the run was stopped.
  bool deadlineEnded = t1 >= deadline || (load && load->Done() && !load->stopped());
  sm.Code = transportCode(deadlineEnded && async::KindOf(err) == async::ErrorKind::Timeout, err);
  sm.Message = err.message();
  sm.Failure = truncate(err.message(), 300);
}

bool settleAnswer(const Step& st, const async::Response& resp, int64_t sentHead, Sample& sm) {
  char code[24];
  auto end = std::to_chars(code, code + sizeof code, resp.status).ptr;
  sm.Code.assign(code, end);
  sm.Message.assign(http::StatusText(resp.status));
  sm.SentBytes += sentHead;
  if (resp.bodyErr) {
    sm.Failure = "could not read the response body: " + truncate(resp.bodyErr->message(), 200);
    return false;
  }
  std::string msg = check(st.Assert, resp, resp.body, sm.Elapsed);
  if (!msg.empty()) {
    sm.Failure = std::move(msg);
    return false;
  }
  sm.Success = true;
  return true;
}

asio::awaitable<Sample> doStep(const Suite& s, const StepEnv& env, const Step& st, Vars& vars,
                               const std::string& thread, int64_t active) {
  stepCall c;
  if (prepareStep(s, env, st, vars, thread, active, c)) {
    auto t0 = c.sent();
    auto res = co_await env.client->Do(std::move(c.req), c.call);
    auto t1 = std::chrono::steady_clock::now();
    finishStep(st, env, vars, c, res, t0, t1);
  }
  co_return std::move(c.sm);
}

}  // namespace vl::loadgen
