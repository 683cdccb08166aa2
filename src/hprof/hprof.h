// A one-pass reader of Java heap dumps in the HPROF binary format.
//
// `Parse` reads a dump as a stream (a pipe from a host, an upload) without seeking and without
// keeping the object graph, and sums it up: classes by shallow size, the biggest single objects
// and GC roots by kind. Memory grows with the number of classes and kept strings only, and both
// are bounded, so a crafted stream cannot exhaust the process. At the byte limit, or when the
// stream ends inside a record, the summary of what was read comes back marked truncated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::hprof {

struct ClassStat {
  std::string Name;
  int64_t Instances = 0;
  int64_t Bytes = 0;
  double Percent = 0;
};

struct BigObject {
  std::string Class;
  int64_t Bytes = 0;
  int64_t Elements = 0;  // element count of an array, 0 for an instance
};

struct RootCount {
  std::string Kind;
  int64_t Count = 0;
};

struct Summary {
  std::string Format;
  int IDSize = 0;
  Time Taken{};  // UTC
  int64_t Objects = 0;
  int Classes = 0;
  int64_t TotalBytes = 0;
  int64_t BytesRead = 0;
  std::vector<ClassStat> Top;
  std::vector<BigObject> Biggest;
  std::vector<RootCount> Roots;
  int64_t ElapsedMs = 0;
  bool Truncated = false;
  std::string Note;
};

// JSON form of a summary (`taken` in UTC, `roots` and `truncated` left out when empty).
json::Value JsonEncode(const Summary& s);
json::Value JsonEncode(const ClassStat& s);
json::Value JsonEncode(const BigObject& s);
json::Value JsonEncode(const RootCount& s);

// The fixed note every summary carries.
extern const char* const kNote;

// A source fills the buffer with up to `n` bytes and returns the count; 0 means the end of the
// stream. An error ends the parse with that error.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

// A source that reads at a given offset, as pread does: up to `n` bytes from `offset`, 0 at the
// end. It is called from several threads at once.
using ReadAt = std::function<Result<size_t>(char* buf, size_t n, int64_t offset)>;

struct Limits {
  int64_t byte_limit = 0;  // <= 0: 32 GiB
  int top = 0;             // <= 0: 200
  int biggest = 0;         // <= 0: 25
  int max_strings = 0;     // <= 0: 2,097,152
  int threads = 0;         // ParseAt's readers of heap segments; <= 0: up to 4, one a core
};

// Reads the dump from `src` on the caller's thread; several parses may run at once. Errors carry
// the prefix "hprof: " unless they are the source's own.
Result<Summary> Parse(const Source& src, const Limits& limits = {});

// The same summary from a source read at offsets (a file): the caller's thread walks the
// records and hands each heap dump segment to a thread of its own, and what they count is added
// in the file's order, so the answer is the one Parse gives for the same bytes.
Result<Summary> ParseAt(const ReadAt& src, const Limits& limits = {});

// A class descriptor as people read it: "[Ljava/lang/Object;" → "java.lang.Object[]".
std::string ClassName(std::string_view descriptor);

// Bounds that keep a crafted dump from growing the parser without end; real dumps stay far
// below them, so their counts are exact.
inline constexpr int64_t kMaxStringBytes = 64ll << 20;
inline constexpr size_t kMaxClassEntries = 1'000'000;
// The entry that counts objects of classes met after the class table is full.
inline constexpr std::string_view kOverflowClass = "unknown-class";

}  // namespace vl::hprof
