// The pick lists of the assistant settings page: the hosted model service's models, and the
// models and voices of a speech service (OpenAI-compatible, Kokoro, Piper). A service that
// cannot list gives a note saying what to type instead.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/tts.h"
#include "base/context.h"
#include "base/json/json.h"

namespace vl::assistant {

// Listing answers are read to this size and one byte more.
inline constexpr size_t kMaxListAnswer = 4 << 20;
inline constexpr size_t kMaxListEntries = 500;

// A listing that needs a key was given none; recognise it with Is().
extern const Error ErrListKeyNeeded;

struct Model {
  std::string ID;
  std::string Name;  // a display name that differs from the id
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &Model::ID), Field("name", &Model::Name, json::kOmitEmpty));
  }
};

struct ModelList {
  bool ModelsListed = false;
  std::vector<Model> Models;
  bool VoicesListed = false;
  std::vector<Model> Voices;
  std::string Note;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("modelsListed", &ModelList::ModelsListed), Field("models", &ModelList::Models),
        Field("voicesListed", &ModelList::VoicesListed), Field("voices", &ModelList::Voices),
        Field("note", &ModelList::Note, json::kOmitEmpty));
  }
};

// A speech provider and its address, as a form or the stored settings name them.
struct SpeechService {
  std::string Provider, Address;
  // The provider in lower case ("openai", "kokoro", "piper", else "browser") and the address
  // trimmed, without a trailing "/", the provider's default when empty ("" for "browser").
  std::pair<std::string, std::string> normalized() const;
  // The same normalised provider and the same normalised address, ignoring letter case.
  bool Same(const SpeechService& other) const;
};

struct ListOptions {
  // The hosted service's base address; empty means ModelBaseURL().
  std::string model_base;
  DialControl dial;
};

Result<ModelList> ListAnthropicModels(const Context& ctx, std::string_view key,
                                      const ListOptions& opts = {});
Result<ModelList> ListSpeechModels(const Context& ctx, std::string_view provider,
                                   std::string_view address, std::string_view key,
                                   const ListOptions& opts = {});

// True for a listing answered 404 or 405: the service has no such list.
bool isNotListed(const Error& e);

// ---- Reading list answers, exposed for tests and fuzzing --------------------------------------

// The entries of any JSON list answer; false when it holds no list.
std::pair<std::vector<Model>, bool> parseNameList(std::string_view answer, bool voices);
// Appends the entry within the limits: ids trimmed, printable, at most 200 characters, unique,
// at most 500 entries; names on one line, at most 200 characters, dropped when equal to the id.
void addModel(std::vector<Model>& list, std::string_view id, std::string_view name);
// Stable, by id in byte order.
void sortModels(std::vector<Model>& list);
// Unicode graphic characters and the ordinary space only (valid UTF-8).
bool printable(std::string_view text);

}  // namespace vl::assistant
