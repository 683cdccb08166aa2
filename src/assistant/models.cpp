/*
 * Fetches model and voice lists over HTTP and reduces them to bounded, cleaned entries for
 * display. The two public listing functions build a client, send GET requests through fetchList,
 * parse the JSON body, and pass every candidate entry through addModel, which enforces the limits.
 * Failures travel back as errors whose text has been through scrubKey. An answer of 404 or 405
 * carries a cause that isNotListed recognises, and ListSpeechModels turns it into a note for Piper
 * and Kokoro. No state is kept between calls.
 */
#include "assistant/models.h"

#include <utf8proc.h>

#include <algorithm>

#include "assistant/anthropic.h"
#include "assistant/history.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::assistant {

const Error ErrListKeyNeeded =
    Error::Sentinel("assistant: a key is needed to list this provider's models");

namespace {

using namespace std::chrono_literals;

// The cause of a listing answered 404 or 405.
const Error kNotListed = Error::Sentinel("the service has no such list");

constexpr Duration kListTimeout = 15s;
// Bounds the paging loop even when a service keeps reporting more pages with a fresh cursor each
// time.
constexpr int kMaxPages = 5;
// Counted in code points by codePoints, not in bytes.
constexpr size_t kMaxIDChars = 200;

constexpr std::string_view kPiperNote =
    "This Piper server does not list its voices: type the name of one it has downloaded.";
constexpr std::string_view kKokoroNote =
    "This Kokoro server does not list its models or voices: type their names.";
constexpr std::string_view kOpenAINote =
    "OpenAI does not list its voices: type the name of one from its documentation.";
constexpr std::string_view kBrowserNote =
    "The browser's own voices are listed by the browser, under Voice.";

// "%s: HTTP %d: %s"; answers of 404 and 405 carry the not-listed cause.
Error listStatusError(std::string_view label, int status, std::string_view detail) {
  std::string text = Sprintf("%s: HTTP %d: %s", label, status, detail);
  // The cause survives separately from the text, so isNotListed need not match on the message
  // wording.
  if (status == 404 || status == 405) return Error::WithCause(std::move(text), kNotListed);
  return Error(std::move(text));
}

// Both listing functions get their client here, so the caller's dial control is in place before
// the first request.
Client listClient(Duration timeout, const DialControl& dial) {
  Client c(timeout);
  c.SetDialControl(dial);
  return c;
}

// Returns the body of a 2xx answer within the size limit. The key is taken only so that scrubKey
// can run over transport messages and the service's own error text before either is put in an
// error; it is not added to the request here.
Result<std::string> fetchList(const Client& client, http::ClientRequest req, std::string_view label,
                              std::string_view key) {
  http::ClientResponse partial;
  // Asking for one byte beyond the limit lets an answer of exactly kMaxListAnswer bytes pass while
  // a longer one is still noticed.
  auto resp = client.Do(std::move(req), kMaxListAnswer + 1, &partial);
  if (!resp) {
    std::string why = scrubKey(resp.error().message(), key);
    // A status already present means the failure came after the answer had begun, and the message
    // says so.
    if (partial.status != 0) return Fail(Sprintf("%s: reading the answer: %s", label, why));
    return Fail(Sprintf("%s: %s", label, why));
  }
  // The status is checked before the size, so an oversized error page is still reported by its
  // HTTP status and can still count as not listed.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(listStatusError(label, resp->status, scrubKey(speechErrorText(resp->body), key)));
  }
  if (resp->truncated || resp->body.size() > kMaxListAnswer) {
    // The 4 is written out separately from kMaxListAnswer (4 << 20 bytes); change both together.
    return Fail(Sprintf("%s: the answer was larger than %d MB", label, 4));
  }
  return std::move(resp->body);
}

http::ClientRequest listRequest(const Context& ctx, std::string url, std::string_view key) {
  http::ClientRequest req;
  req.url = std::move(url);
  req.header.Set("Accept", "application/json");
  // Without a key the header is left out altogether rather than sent with an empty token.
  if (!key.empty()) req.header.Set("Authorization", "Bearer " + std::string(key));
  req.ctx = ctx;
  return req;
}

// The first of the keys whose value is a string with something besides white space.
std::string firstString(const json::Object& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    auto* v = o.if_contains(k);
    if (v && v->is_string() && !TrimSpace(std::string_view(v->as_string())).empty()) {
      // The value is returned untrimmed; addModel does the trimming.
      return std::string(v->as_string());
    }
  }
  return "";
}

// Collects entries from a list or from one wrapped in an object. The nested flag allows a single
// level of unwrapping, so {"data":{"data":[]}} is not opened twice. False means the shape was not
// a list; true with nothing added means an empty list or one whose entries were all dropped.
bool namesIn(const json::Value& v, bool voices, bool nested, std::vector<Model>& out) {
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (!nested) {
      for (std::string_view k : {"data", "voices", "models"}) {
        // The first key present decides, even if its value is unusable:
        // {"data":null,"models":["m"]} fails and does not fall through to models.
        if (auto* inner = o.if_contains(k)) return namesIn(*inner, voices, true, out);
      }
    }
    // An object's own keys count as names only for voices, as in {"de":{},"en":{}}. For models,
    // such an object is an unrecognised answer.
    if (!voices) return false;
    for (const auto& kv : o) addModel(out, std::string_view(kv.key()), "");
    return true;
  }
  if (!v.is_array()) return false;
  // Elements that are neither strings nor objects are skipped without failing the list.
  for (const auto& e : v.as_array()) {
    if (e.is_string()) {
      addModel(out, std::string_view(e.as_string()), "");
    } else if (e.is_object()) {
      const auto& o = e.as_object();
      std::string name;
      if (auto* n = o.if_contains("name"); n && n->is_string() && !n->as_string().empty()) {
        name = std::string(n->as_string());
      } else if (auto* d = o.if_contains("display_name"); d && d->is_string()) {
        name = std::string(d->as_string());
      }
      // When "name" is the only usable field it serves as both id and name, and addModel then
      // drops the repeated name: {"name":"x"} gives id x with no name.
      addModel(out, firstString(o, {"id", "voice_id", "key", "name"}), name);
    }
  }
  return true;
}

Result<std::vector<Model>> openAIModelList(const Context& ctx, const Client& client,
                                           std::string_view base, std::string_view key,
                                           std::string_view label) {
  auto body = fetchList(client, listRequest(ctx, std::string(base) + "/models", key), label, key);
  if (!body) return Fail(body.error());
  auto [list, ok] = parseNameList(*body, false);
  if (!ok) return Fail(Sprintf("%s: the answer was not a model list", label));
  sortModels(list);
  return list;
}

Result<std::vector<Model>> voiceList(const Context& ctx, const Client& client,
                                     std::string_view address, std::string_view key,
                                     std::string_view label) {
  auto body = fetchList(client, listRequest(ctx, std::string(address), key), label, key);
  if (!body) return Fail(body.error());
  auto [list, ok] = parseNameList(*body, true);
  if (!ok) return Fail(Sprintf("%s: the answer was not a voice list", label));
  sortModels(list);
  return list;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9 and counts as 1.
// Malformed input gives only a rough count, which is enough because addModel also requires
// printable.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One page of the hosted model list, read the way a typed decoder would: wrong types fail.
struct anthropicPage {
  std::vector<std::pair<std::string, std::string>> entries;
  bool has_more = false;
  std::string last_id;
};

// A missing or null member succeeds and leaves out as it was; any other non-string type fails.
bool stringOrNull(const json::Object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// A wrong type anywhere among the fields read rejects the whole page, unlike namesIn, which skips
// odd elements. Missing or null fields keep their defaults, so {} is a valid empty page.
std::optional<anthropicPage> readAnthropicPage(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  anthropicPage page;
  if (auto* data = o.if_contains("data"); data && !data->is_null()) {
    if (!data->is_array()) return std::nullopt;
    for (const auto& e : data->as_array()) {
      if (e.is_null()) continue;
      if (!e.is_object()) return std::nullopt;
      std::string id, name;
      if (!stringOrNull(e.as_object(), "id", id) ||
          !stringOrNull(e.as_object(), "display_name", name)) {
        return std::nullopt;
      }
      // An entry without an id is kept here with an empty one and dropped later by addModel.
      page.entries.emplace_back(std::move(id), std::move(name));
    }
  }
  if (auto* more = o.if_contains("has_more"); more && !more->is_null()) {
    if (!more->is_bool()) return std::nullopt;
    page.has_more = more->as_bool();
  }
  if (!stringOrNull(o, "last_id", page.last_id)) return std::nullopt;
  return page;
}

}  // namespace

// Borrows VoiceConfig's defaulting, so a form's values and stored settings are brought to one form
// by the same rules.
std::pair<std::string, std::string> SpeechService::normalized() const {
  VoiceConfig v;
  v.TTS = Provider;
  v.TTSURL = Address;
  v = v.withDefaults();
  std::string provider = v.TTS.empty() ? "browser" : v.TTS;
  // The address is blanked because the browser provider uses none; two browser services then
  // compare equal whatever address was typed.
  if (provider == "browser") return {provider, ""};
  return {provider, v.TTSURL};
}

bool SpeechService::Same(const SpeechService& other) const {
  auto [p1, a1] = normalized();
  auto [p2, a2] = other.normalized();
  return p1 == p2 && EqualFoldASCII(a1, a2);
}

bool isNotListed(const Error& e) { return e.Is(kNotListed); }

bool printable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Stops on malformed UTF-8, for which utf8proc returns a negative length. Stopping also at
    // zero guarantees that the loop advances.
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
    if (cp == ' ') continue;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_MN:
      case UTF8PROC_CATEGORY_MC:
      case UTF8PROC_CATEGORY_ME:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
      case UTF8PROC_CATEGORY_PC:
      case UTF8PROC_CATEGORY_PD:
      case UTF8PROC_CATEGORY_PS:
      case UTF8PROC_CATEGORY_PE:
      case UTF8PROC_CATEGORY_PI:
      case UTF8PROC_CATEGORY_PF:
      case UTF8PROC_CATEGORY_PO:
      case UTF8PROC_CATEGORY_SM:
      case UTF8PROC_CATEGORY_SC:
      case UTF8PROC_CATEGORY_SK:
      case UTF8PROC_CATEGORY_SO:
        continue;
      // Refuses the remaining categories: controls, format characters, unassigned and private-use
      // code points, line and paragraph separators, and spaces other than U+0020, such as the
      // no-break space.
      default:
        return false;
    }
  }
  return true;
}

void addModel(std::vector<Model>& list, std::string_view raw_id, std::string_view raw_name) {
  std::string id(TrimSpace(raw_id));
  if (id.empty() || codePoints(id) > kMaxIDChars || list.size() >= kMaxListEntries ||
      !printable(id)) {
    return;
  }
  for (const auto& m : list) {
    // The first entry with an id wins; a later one does not replace its name. The linear scan
    // stays short because the list is capped at kMaxListEntries.
    if (m.ID == id) return;
  }
  std::string name = clip(oneLine(raw_name), 200);
  // An unusable name costs only the name, while an unusable id above costs the whole entry. The
  // comparison comes after cleaning, so a name that differs from the id only until oneLine and
  // clip have run is dropped too.
  if (name == id || !printable(name)) name.clear();
  list.push_back(Model{std::move(id), std::move(name)});
}

void sortModels(std::vector<Model>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Model& a, const Model& b) { return a.ID < b.ID; });
}

std::pair<std::vector<Model>, bool> parseNameList(std::string_view answer, bool voices) {
  std::vector<Model> out;
  auto v = json::Parse(answer);
  if (!v) return {{}, false};
  bool ok = namesIn(*v, voices, false, out);
  // Entries gathered before a failure are not handed out.
  if (!ok) out.clear();
  return {std::move(out), ok};
}

// Follows the service's cursor from page to page, gathering entries in the order received; unlike
// the speech lists, they are not sorted. A failure on any page discards those already read.
Result<ModelList> ListAnthropicModels(const Context& ctx, std::string_view raw_key,
                                      const ListOptions& opts) {
  std::string key(TrimSpace(raw_key));
  if (key.empty()) return Fail(ErrListKeyNeeded);
  constexpr std::string_view kLabel = "Anthropic models";
  // Trailing slashes are cut because the path appended below starts with one.
  std::string base(TrimRight(opts.model_base.empty() ? ModelBaseURL() : opts.model_base, "/"));
  Client client = listClient(kListTimeout, opts.dial);
  ModelList out;
  std::string after;
  for (int page = 0; page < kMaxPages; page++) {
    std::string url = base + "/v1/models?limit=1000";
    if (!after.empty()) url += "&after_id=" + http::QueryEscape(after);
    http::ClientRequest req;
    req.url = url;
    req.header.Set("x-api-key", key);
    req.header.Set("anthropic-version", "2023-06-01");
    req.header.Set("Accept", "application/json");
    req.ctx = ctx;
    auto body = fetchList(client, std::move(req), kLabel, key);
    if (!body) return Fail(body.error());
    auto p = readAnthropicPage(*body);
    if (!p) return Fail(Sprintf("%s: the answer was not a model list", kLabel));
    for (const auto& [id, name] : p->entries) addModel(out.Models, id, name);
    // Needs a usable new cursor to go on: an empty or repeated last_id would fetch the same page
    // again. A full list also ends the loop, since addModel would refuse everything further.
    if (!p->has_more || p->last_id.empty() || p->last_id == after ||
        out.Models.size() >= kMaxListEntries) {
      break;
    }
    after = p->last_id;
  }
  out.ModelsListed = true;
  return out;
}

Result<ModelList> ListSpeechModels(const Context& ctx, std::string_view provider,
                                   std::string_view address, std::string_view raw_key,
                                   const ListOptions& opts) {
  auto [name, url] = SpeechService{std::string(provider), std::string(address)}.normalized();
  std::string key(TrimSpace(raw_key));
  Client client = listClient(kListTimeout, opts.dial);
  ModelList out;
  if (name == "piper") {
    // Piper is queried without a key, even when the caller supplied one.
    auto voices = voiceList(ctx, client, url + "/voices", "", "Piper voices");
    if (voices) {
      out.VoicesListed = true;
      out.Voices = std::move(*voices);
    } else if (isNotListed(voices.error())) {
      out.Note = kPiperNote;
    } else {
      return Fail(voices.error());
    }
    return out;
  }
  if (name == "kokoro") {
    auto models = openAIModelList(ctx, client, url, key, "Kokoro models");
    if (models) {
      out.ModelsListed = true;
      out.Models = std::move(*models);
    } else if (!isNotListed(models.error())) {
      // A missing model list does not end the Kokoro case, because the voices are a separate
      // request that may still succeed. Other errors end it at once, before voices are asked for.
      return Fail(models.error());
    }
    auto voices = voiceList(ctx, client, url + "/audio/voices", key, "Kokoro voices");
    if (voices) {
      out.VoicesListed = true;
      out.Voices = std::move(*voices);
    } else if (!isNotListed(voices.error())) {
      return Fail(voices.error());
    }
    if (!out.ModelsListed && !out.VoicesListed) out.Note = kKokoroNote;
    return out;
  }
  if (name == "openai") {
    if (key.empty()) return Fail(ErrListKeyNeeded);
    auto models = openAIModelList(ctx, client, url, key, "OpenAI models");
    // Here 404 and 405 are ordinary failures, unlike for Piper and Kokoro.
    if (!models) return Fail(models.error());
    std::vector<Model> tts;
    for (const auto& m : *models) {
      if (Contains(ToLower(m.ID), "tts")) tts.push_back(m);
    }
    out.ModelsListed = true;
    // If no id contains "tts", the full list is offered instead of an empty one. With gpt-4o and
    // tts-1, only tts-1 is kept.
    out.Models = tts.empty() ? std::move(*models) : std::move(tts);
    out.Note = kOpenAINote;
    return out;
  }
  out.Note = kBrowserNote;
  return out;
}

}  // namespace vl::assistant
