// The byte forms of the Cassandra native protocol, version 4: frames, the body notation
// ([short], [string], [bytes], maps), result metadata and the values of every CQL type.
//
// Pure functions on buffers, so that the client (cql_client.h) stays a thin loop over the
// stream and everything a server sends can be checked without one. Nothing here trusts a
// length it reads: every read is bounds-checked and fails with "malformed frame: ...".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/row_value.h"

namespace vl::dbclient::adapter::cql {

inline constexpr uint8_t kRequestVersion = 0x04;
inline constexpr uint8_t kResponseVersion = 0x84;
inline constexpr size_t kHeaderSize = 9;
// The protocol's own bound on a frame body.
inline constexpr uint32_t kMaxBody = 256u << 20;

enum Opcode : uint8_t {
  kError = 0x00,
  kStartup = 0x01,
  kReady = 0x02,
  kAuthenticate = 0x03,
  kOptions = 0x05,
  kSupported = 0x06,
  kQuery = 0x07,
  kResult = 0x08,
  kEvent = 0x0C,
  kAuthChallenge = 0x0E,
  kAuthResponse = 0x0F,
  kAuthSuccess = 0x10,
};

enum Consistency : uint16_t { kQuorum = 0x0004 };

// Header flags of a response that put something before the body proper.
inline constexpr uint8_t kFlagTracing = 0x02;
inline constexpr uint8_t kFlagCustomPayload = 0x04;
inline constexpr uint8_t kFlagWarning = 0x08;

struct FrameHeader {
  uint8_t version = 0;
  uint8_t flags = 0;
  int16_t stream = 0;
  uint8_t opcode = 0;
  uint32_t length = 0;
};

// The 9 header bytes read back; a body longer than kMaxBody or a version other than the v4
// response is refused.
Result<FrameHeader> ParseHeader(std::string_view nine);

// A request frame of version 4 without flags.
std::string EncodeFrame(int16_t stream, uint8_t opcode, std::string_view body);

// Appends the body notation's forms.
class Writer {
 public:
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Short(uint16_t v);
  void Int(int32_t v);
  void Long(int64_t v);
  void String(std::string_view s);                  // [short] length
  void LongString(std::string_view s);              // [int] length
  void Bytes(const std::optional<std::string>& b);  // [int] length, -1 for null
  void StringMap(const std::vector<std::pair<std::string, std::string>>& m);
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads the body notation's forms from a buffer it does not own.
class Reader {
 public:
  explicit Reader(std::string_view buf) : buf_(buf) {}
  Result<uint8_t> Byte();
  Result<uint16_t> Short();
  Result<int32_t> Int();
  Result<int64_t> Long();
  Result<std::string_view> String();
  Result<std::string_view> LongString();
  // Null (a negative length) gives nothing.
  Result<std::optional<std::string_view>> Bytes();
  Result<std::string_view> ShortBytes();
  Result<std::vector<std::string>> StringList();
  Result<std::string_view> Raw(size_t n);
  size_t left() const { return buf_.size() - pos_; }
  std::string_view rest() const { return buf_.substr(pos_); }

 private:
  std::string_view buf_;
  size_t pos_ = 0;
};

// The body with what the header flags put before it (tracing id, warnings, custom payload)
// skipped; `warnings` receives the server's warnings when given.
Result<std::string_view> BodyOf(const FrameHeader& h, std::string_view body,
                                std::vector<std::string>* warnings = nullptr);

// A column type as the result metadata describes it.
struct Type {
  enum Id : uint16_t {
    kCustom = 0x0000,
    kAscii = 0x0001,
    kBigint = 0x0002,
    kBlob = 0x0003,
    kBoolean = 0x0004,
    kCounter = 0x0005,
    kDecimal = 0x0006,
    kDouble = 0x0007,
    kFloat = 0x0008,
    kInt = 0x0009,
    kTimestamp = 0x000B,
    kUuid = 0x000C,
    kVarchar = 0x000D,
    kVarint = 0x000E,
    kTimeuuid = 0x000F,
    kInet = 0x0010,
    kDate = 0x0011,
    kTime = 0x0012,
    kSmallint = 0x0013,
    kTinyint = 0x0014,
    kDuration = 0x0015,
    kList = 0x0020,
    kMap = 0x0021,
    kSet = 0x0022,
    kUdt = 0x0030,
    kTuple = 0x0031,
  };
  uint16_t id = kBlob;
  std::string custom;               // the class name of a custom type
  std::vector<Type> params;         // element, key and value, tuple or user type fields
  std::vector<std::string> fields;  // user type field names, beside params
  std::string keyspace, name;       // of a user type
};

// The server's error: its code and message. The message is what the caller sees.
struct ServerError {
  int32_t code = 0;
  std::string message;
};
Result<ServerError> ParseError(std::string_view body);

// A RESULT body.
struct ResultBody {
  enum Kind : int32_t { kVoid = 1, kRows = 2, kSetKeyspace = 3, kPrepared = 4, kSchemaChange = 5 };
  int32_t kind = kVoid;
  std::vector<std::string> names;  // the columns of a Rows result, in result order
  std::vector<Type> types;
  std::optional<std::string> paging_state;
  // The cells of each row, raw; they point into `body`, which the result shares, so that
  // moving or copying the result keeps them valid.
  std::vector<std::vector<std::optional<std::string_view>>> rows;
  std::shared_ptr<const std::string> body;
};
Result<ResultBody> ParseResult(std::string body);

// One cell as a row value: nothing for null; texts, 64-bit integers, doubles, booleans and
// bytes as themselves; timestamps as times; decimals, varints, UUIDs, inets, dates, times and
// durations as typed texts; lists, sets and tuples as lists; maps and user types as maps (map
// keys in their text form).
Result<Value> DecodeValue(const Type& t, std::optional<std::string_view> cell);

// Encodings of the values this client binds.
std::string EncodeText(std::string_view s);
std::string EncodeInt(int32_t v);

// A two's-complement big-endian integer in decimal ("0" for no bytes).
std::string VarintText(std::string_view be);
// 16 bytes as 8-4-4-4-12 lower-case hexadecimal digits.
std::string UUIDText(std::string_view b);

}  // namespace vl::dbclient::adapter::cql
