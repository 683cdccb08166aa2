// The records every part of the assistant shares: conversation messages, tools, tool calls and
// their results, a model's reply and its token usage, the steps shown to the browser, and the
// contracts of a model transport and of the tool executor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/role.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::assistant {

// An image attached by the operator; Data is standard base64 without a data-URL prefix.
struct Image {
  std::string Name;
  std::string MediaType;
  std::string Data;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &Image::Name), Field("mediaType", &Image::MediaType),
                           Field("data", &Image::Data));
  }
};

// A tool call the model made. Args is a JSON object, or null when the model gave none.
struct ToolCall {
  std::string ID;
  std::string Name;
  json::Value Args;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &ToolCall::ID), Field("name", &ToolCall::Name),
                           Field("args", &ToolCall::Args, json::kOmitEmpty));
  }
};

// The result of one tool call as the model hears it.
struct ToolOut {
  std::string ID;
  std::string Name;
  std::string Output;
  bool IsErr = false;
  bool Proposed = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("id", &ToolOut::ID), Field("name", &ToolOut::Name),
                           Field("output", &ToolOut::Output),
                           Field("isErr", &ToolOut::IsErr, kOmitEmpty),
                           Field("proposed", &ToolOut::Proposed, kOmitEmpty));
  }
};

// One message of a conversation, in the order the model sees it.
struct Msg {
  std::string Role;  // "user" or "assistant"
  std::string Text;
  std::vector<ToolCall> Calls;
  std::vector<ToolOut> Results;
  std::vector<Image> Images;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("role", &Msg::Role), Field("text", &Msg::Text, kOmitEmpty),
                           Field("calls", &Msg::Calls, kOmitEmpty),
                           Field("results", &Msg::Results, kOmitEmpty),
                           Field("images", &Msg::Images, kOmitEmpty));
  }
};

// One tool offered to the model. Only name, description and schema are sent anywhere.
struct Tool {
  std::string Name;
  std::string Description;
  json::Object Schema;
  auth::Role MinRole = auth::Role::kViewer;
  std::string Feature;
  bool Advanced = false;
  bool Mutating = false;
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t Requests = 0;
  int64_t Total() const { return InputTokens + OutputTokens; }
  void Add(const Usage& o) {
    InputTokens += o.InputTokens;
    OutputTokens += o.OutputTokens;
    Requests += o.Requests;
  }
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("inputTokens", &Usage::InputTokens),
                           Field("outputTokens", &Usage::OutputTokens),
                           Field("requests", &Usage::Requests, json::kOmitEmpty));
  }
};

// What one model call returns.
struct Reply {
  std::string Text;
  std::vector<ToolCall> Calls;
  Usage usage;
};

// One tool call as the browser shows it.
struct Step {
  std::string Tool;
  std::string Args;
  bool Failed = false;
  bool Proposed = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("tool", &Step::Tool), Field("args", &Step::Args, kOmitEmpty),
                           Field("failed", &Step::Failed, kOmitEmpty),
                           Field("proposed", &Step::Proposed, kOmitEmpty));
  }
};

// How the answer should sound.
struct Style {
  std::string Persona;
  bool Spoken = false;
  std::string Lang;
};

// A panel page the model may link to.
struct Page {
  std::string ID;
  std::string Title;
};

// Where the operator is in the panel.
struct View {
  std::string PageTitle;
  std::string EnvID;
  std::string EnvName;
  bool Empty() const { return PageTitle.empty() && EnvID.empty(); }
};

struct PromptContext {
  assistant::View View;
  std::vector<Page> Pages;
  assistant::Style Style;
};

// Receives answer text as it streams in.
using DeltaFn = std::function<void(std::string_view)>;

// A model transport. Implementations are used by one turn at a time.
class Transport {
 public:
  virtual ~Transport() = default;
  // One model call with the whole conversation; an empty tool list offers no tools.
  virtual Result<Reply> Chat(const Context& ctx, const std::string& system,
                             const std::vector<Msg>& msgs, const std::vector<Tool>& tools) = 0;
  // The transport's name for audit details ("anthropic").
  virtual std::string Name() const = 0;
};

// A transport that can pass answer text on while it arrives.
class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual Result<Reply> ChatStream(const Context& ctx, const std::string& system,
                                   const std::vector<Msg>& msgs, const std::vector<Tool>& tools,
                                   const DeltaFn& on_delta) = 0;
};

// A transport that may say it cannot call tools.
class ToolCapable {
 public:
  virtual ~ToolCapable() = default;
  virtual bool SupportsTools() const = 0;
};

// True unless the transport is ToolCapable and answers false.
bool SupportsTools(const Transport& t);

// The tool executor: runs one call and gives what the model should hear. An error means the
// tool machinery itself cannot work, and ends the turn.
using ToolExec = std::function<Result<ToolOut>(const Context& ctx, const ToolCall& call)>;

}  // namespace vl::assistant
