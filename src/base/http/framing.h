// Bounds on the bytes of a request that the server's parser keeps in the connection's buffer
// until a line is whole. A peer decides how long its lines are, so each kind of line has a limit,
// looked at as the bytes come and before the parser copies anything of them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vl::http {

// Screens a request head as its bytes arrive. The parser holds a field line of at most
// kMaxFieldLine bytes, so a longer one is refused here (the caller answers 431, as for a head
// past the header limit) rather than failing in the parser's copy; a line folded onto the one
// before it (obs-fold, which a server may refuse) is refused too. The request line is bounded
// by the header limit alone.
class HeadScreen {
 public:
  enum class Verdict { kMore, kDone, kFieldTooLarge, kFolded };
  static constexpr size_t kMaxFieldLine = 65535;

  // Screens the next bytes of the stream. kDone once the blank line that ends the head has been
  // seen, and from then on, whatever follows (a body, the next request).
  Verdict Feed(std::string_view more);
  // The bytes of the head, its blank line included, once Feed has given kDone.
  size_t size() const { return size_; }
  // For the next head.
  void Reset() { *this = HeadScreen(); }
  // A screen of a chunked body's trailer section, from the line after the last chunk's: field
  // lines from the first byte on, held to the same rules as a head's.
  static HeadScreen ForTrailers();

 private:
  size_t size_ = 0;
  size_t line_ = 0;  // bytes of the line so far
  bool request_line_ = true;
  bool line_start_ = true;
  bool after_cr_ = false;
  bool done_ = false;
};

// Whether `value` names one host, with a port if any: a URI's host (a bracketed IPv6 address or
// future literal, an IPv4 address or a registered name of unreserved characters, percent
// escapes and sub-delimiters, possibly empty), then optionally ":" and a port of digits no
// larger than 65535. This is what a Host field, and the authority of an absolute-form target,
// may hold; white space, a second host, an unclosed bracket or a port of anything but digits
// cannot be in it.
bool ValidHost(std::string_view value);

// An absolute-form request target (an http or https URI, the scheme in any case): its authority,
// and what follows it, the path and the query (an empty path stands for "/").
struct AbsoluteForm {
  std::string_view authority;
  std::string_view rest;
};
std::optional<AbsoluteForm> SplitAbsoluteForm(std::string_view target);

// The fields of a request head that decide where its body ends and which host it is for.
struct HeadFraming {
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  size_t hosts = 0;  // Host field lines
  bool content_length = false;
  // The values of the Transfer-Encoding field lines in order: their codings form one list.
  std::span<const std::string_view> transfer_encoding;
  std::string_view host;    // the Host field's value, when there is one line of it
  std::string_view target;  // the request target
  std::string_view method;
};

// Why a head cannot be served: the status to answer and its reason; status 0 when it can.
struct HeadRefusal {
  int status = 0;
  std::string_view reason;
};

// Judges a head before anything after it is read. A body whose end cannot be told for certain
// (a Transfer-Encoding whose last coding is not chunked, chunked applied twice, one in HTTP/1.0
// or beside a Content-Length) is refused with 400, as is an HTTP/1.1 head without exactly one
// Host, a Host that is not one host (see ValidHost), and an absolute-form target whose
// authority is not one non-empty host without user information (it names the host in the
// Host's place); a coding this server does not decode before a final chunked gets 501. An empty
// Host names no host either (400), unless an absolute-form target names it. The asterisk form
// is for OPTIONS alone (400 for any other method; OPTIONS * is the server's to answer, not a
// refusal), and CONNECT asks for a tunnel this server does not make (405). A refused
// connection closes, so that the bytes after the head are never read as a request.
HeadRefusal JudgeHead(const HeadFraming& head);

// What the server answers to "OPTIONS *" and with a 405: the methods its routes take.
inline constexpr std::string_view kServerMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";

// Bounds the framing of a chunked body: a chunk-size line with its extensions of at most kMaxLine
// bytes, a trailer section within the room the header limit leaves after the head, and framing
// that stays in proportion to the data it carries (kMaxExcess bytes beyond 16 a chunk and 2 a
// byte of data, as the usual servers allow). Chunks of a byte behind plain size lines therefore
// go on as long as the body does (the rate and stall limits end a slow one), while long size
// lines or extensions around little data end the body within a few chunks.
class ChunkFraming {
 public:
  enum class Verdict { kOk, kLineTooLong, kTrailerTooLarge, kTooMuchFraming };
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxExcess = 16 << 10;

  // `trailer_room`: the bytes the trailer section may take.
  explicit ChunkFraming(size_t trailer_room = 0) : trailer_room_(trailer_room) {}
  void Reset(size_t trailer_room) { *this = ChunkFraming(trailer_room); }
  // The bytes the parser left in the buffer when it asked for more: the line break after a
  // chunk's data, then the rest of a chunk-size line or, after the last one, the trailers so far.
  // The parser takes nothing of them until they are whole, so what they start with stays put.
  Verdict Pending(std::string_view pending);
  // The parser took `wire` bytes of the body, `data` of them chunk data. A step that takes
  // framing takes one chunk-size line (with the line break before it).
  Verdict Taken(size_t wire, size_t data);

 private:
  size_t trailer_room_;
  // Where the trailers begin in the pending bytes, once the last chunk's line is whole.
  size_t trailer_at_ = std::string_view::npos;
  size_t excess_ = 0;
};

}  // namespace vl::http
