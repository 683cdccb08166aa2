// A small IMAP4rev1 client for the mail card: LOGIN, EXAMINE, SEARCH, FETCH ENVELOPE and
// LOGOUT over a TLS connection it is handed. Not thread-safe: one scan owns one client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vl::briefing::imap {

using Deadline = std::chrono::steady_clock::time_point;

// One parsed item of a server response: an atom, a string (quoted or literal), NIL or a
// parenthesised list.
struct Node {
  enum Kind { kAtom, kString, kNil, kList } kind = kAtom;
  std::string text;
  std::vector<Node> items;
};
// Parses the items of one response (literals inline as "{n}\r\n" followed by n bytes).
Result<std::vector<Node>> Parse(std::string_view response);

// How a text goes into a command: a quoted string with `\` and `"` escaped, or a literal when it
// holds bytes a quoted string cannot carry (CR, LF, NUL, bytes of 0x80 and above).
struct Arg {
  std::string text;
  bool literal = false;
};
Arg StringArg(std::string_view s);

struct Address {
  std::string Name, Mailbox, Host;
};
struct Envelope {
  std::string Date, Subject;
  std::vector<Address> From;
};
struct Message {
  uint32_t Seq = 0;
  std::optional<Envelope> Env;
};

// The byte stream a client speaks over: reads and writes bounded by the stream's deadline.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> Write(std::string_view data) = 0;
  // Some bytes (at least one), or an error ("EOF", "i/o timeout", ...).
  virtual Result<std::string> Read() = 0;
};

class Client {
 public:
  explicit Client(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The server's greeting; must come first.
  Result<void> Greeting();
  Result<void> Login(std::string_view user, std::string_view password);
  Result<void> Examine(std::string_view mailbox);
  // Message numbers matching the search keys (written as given: atoms and dates only).
  Result<std::vector<uint32_t>> Search(std::string_view keys);
  Result<std::vector<Message>> FetchEnvelopes(const std::vector<uint32_t>& seqs);
  Result<void> Logout();

 private:
  // Sends one tagged command and reads up to its completion; untagged responses are returned.
  Result<std::vector<std::string>> Run(std::string_view verb, const std::vector<Arg>& args);
  Result<std::string> ReadLine();
  Result<std::string> ReadResponse();
  Result<void> Expect(size_t n);

  std::unique_ptr<Stream> stream_;
  std::string buf_;
  int tag_ = 0;
};

}  // namespace vl::briefing::imap
