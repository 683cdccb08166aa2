#include "assistant/tts.h"

#include <re2/re2.h>

#include "assistant/history.h"
#include "base/format.h"
#include "base/http/audio_sniff.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::assistant {

const Error ErrSpeechByBrowser =
    Error::Sentinel("assistant: speech is read by the browser on this panel");

namespace {

// Key-like tokens: the prefixes that hosted services put before secret ("sk"), restricted
// ("rk") and publishable ("pk") keys, a hyphen, and the key's own characters. OpenAI's and
// Anthropic's keys ("sk-proj-…", "sk-ant-…") are among them.
const RE2 kKeyToken{R"(\b(?:sk|rk|pk)-[A-Za-z0-9_\-*.]{6,})"};

std::string mediaType(std::string_view content_type) {
  std::string_view t = content_type;
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  return ToLower(TrimSpace(t));
}

class openAISpeaker final : public Speaker {
 public:
  openAISpeaker(std::string name, std::string base, std::string key, std::string model,
                std::string voice, Client client)
      : name_(std::move(name)),
        base_(std::move(base)),
        key_(std::move(key)),
        model_(std::move(model)),
        voice_(std::move(voice)),
        client_(std::move(client)) {}
  std::string Name() const override { return name_; }
  Result<Speech> Speak(const Context& ctx, std::string_view text) override {
    json::Object body;
    body["model"] = model_;
    body["input"] = text;
    body["voice"] = voice_;
    body["response_format"] = "mp3";
    http::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/audio/speech";
    req.body = json::Write(body);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "audio/mpeg");
    if (!TrimSpace(key_).empty()) req.header.Set("Authorization", "Bearer " + key_);
    req.ctx = ctx;
    return fetchSpeech(client_, std::move(req), name_, key_);
  }

 private:
  std::string name_, base_, key_, model_, voice_;
  Client client_;
};

class piperSpeaker final : public Speaker {
 public:
  piperSpeaker(std::string url, std::string voice, Client client)
      : url_(std::move(url)), voice_(std::move(voice)), client_(std::move(client)) {}
  std::string Name() const override { return "piper"; }
  Result<Speech> Speak(const Context& ctx, std::string_view text) override {
    json::Object body;
    body["text"] = text;
    if (!voice_.empty()) body["voice"] = voice_;
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = json::Write(body);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "audio/wav");
    req.ctx = ctx;
    return fetchSpeech(client_, std::move(req), "piper", "");
  }

 private:
  std::string url_, voice_;
  Client client_;
};

}  // namespace

Result<http::ClientResponse> Client::Do(http::ClientRequest req, size_t max_body,
                                        http::ClientResponse* partial) const {
  req.timeout = timeout_;
  req.connect_timeout = std::chrono::seconds(10);
  req.max_body = max_body;
  req.address_rule = dial_;
  req.partial = partial;
  return http::Do(req);
}

Result<std::unique_ptr<Speaker>> NewSpeaker(std::string_view key, Duration timeout,
                                            const VoiceConfig& voice, DialControl dial) {
  if (!voice.TTSReady(key)) return Fail(ErrSpeechByBrowser);
  Client client(timeout);
  client.SetDialControl(std::move(dial));
  std::string url(TrimRight(TrimSpace(voice.TTSURL), "/"));
  if (voice.TTS == "piper") {
    return std::make_unique<piperSpeaker>(url, voice.TTSVoice, std::move(client));
  }
  return std::make_unique<openAISpeaker>(voice.TTS, url, std::string(key), voice.TTSModel,
                                         voice.TTSVoice, std::move(client));
}

Result<Speech> fetchSpeech(const Client& client, http::ClientRequest req, std::string_view label,
                           std::string_view key) {
  http::ClientResponse partial;
  auto resp = client.Do(std::move(req), kMaxSpeechAnswer + 1, &partial);
  if (!resp) {
    // A failure after the answer began is one of reading its body.
    if (partial.status != 0) {
      return Fail(Sprintf("%s speech: reading the answer: %s", label,
                          scrubKey(resp.error().message(), key)));
    }
    return Fail(Sprintf("%s speech: %s", label, scrubKey(resp.error().message(), key)));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Sprintf("%s speech: HTTP %d: %s", label, resp->status,
                        scrubKey(speechErrorText(resp->body), key)));
  }
  if (resp->truncated || resp->body.size() > kMaxSpeechAnswer) {
    return Fail(Sprintf("%s speech: the answer was larger than %d MB", label, 16));
  }
  std::string stated = mediaType(resp->header.Get("Content-Type"));
  std::string type;
  if (stated.starts_with("audio/")) {
    type = stated;
  } else if (std::string sniffed(http::DetectAudioVideoType(resp->body));
             sniffed.starts_with("audio/")) {
    type = sniffed;
  } else {
    return Fail(Sprintf("%s speech: the answer was %s, not audio", label,
                        stated.empty() ? std::string("of no stated type") : stated));
  }
  if (resp->body.empty()) return Fail(Sprintf("%s speech: the answer was empty", label));
  return Speech{std::move(resp->body), std::move(type)};
}

std::string speechErrorText(std::string_view body) {
  constexpr size_t kMax = 300;
  if (auto v = json::Parse(body); v && v->is_object()) {
    const auto& o = v->as_object();
    if (auto* e = o.if_contains("error")) {
      if (e->is_object()) {
        if (auto* m = e->as_object().if_contains("message");
            m && m->is_string() && !m->as_string().empty()) {
          return clip(std::string_view(m->as_string()), kMax);
        }
      } else if (e->is_string() && !e->as_string().empty()) {
        return clip(std::string_view(e->as_string()), kMax);
      }
    }
    if (auto* d = o.if_contains("detail"); d && d->is_string() && !d->as_string().empty()) {
      return clip(std::string_view(d->as_string()), kMax);
    }
  }
  // Unicode white space (a next-line character, say) leaves nothing of one line either.
  std::string line = oneLine(TrimSpace(body));
  if (line.empty()) return "no detail";
  return clip(line, kMax);
}

std::string scrubKey(std::string_view text, std::string_view key) {
  std::string out(text);
  std::string_view k = TrimSpace(key);
  if (!k.empty()) out = ReplaceAll(out, k, "[REDACTED]");
  RE2::GlobalReplace(&out, kKeyToken, "[REDACTED]");
  return out;
}

}  // namespace vl::assistant
