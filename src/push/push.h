// Push notifications to phones behind one interface: a Sender takes messages and gives one
// result per message. FCM (fcm.h) sends straight to Firebase Cloud Messaging, Relay (relay.h)
// forwards batches to a push relay service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace vl::push {

// One notification for one phone; also the relay's wire form.
struct Message {
  std::string Token;
  std::string Title;
  std::string Body;
  std::map<std::string, std::string> Data;
  std::string Collapse;  // a newer notification with the same key replaces the older one

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("token", &Message::Token), Field("title", &Message::Title),
                           Field("body", &Message::Body),
                           Field("data", &Message::Data, json::kOmitEmpty),
                           Field("collapse", &Message::Collapse, json::kOmitEmpty));
  }
};

// The outcome for one message.
struct Result {
  std::string Token;
  bool OK = false;
  bool Unregistered = false;  // the token is no longer valid; the caller forgets it
  std::string Error;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("token", &Result::Token), Field("ok", &Result::OK),
                           Field("unregistered", &Result::Unregistered, json::kOmitEmpty),
                           Field("error", &Result::Error, json::kOmitEmpty));
  }
};

// What one Send gives: the results it has and, when the call as a whole failed, why.
struct Outcome {
  std::vector<Result> results;
  std::optional<vl::Error> error;
};

// A push sender. Send may be called from several threads at once.
class Sender {
 public:
  virtual ~Sender() = default;
  // "fcm" or "relay".
  virtual std::string Name() const = 0;
  virtual Outcome Send(const Context& ctx, const std::vector<Message>& messages) = 0;
};

}  // namespace vl::push
