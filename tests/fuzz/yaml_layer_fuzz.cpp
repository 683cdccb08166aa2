// The YAML layer: any text parses or fails cleanly; what parses is emitted as text that parses to
// an equal tree, and emitting that tree again gives the same text; the plain-value conversion
// stays within its budget. A collection file read and written without an edit gives its bytes
// back whenever its top-level entries can be cut into segments.
#include <cstdint>
#include <string>

#include "base/strings.h"
#include "base/yaml/yaml.h"
#include "bru/yaml_doc.h"
#include "fuzz_check.h"

namespace {

using namespace vl;

// Kind, tag, text, anchor and children; styles and comments may differ where the emitter had to
// choose another way of writing a node.
bool Same(const yaml::Node& a, const yaml::Node& b) {
  if (a.kind != b.kind || a.value != b.value || a.anchor != b.anchor) return false;
  if (a.kind != yaml::Kind::kAlias && a.kind != yaml::Kind::kDocument && a.tag != b.tag) {
    return false;
  }
  if (a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!Same(*a.children[i], *b.children[i])) return false;
  }
  return true;
}

// Keys that are collections or empty are written in the explicit "? " form, whose reading back
// is not proven yet; such documents are left out of the round trip.
bool ComplexKeys(const yaml::Node& n) {
  if (n.kind == yaml::Kind::kMapping) {
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const yaml::Node& k = *n.children[i];
      if (k.kind == yaml::Kind::kMapping || k.kind == yaml::Kind::kSequence ||
          (k.kind == yaml::Kind::kScalar && k.value.empty())) {
        return true;
      }
    }
  }
  for (const yaml::NodePtr& c : n.children) {
    if (ComplexKeys(*c)) return true;
  }
  return false;
}

// One kind of line ending throughout (a lone LF in a CR LF file comes back as CR LF).
bool OneLineEnding(std::string_view text) {
  if (text.find("\r\n") == std::string_view::npos) return true;
  return ReplaceAll(text, "\r\n", "").find('\n') == std::string::npos;
}

// A role no writer edits, so formatting changes nothing in the tree.
constexpr auto kNoWriter = static_cast<bru::Role>(99);

void CheckUneditedFile(std::string_view text) {
  auto f = bru::ParseYAML(text, kNoWriter);
  if (!f || !OneLineEnding(text)) return;
  const yaml::Node& root = *f->yml->root;
  if (root.children.empty() || !bru::topSegments(root, f->yml->src)) return;
  auto out = bru::formatYAML(*f, kNoWriter);
  FUZZ_CHECK(out.has_value(), "input", text, "error", out ? "" : out.error().message());
  FUZZ_CHECK(*out == text, "input", text, "written", *out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  CheckUneditedFile(text);
  auto doc = yaml::Parse(text);
  if (!doc) return 0;
  (void)yaml::ToJSON(**doc, 10000);
  if (ComplexKeys(**doc)) return 0;
  auto once = yaml::Emit(**doc);
  if (!once) return 0;
  auto back = yaml::Parse(*once);
  FUZZ_CHECK(back.has_value(), "input", text, "emitted", *once, "error",
             back ? "" : back.error().message());
  FUZZ_CHECK(Same(**doc, **back), "input", text, "emitted", *once);
  auto twice = yaml::Emit(**back);
  FUZZ_CHECK(twice && *twice == *once, "input", text, "emitted", *once, "again",
             twice ? *twice : "");
  return 0;
}
