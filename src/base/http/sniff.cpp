/*
 * Two ways of finding a media type: by the leading bytes of some data, and by file extension. The
 * byte sniffer runs a fixed sequence of signature tests where the first match wins, then falls
 * back to a scan for binary bytes that decides between plain text and an opaque stream. The
 * extension lookup reads a process-wide table that can be changed at run time, through a small
 * cache in each thread. A generation counter, raised on each change, tells those caches to empty
 * themselves. Both return views of storage that is never freed, so callers may keep them.
 */
#include "base/http/sniff.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/strings.h"

namespace vl::http {
namespace {

bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

size_t FirstNonWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) i++;
  return i;
}

// Matches a tag after leading whitespace, ignoring the case of letters only. The byte after the
// pattern must be a space or '>', hence the size check of one more than the pattern: "<b>" matches
// "<B", but "<body>" does not.
bool HTMLSig(std::string_view data, std::string_view pat) {
  data.remove_prefix(FirstNonWS(data));
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); i++) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char p = static_cast<unsigned char>(pat[i]);
    // Clearing bit 0x20 turns 'b' (0x62) into 'B' (0x42). It is done only where the pattern has a
    // capital letter, so '<', '!' and the '1' of "<H1" must match exactly.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  return IsTT(static_cast<unsigned char>(data[pat.size()]));
}

// The mask must be at least as long as the pattern, since it is indexed by pattern position. A
// zero mask byte ignores the data byte there, and the pattern must then hold zero too or nothing
// could match.
bool Masked(std::string_view data, std::string_view mask, std::string_view pat, bool skip_ws) {
  if (skip_ws) data.remove_prefix(FirstNonWS(data));
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); i++) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// Looks for an "mp4" brand in a leading "ftyp" box, whose big-endian size is in the first four
// bytes. The whole box must be present in the data, so one larger than the sniffed prefix is
// rejected.
bool Mp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    // Bytes 12 to 15 hold the version number, not a brand. With a box size of 24, the offsets
    // compared are 8, 16 and 20.
    if (st == 12) continue;
    // Three characters are compared, so "mp41" and "mp42" both count.
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Empty or all-whitespace data counts as text. Tab, line feed, form feed, carriage return and
// escape (0x1B) are let through, as are all bytes from 0x80 up, with no check that they form valid
// UTF-8.
bool IsText(std::string_view d) {
  d.remove_prefix(FirstNonWS(d));
  for (unsigned char b : d) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  }
  return true;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view sig, type;
};

// The table of types by extension. A type once given is never freed, so that a view of it stays
// valid after its extension is given another; `gen` counts the changes.
struct TypeTable {
  std::shared_mutex mu;
  // Points into `given`; std::less<> lets find() take a string_view without building a string.
  std::map<std::string, const std::string*, std::less<>> types;
  std::deque<std::string> given;  // every type given, in place (a deque's grow moves none)
  std::atomic<uint64_t> gen{0};
  // Takes no lock itself: the caller must hold `mu` exclusively or be the only one with access. A
  // repeated extension just has its pointer replaced.
  void Give(std::string_view ext, std::string_view type) {
    types[ToLower(ext)] = &given.emplace_back(type);
  }
};

TypeTable& Types() {
  // Allocated once and never deleted, so the views handed out survive static destruction. The fill
  // needs no lock because other threads wait for the initialisation of a function-local static.
  static TypeTable* table = [] {
    auto* t = new TypeTable();
    static const std::pair<const char*, const char*> builtin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    for (const auto& [ext, type] : builtin) t->Give(ext, type);
    return t;
  }();
  return *table;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Bounds the cost of the scans below, whatever the size of the input.
  if (data.size() > 512) data = data.substr(0, 512);
  static const std::string_view html[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};
  for (auto p : html) {
    if (HTMLSig(data, p)) return "text/html; charset=utf-8";
  }
  if (Masked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  // These signatures are themselves printable, so they have to be tested before the IsText
  // fallback would claim them. The sv suffix used in the tables keeps embedded zero bytes; a plain
  // C string would end at the first one.
  static const Exact exact1[] = {{"%PDF-"sv, "application/pdf"},
                                 {"%!PS-Adobe-"sv, "application/postscript"}};
  for (const auto& e : exact1) {
    if (data.starts_with(e.sig)) return e.type;
  }
  // Byte order marks are checked before IsText, which would reject the zero bytes common in
  // UTF-16. The two ignored bytes mean at least four bytes of data are required.
  if (Masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false))
    return "text/plain; charset=utf-16be";
  if (Masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false))
    return "text/plain; charset=utf-16le";
  if (Masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false))
    return "text/plain; charset=utf-8";
  static const Exact images[] = {{"\x00\x00\x01\x00"sv, "image/x-icon"},
                                 {"\x00\x00\x02\x00"sv, "image/x-icon"},
                                 {"BM"sv, "image/bmp"},
                                 {"GIF87a"sv, "image/gif"},
                                 {"GIF89a"sv, "image/gif"}};
  for (const auto& e : images) {
    if (data.starts_with(e.sig)) return e.type;
  }
  // RIFF files share their first four bytes and carry a varying size in the next four, which the
  // mask skips; the tag from offset 8 tells WebP, AVI and WAVE apart.
  if (Masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv, false)) {
    return "image/webp";
  }
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  // The literal is split before "AIFF" because 'A' is a hex digit and would be absorbed into the
  // preceding \x00 escape. "AVI " below is split for the same reason.
  if (Masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "FORM\x00\x00\x00\x00"
             "AIFF"sv,
             false)) {
    return "audio/aiff";
  }
  if (Masked(data, "\xFF\xFF\xFF"sv, "ID3"sv, false)) return "audio/mpeg";
  if (Masked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false)) return "application/ogg";
  if (Masked(data, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false))
    return "audio/midi";
  if (Masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv,
             false)) {
    return "video/avi";
  }
  if (Masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WAVE"sv, false)) {
    return "audio/wave";
  }
  if (Mp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // Only the "LP" at offset 34 is compared, so 36 bytes are needed.
  static const std::string eot_mask = std::string(34, '\0') + "\xFF\xFF";
  static const std::string eot_pat = std::string(34, '\0') + "LP";
  if (Masked(data, eot_mask, eot_pat, false)) return "application/vnd.ms-fontobject";
  static const Exact rest[] = {{"\x00\x01\x00\x00"sv, "font/ttf"},
                               {"OTTO"sv, "font/otf"},
                               {"ttcf"sv, "font/collection"},
                               {"wOFF"sv, "font/woff"},
                               {"wOF2"sv, "font/woff2"},
                               {"\x1F\x8B\x08"sv, "application/x-gzip"},
                               {"PK\x03\x04"sv, "application/zip"},
                               {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
                               {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
                               {"\x00\x61\x73\x6D"sv, "application/wasm"}};
  for (const auto& e : rest) {
    if (data.starts_with(e.sig)) return e.type;
  }
  if (IsText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string_view TypeByExtensionView(std::string_view ext) {
  TypeTable& table = Types();
  // The view outlives the lock because it refers to a string in `given`, which is neither moved
  // nor freed. An unknown extension gives an empty view.
  auto lookup = [&table](std::string_view key) -> std::string_view {
    std::shared_lock lock(table.mu);
    auto it = table.types.find(key);
    return it == table.types.end() ? std::string_view() : std::string_view(*it->second);
  };
  char low[16];
  // Longer extensions skip both the stack buffer and the cache, and take the lock on each call.
  if (ext.size() > sizeof low) return lookup(ToLower(ext));
  for (size_t i = 0; i < ext.size(); i++) {
    char c = ext[i];
    low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(low, ext.size());
  // Each thread keeps the answers it gave, until the table changes: the table's lock, taken by
  // every worker for every file served, cost more than the lookup.
  struct Cached {
    std::string ext;
    std::string_view type;
  };
  thread_local uint64_t cached_gen = ~uint64_t{0};
  thread_local std::vector<Cached> cache;
  // Read before the lookup on purpose. If the table changes in between, the new answer is filed
  // under the old generation and merely dropped on the next call; reading it afterwards could keep
  // an old answer under the new generation.
  uint64_t gen = table.gen.load(std::memory_order_acquire);
  if (gen != cached_gen) {
    cache.clear();
    cached_gen = gen;
  }
  for (const auto& c : cache) {
    if (c.ext == key) return c.type;
  }
  std::string_view type = lookup(key);
  // Empty answers are cached too. The cap keeps the linear scan short; once 64 entries are held,
  // further extensions go to the shared table until a change clears the cache.
  if (cache.size() < 64) cache.push_back({std::string(key), type});
  return type;
}

std::string TypeByExtension(std::string_view ext) { return std::string(TypeByExtensionView(ext)); }

void AddExtensionType(std::string_view ext, std::string_view type) {
  TypeTable& table = Types();
  std::unique_lock lock(table.mu);
  table.Give(ext, type);
  // Raised while the lock is still held. Raised before taking it, a reader could see the new
  // generation, look up the old type and go on serving it from its cache.
  table.gen.fetch_add(1, std::memory_order_release);
}

}  // namespace vl::http
