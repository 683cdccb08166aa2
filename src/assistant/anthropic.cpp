/*
 * Sends a conversation to the model endpoint and turns the answer into a Reply, either from one
 * complete body or from a stream of events. Both ways share the request body and headers, and both
 * end in settle, which adjusts the reply to the reason the model stopped. For a stream, the reader
 * takes chunks through Feed as they arrive, and Finish then builds the reply from the collected
 * blocks. Tool arguments are parsed and written by separate literal functions so that their
 * numbers keep the form the model gave them.
 */
#include "assistant/anthropic.h"

#include <algorithm>

#include "assistant/literal.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::assistant {

namespace {

constexpr std::string_view kDeclined = "The model declined to answer this request.";
constexpr std::string_view kCutNote = "[The reply was cut off at the model's length limit.]";
// Stands for a call's arguments while the request body is written, with a random part per body
// so that no text of the conversation can pass for it.
constexpr std::string_view kInputMark = "vl-input:";

// getenv gives null for an unset variable, and a string must not be built from null.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A token count or index from the answer. Counts are summed and added up across records, so one
// past any real figure (negative, beyond kMaxCount, or a float no int64 holds) is taken as 0
// rather than overflowing later.
constexpr int64_t kMaxCount = int64_t{1} << 40;

// Anything missing or not a number also counts as 0. With the limit at 2^40, 12.9 gives 12, while
// -5 and 2^41 both give 0.
int64_t count(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return 0;
  const auto* v = obj->get_object().if_contains(key);
  if (v == nullptr) return 0;
  int64_t n = 0;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    n = v->get_uint64() <= static_cast<uint64_t>(kMaxCount) ? static_cast<int64_t>(v->get_uint64())
                                                            : 0;
  } else if (v->is_double()) {
    // The range is checked before the cast, because converting a double that does not fit an int64
    // is undefined.
    double d = v->get_double();
    n = d >= 0 && d <= static_cast<double>(kMaxCount) ? static_cast<int64_t>(d) : 0;
  }
  return n >= 0 && n <= kMaxCount ? n : 0;
}

std::string text(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return "";
  return json::GetString(*obj, key);
}

// Accepts null and returns null, so lookups can be nested, as in member(member(ev, "message"),
// "usage"), without a check at each level.
const json::Value* member(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  return obj->get_object().if_contains(key);
}

// After a refusal or a cut-off the tool calls are dropped, so the caller does not act on an answer
// that was declined or is incomplete. A refusal keeps any text the model gave. Other stop reasons
// leave the reply as it is.
void settle(Reply& r, std::string_view stop_reason) {
  if (stop_reason == "refusal") {
    r.Calls.clear();
    if (TrimSpace(r.Text).empty()) r.Text = kDeclined;
  } else if (stop_reason == "max_tokens") {
    r.Calls.clear();
    // Trimming matters when there was no text: the two line feeds go away and the note stands
    // alone.
    r.Text = std::string(TrimSpace(r.Text + "\n\n" + std::string(kCutNote)));
  }
}

json::Object textBlock(std::string_view t) {
  json::Object b;
  b["type"] = "text";
  b["text"] = t;
  return b;
}

// The members are set in the constructor and only read afterwards. What belongs to one request
// lives in local variables of Chat or ChatStream.
class anthropic final : public Transport, public Streamer {
 public:
  anthropic(std::string key, std::string model, Duration timeout, AnthropicOptions opts)
      : key_(std::move(key)), model_(std::move(model)), timeout_(timeout), opts_(std::move(opts)) {
    // The default is looked up once, here, so a later change of the environment does not affect an
    // existing object.
    if (opts_.base_url.empty()) opts_.base_url = ModelBaseURL();
  }
  std::string Name() const override { return "anthropic"; }

  Result<Reply> Chat(const Context& ctx, const std::string& system, const std::vector<Msg>& msgs,
                     const std::vector<Tool>& tools) override {
    auto req = request(ctx, anthropicRequestBody(model_, system, msgs, tools, false));
    // Limits the size of a complete answer. ChatStream sets no such limit on the request and
    // counts the bytes in its callbacks instead.
    req.max_body = kMaxModelAnswer;
    auto resp = http::Do(req);
    if (!resp) return Fail(Errorf("cannot reach the model endpoint: %w", resp.error()));
    if (resp->status != 200) return Fail(anthropicStatusError(resp->status, resp->body));
    return decodeAnthropicAnswer(resp->body);
  }

  // The callbacks sort the bytes by status: an error answer is collected for its message, and a
  // good one goes straight to the reader. They hold references to the locals here, so they must
  // not be used after this method returns.
  Result<Reply> ChatStream(const Context& ctx, const std::string& system,
                           const std::vector<Msg>& msgs, const std::vector<Tool>& tools,
                           const DeltaFn& on_delta) override {
    auto req = request(ctx, anthropicRequestBody(model_, system, msgs, tools, true));
    AnthropicStreamReader reader(on_delta);
    // Starts at 0, so the code relies on on_status being called before the first on_body.
    // Otherwise the first bytes of a good answer would be taken for an error text.
    int status = 0;
    bool started = false;
    std::string error_body;
    req.on_status = [&](int s) { status = s; };
    req.on_body = [&](std::string_view chunk) {
      if (status != 200) {
        // No more than the room left is ever appended, so error_body cannot outgrow the limit and
        // this subtraction cannot wrap.
        size_t room = kMaxModelAnswer - error_body.size();
        error_body.append(chunk.substr(0, room));
        return chunk.size() <= room;
      }
      started = true;
      return reader.Feed(chunk);
    };
    auto resp = http::Do(req);
    // Once the stream has started, a transport error is not yet the final word. The reader may
    // already have seen the end of the message, so Finish decides whether the error matters.
    if (!resp && !started) return Fail(Errorf("cannot reach the model endpoint: %w", resp.error()));
    if (resp && resp->status != 200) return Fail(anthropicStatusError(resp->status, error_body));
    std::optional<Error> read_error;
    if (!resp) read_error = resp.error();
    return reader.Finish(read_error);
  }

 private:
  // Builds what both kinds of call have in common. The callers add their own size limit or
  // callbacks afterwards.
  http::ClientRequest request(const Context& ctx, std::string body) const {
    http::ClientRequest req;
    req.method = "POST";
    // A base_url from the options is joined as it stands, while ModelBaseURL has already dropped a
    // trailing slash.
    req.url = opts_.base_url + "/v1/messages";
    req.body = std::move(body);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("x-api-key", key_);
    req.header.Set("anthropic-version", "2023-06-01");
    req.timeout = timeout_;
    req.connect_timeout = std::chrono::seconds(10);
    req.no_proxy = true;
    req.raw_encoding = true;
    req.address_rule = opts_.address_rule;
    req.ctx = opts_.panel_endpoint ? Context::WithReach(ctx, true) : ctx;
    return req;
  }

  std::string key_;
  std::string model_;
  Duration timeout_;
  AnthropicOptions opts_;
};

}  // namespace

// A variable that is unset or blank gives the default. envOr needs text ending in a zero byte,
// which a string_view does not promise, so kModelBaseEnv has to view a whole string literal.
std::string ModelBaseURL() {
  std::string base = envOr(kModelBaseEnv.data());
  if (TrimSpace(base).empty()) base = kDefaultModelBase;
  return std::string(TrimRight(TrimSpace(base), "/"));
}

std::shared_ptr<Transport> NewAnthropic(std::string api_key, std::string model, Duration timeout,
                                        AnthropicOptions opts) {
  return std::make_shared<anthropic>(std::move(api_key), std::move(model), timeout,
                                     std::move(opts));
}

// Within a message the blocks come in a fixed order: images, text, tool calls, tool results.
std::string anthropicRequestBody(std::string_view model, std::string_view system,
                                 const std::vector<Msg>& msgs, const std::vector<Tool>& tools,
                                 bool stream) {
  // Arguments go back exactly as the model wrote them: each stands in the body as a placeholder
  // text that is swapped for its literal JSON once the body is written.
  std::vector<std::string> inputs;
  const std::string mark = std::string(kInputMark) + RandomHex(16) + ":";
  json::Object body;
  body["model"] = model;
  body["max_tokens"] = 4096;
  body["system"] = system;
  json::Array messages;
  for (const auto& m : msgs) {
    json::Array content;
    for (const auto& img : m.Images) {
      // Each image is preceded by a text block with its name, since the image block itself has no
      // place for one.
      content.push_back(textBlock("Attached image: " + img.Name));
      json::Object src;
      src["type"] = "base64";
      src["media_type"] = img.MediaType;
      src["data"] = img.Data;
      json::Object b;
      b["type"] = "image";
      b["source"] = std::move(src);
      content.push_back(std::move(b));
    }
    if (!TrimSpace(m.Text).empty()) content.push_back(textBlock(m.Text));
    for (const auto& c : m.Calls) {
      json::Object b;
      b["type"] = "tool_use";
      b["id"] = c.ID;
      b["name"] = c.Name;
      // The number is the position the arguments take in inputs on the next line, so the
      // placeholder has to be written before the push: the first call gets 0.
      b["input"] = mark + std::to_string(inputs.size());
      // Arguments that are not an object are sent as {}. This covers the null value that
      // decodeAnthropicAnswer stores when a call came without usable input.
      inputs.push_back(c.Args.is_object() ? WriteLiteral(c.Args) : "{}");
      content.push_back(std::move(b));
    }
    for (const auto& r : m.Results) {
      json::Object b;
      b["type"] = "tool_result";
      b["tool_use_id"] = r.ID;
      b["content"] = r.Output;
      b["is_error"] = r.IsErr;
      content.push_back(std::move(b));
    }
    // A message with no blocks, such as one with only blank text, is left out rather than sent
    // with an empty list.
    if (content.empty()) continue;
    json::Object msg;
    msg["role"] = m.Role;
    msg["content"] = std::move(content);
    messages.push_back(std::move(msg));
  }
  body["messages"] = std::move(messages);
  if (!tools.empty()) {
    json::Array list;
    for (const auto& t : tools) {
      json::Object o;
      o["name"] = t.Name;
      o["description"] = t.Description;
      o["input_schema"] = t.Schema;
      list.push_back(std::move(o));
    }
    body["tools"] = std::move(list);
  }
  if (stream) body["stream"] = true;
  std::string text = json::Write(body);
  for (size_t i = 0; i < inputs.size(); i++) {
    // The quotes are part of the search text. Replacing them turns the string into a real JSON
    // object, and the closing one keeps number 1 from matching the start of number 10.
    std::string placeholder = "\"" + mark + std::to_string(i) + "\"";
    if (auto at = text.find(placeholder); at != std::string::npos) {
      text.replace(at, placeholder.size(), inputs[i]);
    }
  }
  return text;
}

// Prefers the message inside the error object of a JSON body. Otherwise it shows up to 300 bytes
// of the trimmed body, which keeps a long HTML page out of the error.
Error anthropicStatusError(int status, std::string_view body) {
  std::string detail;
  if (auto v = json::Parse(body); v && v->is_object()) {
    detail = text(member(&*v, "error"), "message");
  }
  if (detail.empty()) {
    std::string_view t = TrimSpace(body);
    detail = std::string(t.substr(0, std::min<size_t>(t.size(), 300)));
  }
  return Errorf("model endpoint returned %d: %s", status, detail);
}

// Joins all text blocks into one text and collects the tool calls in their order. Blocks of other
// types are skipped, and a missing or null content gives an empty reply, not an error.
Result<Reply> decodeAnthropicAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(Errorf("unexpected response from the model endpoint: %w", v.error()));
  if (!v->is_object()) {
    return Fail(Errorf("unexpected response from the model endpoint: %w",
                       Error("json: cannot read the answer: not an object")));
  }
  const json::Value* content = member(&*v, "content");
  if (content != nullptr && !content->is_null() && !content->is_array()) {
    return Fail(Errorf("unexpected response from the model endpoint: %w",
                       Error("json: content is not a list")));
  }
  // The same answer once more with its numbers kept as written, for the tool arguments.
  auto literal = ParseLiteral(body);
  // If the second parse fails, this stays null and the calls simply get null arguments.
  const json::Value* lcontent = literal ? member(&*literal, "content") : nullptr;
  Reply r;
  if (content != nullptr && content->is_array()) {
    size_t i = 0;
    for (const auto& b : content->get_array()) {
      // Finds the same block in the second parse by position, so i has to advance for each block,
      // including those that are skipped.
      const json::Value* lb = lcontent && lcontent->is_array() && i < lcontent->get_array().size()
                                  ? &lcontent->get_array()[i]
                                  : nullptr;
      i++;
      if (!b.is_object()) {
        return Fail(Errorf("unexpected response from the model endpoint: %w",
                           Error("json: a content block is not an object")));
      }
      std::string type = text(&b, "type");
      if (type == "text") {
        r.Text += text(&b, "text");
      } else if (type == "tool_use") {
        const json::Value* input = member(lb, "input");
        r.Calls.push_back(ToolCall{text(&b, "id"), text(&b, "name"),
                                   input && input->is_object() ? *input : json::Value()});
      }
    }
  }
  const json::Value* usage = member(&*v, "usage");
  // Input tokens are the sum of the three counts, for example 10 new, 200 written to the cache and
  // 3000 read from it give 3210. Each is at most 2^40, so the sum cannot overflow.
  r.usage.InputTokens = count(usage, "input_tokens") + count(usage, "cache_creation_input_tokens") +
                        count(usage, "cache_read_input_tokens");
  r.usage.OutputTokens = count(usage, "output_tokens");
  r.usage.Requests = 1;
  // Comes last because it may clear the calls and extend the text collected above.
  settle(r, text(&*v, "stop_reason"));
  return r;
}

// Takes chunks cut at any point and handles only complete lines, keeping the rest in pending_ for
// the next chunk. It returns false once nothing more is needed: after the end of the message, an
// error event or the size limit.
bool AnthropicStreamReader::Feed(std::string_view bytes) {
  if (complete_ || failed_) return false;
  size_t room = kMaxModelAnswer - total_;
  // A chunk that exactly fills the room is still read in full, but the result is false because no
  // further byte could be taken.
  bool capped = bytes.size() >= room;
  if (capped) bytes = bytes.substr(0, room);
  total_ += bytes.size();
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The line is a view into pending_, so pending_ must not change until the loop is over.
    line(std::string_view(pending_).substr(start, nl - start));
    if (complete_ || failed_) break;
  }
  // Removes the finished lines. After a break the last line is still in the buffer, which does no
  // harm because Finish ignores the buffer once complete_ or failed_ is set.
  pending_.erase(0, start);
  return !complete_ && !failed_ && !capped;
}

// Each data line is expected to hold one whole JSON event. Other lines, such as event names and
// blanks, are passed over, and so is data that does not parse.
void AnthropicStreamReader::line(std::string_view l) {
  l = TrimRight(l, "\r\n");
  if (l.size() < 5 || !l.starts_with("data:")) return;
  auto parsed = json::Parse(TrimSpace(l.substr(5)));
  if (!parsed || !parsed->is_object()) return;
  const json::Value* ev = &*parsed;
  std::string type = text(ev, "type");
  if (type == "message_start") {
    const json::Value* u = member(member(ev, "message"), "usage");
    in_ = count(u, "input_tokens");
    out_ = count(u, "output_tokens");
    cache_create_ = count(u, "cache_creation_input_tokens");
    cache_read_ = count(u, "cache_read_input_tokens");
  } else if (type == "content_block_start") {
    int64_t idx = count(ev, "index");
    const json::Value* cb = member(ev, "content_block");
    // A second start for the same index replaces the block but must not enter order_ again, or
    // Finish would add the block twice.
    bool fresh = !blocks_.contains(idx);
    blocks_[idx] = block{text(cb, "type"), text(cb, "id"), text(cb, "name"), text(cb, "text"), ""};
    if (fresh) order_.push_back(idx);
  } else if (type == "content_block_delta") {
    auto it = blocks_.find(count(ev, "index"));
    // A delta for a block that was never opened has nowhere to go and is ignored.
    if (it == blocks_.end()) return;
    const json::Value* d = member(ev, "delta");
    std::string dt = text(d, "type");
    if (dt == "text_delta") {
      std::string piece = text(d, "text");
      it->second.text += piece;
      if (on_delta_ && !piece.empty()) on_delta_(piece);
    } else if (dt == "input_json_delta") {
      // A fragment like {"a": is not valid JSON by itself, so the pieces are only joined here and
      // parsed in Finish.
      it->second.input += text(d, "partial_json");
    }
  } else if (type == "message_delta") {
    std::string sr = text(member(ev, "delta"), "stop_reason");
    if (!sr.empty()) stop_reason_ = sr;
    const json::Value* u = member(ev, "usage");
    // These counts are running totals, not additions, so the larger one is kept: 1 at the start
    // and 50 here give 50, not 51. A count missing from the event reads as 0 and changes nothing.
    in_ = std::max(in_, count(u, "input_tokens"));
    out_ = std::max(out_, count(u, "output_tokens"));
    cache_create_ = std::max(cache_create_, count(u, "cache_creation_input_tokens"));
    cache_read_ = std::max(cache_read_, count(u, "cache_read_input_tokens"));
  } else if (type == "message_stop") {
    complete_ = true;
  } else if (type == "error") {
    std::string msg = text(member(ev, "error"), "message");
    // Makes Finish return an error even if text has already been passed to on_delta_.
    failed_ = Errorf("the model endpoint stopped the reply: %s", msg.empty() ? "no detail" : msg);
  }
}

// Meant to be called once, after the last Feed. A reply is given only if the end of the message
// was seen, so a partial text is not returned as an answer.
Result<Reply> AnthropicStreamReader::Finish(const std::optional<Error>& read_error) {
  // The last line may end without a line feed.
  if (!complete_ && !failed_ && !pending_.empty()) {
    line(pending_);
    pending_.clear();
  }
  if (failed_) return Fail(*failed_);
  // A read error is reported only here, so one that came after the complete message is ignored.
  if (!complete_) {
    if (read_error) return Fail(Errorf("reading the model's reply: %w", *read_error));
    return Fail("the model's reply was cut off before it finished");
  }
  Reply r;
  // order_ holds the indexes in the order the blocks were opened, which is the order of the text
  // and calls in the reply.
  for (int64_t idx : order_) {
    const block& b = blocks_[idx];
    if (b.kind == "text") {
      r.Text += b.text;
    } else if (b.kind == "tool_use") {
      std::string_view in = TrimSpace(b.input);
      // A tool without parameters may send no argument text at all, which counts as an empty
      // object.
      json::Value args = json::Object();
      if (!in.empty()) {
        auto parsed = ParseLiteral(in);
        if (!parsed || !parsed->is_object()) {
          // At the length limit, half-written arguments are expected. The call is skipped and the
          // text survives, and settle drops the remaining calls anyway.
          if (stop_reason_ == "max_tokens") continue;
          return Fail(
              Sprintf("the model asked for %s with arguments that could not be read", b.name));
        }
        args = std::move(*parsed);
      }
      r.Calls.push_back(ToolCall{b.id, b.name, std::move(args)});
    }
  }
  r.usage.InputTokens = in_ + cache_create_ + cache_read_;
  r.usage.OutputTokens = out_;
  r.usage.Requests = 1;
  settle(r, stop_reason_);
  return r;
}

}  // namespace vl::assistant
