// .bru collection files: any text parses or fails cleanly; what parses formats to text that
// parses to the same blocks and formats to the same bytes; and a request, folder or environment
// read from it and saved back (when the values pass the writability check) gives a file that
// parses again, which a second save of a request leaves as it is.
#include <cstdint>
#include <string>

#include "bru/bru.h"
#include "bru/request.h"
#include "fuzz_check.h"

namespace {

using namespace vl;

bool SameBlock(const bru::Block& a, const bru::Block& b) {
  return a.Name == b.Name && a.Kind == b.Kind && a.Pairs == b.Pairs && a.Text == b.Text &&
         a.raw == b.raw;
}

bool SameBlocks(const bru::File& a, const bru::File& b) {
  if (a.Blocks.size() != b.Blocks.size()) return false;
  for (size_t i = 0; i < a.Blocks.size(); ++i) {
    if (!SameBlock(*a.Blocks[i], *b.Blocks[i])) return false;
    // Blank lines before the first block are not written back.
    if (i > 0 && a.Blocks[i]->gap != b.Blocks[i]->gap) return false;
  }
  return a.CRLF == b.CRLF && a.bom == b.bom && a.tail == b.tail;
}

bool HoldsMark(const bru::Request& r) {
  auto holds = [](const std::string& s) { return s.find("@contentType(") != std::string::npos; };
  for (const bru::Row& row : r.FormData) {
    if (holds(row.Value) || holds(row.FileName) || holds(row.ContentType)) return true;
  }
  return holds(r.Binary.FileName) || holds(r.Binary.ContentType);
}

void CheckRequest(std::string_view text, const bru::File& f) {
  bru::RequestFile r = bru::ReadRequest(f);
  if (!bru::CheckWritable(r.request)) return;
  std::string saved = bru::Format(bru::WriteRequest(&f, r.name, r.seq, r.request));
  auto again = bru::Parse(saved);
  FUZZ_CHECK(again.has_value(), "input", text, "saved", saved, "error",
             again ? "" : again.error().message());
  bru::RequestFile r2 = bru::ReadRequest(*again);
  FUZZ_CHECK(!r2.error, "input", text, "saved", saved);
  // A file without a request is saved from an empty model, which the panel never does; a
  // request read from the file is kept by the next save.
  if (r.error) return;
  // A form value that still holds a "@contentType(" after the mark was split off (one never
  // closed) can take the mark written after it on the next read: the text form has no escape.
  if (HoldsMark(r.request)) return;
  std::string twice = bru::Format(bru::WriteRequest(&*again, r2.name, r2.seq, r2.request));
  FUZZ_CHECK(twice == saved, "input", text, "saved", saved, "twice", twice);
}

void CheckEnvironment(std::string_view text, const bru::File& f) {
  std::vector<bru::Variable> vars = bru::ReadEnvironment(f);
  if (!bru::CheckWritable(vars)) return;
  const std::string kSecret = "\x01secret-value\x02";
  for (bru::Variable& v : vars) {
    if (v.Secret) v.Value = kSecret;
  }
  std::string saved = bru::Format(bru::WriteEnvironment(&f, vars));
  FUZZ_CHECK(saved.find(kSecret) == std::string::npos || text.find(kSecret) != std::string::npos,
             "input", text, "saved", saved);
  auto again = bru::Parse(saved);
  FUZZ_CHECK(again.has_value(), "input", text, "saved", saved);
}

void CheckFolder(std::string_view text, const bru::File& f) {
  auto [auth, note] = bru::ReadFolderAuth(&f);
  if (!bru::CheckWritable(auth)) return;
  std::string saved = bru::Format(bru::WriteFolderAuth(&f, "folder", auth));
  auto again = bru::Parse(saved);
  FUZZ_CHECK(again.has_value(), "input", text, "saved", saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto f = bru::Parse(text);
  if (!f) return 0;
  std::string once = bru::Format(*f);
  auto back = bru::Parse(once);
  FUZZ_CHECK(back.has_value(), "input", text, "formatted", once);
  FUZZ_CHECK(SameBlocks(*f, *back), "input", text, "formatted", once);
  FUZZ_CHECK(bru::Format(*back) == once, "input", text, "formatted", once);
  CheckRequest(text, *f);
  CheckEnvironment(text, *f);
  CheckFolder(text, *f);
  return 0;
}
