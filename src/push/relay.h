// The push relay sender: messages are posted in batches of at most 500 to "<URL>/v1/send", one
// batch after another; the relay answers one result per message.
#pragma once

#include <functional>
#include <string>

#include "base/http/client.h"
#include "push/push.h"

namespace vl::push {

class Relay : public Sender {
 public:
  using Client = std::function<vl::Result<http::ClientResponse>(const http::ClientRequest&)>;

  std::string Name() const override { return "relay"; }
  // Stops at the first batch that fails, with the results of the batches before it.
  Outcome Send(const Context& ctx, const std::vector<Message>& messages) override;

  std::string URL;
  // The relay credential, read at every send and sent as "Authorization: Bearer <credential>";
  // without one no Authorization header goes out.
  std::function<std::string()> credential;
  // Empty: the project's client with a 30-second time-out.
  Client client;
};

// The results of a relay's 200 answer, or "push: unreadable relay answer: ...".
vl::Result<std::vector<Result>> ReadRelayResults(std::string_view body);

}  // namespace vl::push
