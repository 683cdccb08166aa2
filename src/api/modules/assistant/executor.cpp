/*
 * Runs the assistant's tool calls in process and holds back those that change state. assistantExec
 * builds a request for a call, assistantDispatch serves it through the route table into an
 * assistantRecorder, and ShapeOutput trims the answers of two tools. assistantExecFor wraps such
 * an executor: a mutating call is checked with assistantConfirmRequest, stored as a proposal and
 * answered with a note, and does not reach the wrapped executor. Shaping edits parsed JSON whose
 * numbers are disguised as marked strings, so the marks must come off again after writing.
 */
#include "api/modules/assistant/executor.h"

#include <algorithm>

#include "actions/actions.h"
#include "api/modules/services/actions_routes.h"
#include "assistant/catalog.h"
#include "assistant/literal.h"
#include "base/format.h"
#include "base/json/raw_number.h"
#include "base/strings.h"

namespace vl::modules::assistant {

namespace {

namespace as = vl::assistant;

// Number literals travel through the shapers as texts carrying this mark, so an answer's
// figures come back out exactly as the route wrote them ("0.10" stays "0.10").
constexpr std::string_view kNumMark = "\\u0001\\u0002vl-num:";

std::string markNumbers(std::string_view text) { return json::MarkNumberLiterals(text, kNumMark); }

// Works on written JSON, where the mark appears in its escaped form, and drops both the mark and
// the quotes round it: a string holding the mark and 0.10 becomes the bare number 0.10. A number
// literal contains no quote, so the next quote ends it.
std::string unmarkNumbers(std::string_view text) {
  const std::string open = "\"" + std::string(kNumMark);
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(open, pos)) != std::string_view::npos;) {
    out += text.substr(pos, at - pos);
    size_t start = at + open.size();
    size_t end = text.find('"', start);
    if (end == std::string_view::npos) end = text.size();
    out += text.substr(start, end - start);
    // Without a closing quote, end is already text.size(), and end + 1 would make the substr after
    // the loop throw.
    pos = std::min(end + 1, text.size());
  }
  out += text.substr(pos);
  return out;
}

// Orders members by key at every depth, so {"b":1,"a":2} is written as {"a":2,"b":1}; arrays keep
// their order. The values are moved out first, which leaves the object hollow until the sorted one
// replaces it.
void sortKeys(json::Value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) sortKeys(e);
  } else if (v.is_object()) {
    auto& o = v.get_object();
    std::vector<std::pair<std::string, json::Value>> members;
    for (auto& kv : o) members.emplace_back(std::string(kv.key()), std::move(kv.value()));
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Object sorted;
    for (auto& [k, e] : members) {
      sortKeys(e);
      sorted[k] = std::move(e);
    }
    o = std::move(sorted);
  }
}

// The answer as an object with its numbers kept as written; none when it is not an object.
std::optional<json::Value> decodeObject(std::string_view text) {
  // Marking edits the raw text, so the text must first prove to be a JSON object.
  auto plain = json::Parse(text);
  if (!plain || !plain->is_object()) return std::nullopt;
  auto marked = json::Parse(markNumbers(text));
  if (!marked || !marked->is_object()) return std::nullopt;
  return std::move(*marked);
}

std::string encodeShaped(json::Value v) {
  sortKeys(v);
  return unmarkNumbers(json::Write(v));
}

}  // namespace

void assistantRecorder::WriteHeader(int code) {
  // The first status stands. A Write before any WriteHeader settles it too, at the default 200.
  if (written_) return;
  written_ = true;
  status_ = code;
}

Result<size_t> assistantRecorder::Write(std::string_view data) {
  written_ = true;
  if (body_.size() <= kRecorderCap) body_.append(data);
  // Reports the full size even when the data was dropped, so a route with a long answer does not
  // see a short write.
  return data.size();
}

// Prefers a non-empty string under "error" in a JSON object. Any other body is trimmed and cut to
// 400 bytes, so a long error page cannot flood the conversation, and a blank one reads as "no
// detail".
std::string assistantErrorText(std::string_view body) {
  if (auto v = json::Parse(body); v && v->is_object()) {
    if (const auto* e = v->get_object().if_contains("error");
        e && e->is_string() && !e->get_string().empty()) {
      return std::string(e->get_string());
    }
  }
  std::string_view t = TrimSpace(body);
  t = t.substr(0, std::min<size_t>(t.size(), 400));
  return t.empty() ? "no detail" : std::string(t);
}

// Returns none when the answer has another form or no samples were removed; ShapeOutput then
// passes the route's text on untouched, without the note and without reordering its keys.
std::optional<std::string> shapeMonitorStatus(std::string_view output) {
  auto v = decodeObject(output);
  if (!v) return std::nullopt;
  auto* targets = v->get_object().if_contains("targets");
  if (targets == nullptr || !targets->is_array()) return std::nullopt;
  size_t removed = 0;
  for (auto& t : targets->get_array()) {
    if (!t.is_object()) continue;
    auto* series = t.get_object().if_contains("series");
    if (series == nullptr || !series->is_array()) continue;
    removed += series->get_array().size();
    t.get_object().erase("series");
  }
  if (removed == 0) return std::nullopt;
  v->get_object()["note"] = Sprintf(
      "Each target's individual check samples (%d in all) were left out to keep every target in "
      "view. State, failure class, last error, latency and uptime are complete, and so is the "
      "incident list.",
      removed);
  return encodeShaped(std::move(*v));
}

// Drops three members from every sample, then thins the list if it is longer than kKeep. An empty
// or missing list gives none, so that answer goes out as the route wrote it.
std::optional<std::string> shapeMetricHistory(std::string_view output) {
  constexpr size_t kKeep = 240;
  auto v = decodeObject(output);
  if (!v) return std::nullopt;
  auto* samples = v->get_object().if_contains("samples");
  if (samples == nullptr || !samples->is_array() || samples->get_array().empty())
    return std::nullopt;
  // Taken out while the object gains members, which may move its storage.
  json::Array list = std::move(samples->get_array());
  for (auto& s : list) {
    if (!s.is_object()) continue;
    for (std::string_view k : {"env", "name", "action"}) s.get_object().erase(k);
  }
  // Counted before thinning, so sampleCount and the note give the number recorded, not the number
  // shown.
  size_t count = list.size();
  auto& obj = v->get_object();
  obj["sampleCount"] = count;
  if (count > kKeep) {
    json::Array kept;
    // Integer steps from 0 to count - 1. With 1000 samples, j = 1 picks 999 / 239 = 4 and j = 239
    // picks 999, the last. Since count exceeds kKeep, each step is at least one and no sample is
    // taken twice.
    for (size_t j = 0; j < kKeep; j++) kept.push_back(list[(count - 1) * j / (kKeep - 1)]);
    list = std::move(kept);
    obj["note"] = Sprintf(
        "%d of the %d recorded samples are shown, evenly spaced, with the first and the last "
        "included. Every value shown was recorded; what happened between two of them is not "
        "shown. Ask for a shorter window (fewer hours) to see every sample.",
        kKeep, count);
  }
  obj["samples"] = std::move(list);
  return encodeShaped(std::move(*v));
}

std::string ShapeOutput(std::string_view tool, std::string_view output) {
  std::optional<std::string> shaped;
  if (tool == "monitor_status") shaped = shapeMonitorStatus(output);
  if (tool == "metric_history") shaped = shapeMetricHistory(output);
  return shaped ? *shaped : std::string(output);
}

Result<as::ToolOut> assistantDispatch(const http::ServeMux* mux, const Context& ctx,
                                      const http::Request& caller, std::string_view method,
                                      std::string_view path, std::string_view body) {
  if (mux == nullptr) return Fail("assistant routes were not registered");
  auto copy = http::NewRequest(std::string(method), std::string(path), std::string(body));
  copy->header = caller.header;
  copy->header.Set("Content-Type", "application/json");
  // Left in place, the caller's conditional headers could draw a 304, which the status check below
  // would report as a refusal, and Range could draw only part of the answer.
  copy->header.Del("If-None-Match");
  copy->header.Del("If-Modified-Since");
  copy->header.Del("Range");
  // These two describe the body of the caller's request, not the one given to this copy.
  copy->header.Del("Content-Length");
  copy->header.Del("Transfer-Encoding");
  copy->host = caller.host;
  copy->remote_addr = caller.remote_addr;
  copy->tls = caller.tls;
  copy->proto_minor = caller.proto_minor;
  copy->ctx = ctx;
  copy->AdmitBody();
  assistantRecorder rec;
  mux->Serve(rec, *copy);
  as::ToolOut out;
  out.Output = rec.body();
  if (rec.Status() < 200 || rec.Status() > 299) {
    out.IsErr = true;
    out.Output = Sprintf("Refused (HTTP %d): %s", rec.Status(), assistantErrorText(rec.body()));
  }
  return out;
}

as::ToolExec assistantExec(const http::ServeMux* mux, const http::Request& caller) {
  return [mux, &caller](const Context& ctx, const as::ToolCall& call) -> Result<as::ToolOut> {
    auto req = as::assistantToolRequest(call.Name, call.Args);
    // A call that cannot be turned into a request is answered as an error result the model can
    // read; Fail is left for a dispatch that could not take place.
    if (!req) return as::ToolOut{"", "", req.error().message(), true, false};
    auto out = assistantDispatch(mux, ctx, caller, req->Method, req->Path, req->Body);
    if (!out) return Fail(out.error());
    // A refusal is already plain text for the model, so only successful answers are shaped.
    if (!out->IsErr) out->Output = ShapeOutput(call.Name, out->Output);
    return out;
  };
}

void assistantProposals::add(as::PendingAction p) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(p));
}

std::vector<as::PendingAction> assistantProposals::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

// The endpoint catalogue is asked first and decides for any name it knows; the service actions are
// looked up only after that.
bool assistantIsMutating(std::string_view name) {
  if (auto ep = as::EndpointByName(name)) return ep->Mutating;
  if (auto def = actions::Lookup(name)) return def->Mutating;
  return false;
}

namespace {

const json::Value* argOf(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  return args.get_object().if_contains(key);
}

std::optional<std::string> textOf(const json::Value& args, std::string_view key) {
  const auto* v = argOf(args, key);
  // A number may be held as a string that NumberLiteral recognises, so is_string alone would let
  // it pass as text.
  if (v == nullptr || !v->is_string() || as::NumberLiteral(*v)) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

// An endpoint tool builds its own request; a service action becomes a POST to /api/actions/run and
// needs an envId and at least one service. Either kind must be both proposable and mutating.
Result<as::ToolRequest> assistantConfirmRequest(std::string_view tool, const json::Value& args) {
  auto refuse = [&] { return Fail(Sprintf("%s cannot be proposed", tool)); };
  if (!as::Proposable(tool)) return refuse();
  if (auto ep = as::EndpointByName(tool)) {
    if (!ep->Mutating || !ep->Build) return refuse();
    return ep->Build(args);
  }
  auto def = actions::Lookup(tool);
  if (!def || !def->Mutating) return refuse();
  services::ActionRunRequest req;
  req.Action = std::string(tool);
  if (auto env = textOf(args, "envId")) req.EnvID = *env;
  if (TrimSpace(req.EnvID).empty())
    return Fail("envId is required -- call list_environments first");
  req.Services = as::assistantStrings(argOf(args, "services"));
  if (req.Services.empty()) {
    return Fail(
        "services is required: name each service this should act on, exactly as service.status "
        "returned it");
  }
  if (auto rt = textOf(args, "runtime")) req.Runtime = *rt;
  if (tool == "service.setenv") {
    const auto* changes = argOf(args, "changes");
    // An absent or null change reads as an empty one, as a JSON decoder would leave it.
    std::string text = changes && !changes->is_null() ? as::WriteLiteral(*changes) : "{}";
    if (!json::Unmarshal(text, req.Env)) {
      return Fail(R"(changes must be {"set": {name: value}, "unset": [name]})");
    }
    // "{}" decodes without error but changes nothing, so it is turned down here.
    if (req.Env.Empty()) return Fail("changes is required: say which variables to set or unset");
    req.Confirm = true;
  }
  return as::ToolRequest{"POST", "/api/actions/run", json::Marshal(req)};
}

as::ToolExec assistantExecFor(as::ToolExec next, std::shared_ptr<assistantProposals> proposals,
                              as::PendingStore* store) {
  return [next = std::move(next), proposals, store](
             const Context& ctx, const as::ToolCall& call) -> Result<as::ToolOut> {
    if (!assistantIsMutating(call.Name)) return next(ctx, call);
    auto refused = [](std::string text) {
      return as::ToolOut{"", "", std::move(text), true, false};
    };
    if (!proposals || store == nullptr || !as::Proposable(call.Name)) {
      return refused(call.Name + " changes state and cannot be run from the assistant");
    }
    // The built request is thrown away. Building it now lets the model hear of a bad argument at
    // once, before a card exists; the store receives the tool name and arguments instead.
    if (auto req = assistantConfirmRequest(call.Name, call.Args); !req) {
      return refused(req.error().message());
    }
    auto p = store->Propose(proposals->owner(), proposals->session(), call.Name, call.Args);
    if (!p) return refused(p.error().message());
    proposals->add(std::move(*p));
    // The last flag is true here and false in the refusals, which tells a proposal from an
    // ordinary answer.
    return as::ToolOut{"", "", std::string(kProposedNote), false, true};
  };
}

}  // namespace vl::modules::assistant
