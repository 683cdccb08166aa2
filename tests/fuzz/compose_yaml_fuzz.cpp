// The compose export's YAML writer: any text value (and any key) reads back unchanged through
// libfyaml. The input is a list of texts separated by NUL bytes.
#include <libfyaml.h>
#include <utf8proc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "actions/compose_yaml.h"
#include "fuzz_check.h"

namespace {

// Copies the bytes out by length, so a scalar holding odd bytes is not cut short. A missing node
// and a mapping or sequence both give the marker text, which the caller compares like any other
// value instead of using a null pointer.
std::string Scalar(fy_node* n) {
  size_t len = 0;
  const char* s = n != nullptr ? fy_node_get_scalar(n, &len) : nullptr;
  return s != nullptr ? std::string(s, len) : std::string("<not a scalar>");
}

// Steps through the text one code point at a time by the byte count utf8proc_iterate returns.
// Empty text is valid.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto w = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An error is a negative count; stopping at zero as well keeps the loop from standing still.
    if (w <= 0) return false;
    i += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::actions;
  std::string_view text = vl::fuzz::Text(data, size);
  // Compose values come from JSON, so they are always valid UTF-8.
  if (!ValidUTF8(text)) return 0;
  std::vector<std::string> texts;
  size_t start = 0;
  // The <= keeps an empty last text: "a" followed by a NUL gives "a" and "", and empty input gives
  // one empty text. Past 16 texts the rest of the input is ignored.
  while (start <= text.size() && texts.size() < 16) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    texts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Keys must differ (a reader refuses a repeated key): the distinct texts, first ones first.
  std::vector<std::string> distinct;
  for (const auto& t : texts) {
    bool seen = false;
    for (const auto& d : distinct) seen = seen || d == t;
    if (!seen) distinct.push_back(t);
  }
  yaml::Node doc = yaml::Node::Map();
  yaml::Node list = yaml::Node::Seq();
  yaml::Node keyed = yaml::Node::Map();
  // Each text is written both as a mapping value and as a sequence item, so the writer is tried in
  // both places.
  for (size_t i = 0; i < texts.size(); i++) {
    doc.Add("v" + std::to_string(i), yaml::Node::Text(texts[i]));
    list.items.push_back(yaml::Node::Text(texts[i]));
  }
  for (size_t i = 0; i < distinct.size(); i++) {
    keyed.Add(distinct[i], yaml::Node::Int(static_cast<int64_t>(i)));
  }
  doc.Add("list", std::move(list));
  doc.Add("keyed", std::move(keyed));
  const std::string out = yaml::Emit(doc);

  fy_parse_cfg cfg{};
  // Keeps libfyaml from printing its own diagnostics when the text does not parse.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET);
  fy_document* fd = fy_document_build_from_string(&cfg, out.data(), out.size());
  FUZZ_CHECK(fd != nullptr, "yaml", out);
  fy_node* root = fy_document_root(fd);
  FUZZ_CHECK(root != nullptr && fy_node_is_mapping(root), "yaml", out);
  fy_node* items = fy_node_mapping_lookup_by_string(root, "list", FY_NT);
  fy_node* keys = fy_node_mapping_lookup_by_string(root, "keyed", FY_NT);
  FUZZ_CHECK(items != nullptr && keys != nullptr, "yaml", out);
  for (size_t i = 0; i < texts.size(); i++) {
    std::string key = "v" + std::to_string(i);
    std::string value = Scalar(fy_node_mapping_lookup_by_string(root, key.c_str(), FY_NT));
    FUZZ_CHECK(value == texts[i], "text", texts[i], "read", value, "yaml", out);
    std::string item = Scalar(fy_node_sequence_get_by_index(items, static_cast<int>(i)));
    FUZZ_CHECK(item == texts[i], "text", texts[i], "read", item, "yaml", out);
  }
  // Equal counts show that no key was lost or added, so each index below has a pair. Keys are then
  // compared by position, which also checks that their order is kept.
  FUZZ_CHECK(fy_node_mapping_item_count(keys) == static_cast<int>(distinct.size()), "yaml", out);
  for (size_t i = 0; i < distinct.size(); i++) {
    fy_node_pair* p = fy_node_mapping_get_by_index(keys, static_cast<int>(i));
    std::string k = Scalar(fy_node_pair_key(p));
    FUZZ_CHECK(k == distinct[i], "key", distinct[i], "read", k, "yaml", out);
  }
  // Frees every node reached from the root; Scalar's results are copies.
  fy_document_destroy(fd);
  return 0;
}
