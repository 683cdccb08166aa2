/*
 * Builds a partial Value from SAX events, so string text under an unwanted path is checked by the
 * parser but never stored. Each key is joined to the path of the open container and looked up in
 * the keep set; the answer decides whether the next value is placed in the tree or passed over.
 * ParseKeeping feeds the whole text in one call and falls back on Parse only to word an error.
 */
#include "base/json/filtered.h"

#include <boost/json/basic_parser_impl.hpp>
#include <vector>

namespace vl::json {
namespace {

using boost::system::error_code;

// The container being filled is the top of frames_. skipNext_ covers the one value after an
// unwanted key, skipping_ everything inside an unwanted container.
class KeepingHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit KeepingHandler(const std::set<std::string, std::less<>>* keep) : keep_(keep) {}

  Value Take() { return std::move(root_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) { return open(Value(boost::json::object_kind)); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) { return open(Value(boost::json::array_kind)); }
  bool on_array_end(std::size_t, error_code&) { return close(); }

  // A long key arrives in pieces and on_key gets the last one, so key_ must be empty again before
  // the next key; place and open see to that.
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    if (skipping_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code&) {
    if (skipping_ > 0) return true;
    key_.append(s.data(), s.size());
    const std::string& at = frames_.back().path;
    std::string path = at.empty() ? key_ : at + "." + key_;
    skipNext_ = !keep_->contains(path);
    if (!skipNext_) {
      pendingPath_ = std::move(path);
      pendingName_ = key_;
    }
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
    if (skipping_ == 0 && !skipNext_) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, error_code&) {
    if (skipping_ == 0 && !skipNext_) text_.append(s.data(), s.size());
    bool ok = scalar(Value(boost::json::string(text_)));
    text_.clear();
    return ok;
  }
  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, error_code&) { return scalar(Value(v)); }
  bool on_uint64(std::uint64_t v, boost::json::string_view, error_code&) {
    return scalar(Value(v));
  }
  bool on_double(double v, boost::json::string_view, error_code&) { return scalar(Value(v)); }
  bool on_bool(bool v, error_code&) { return scalar(Value(v)); }
  bool on_null(error_code&) { return scalar(Value(nullptr)); }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  struct Frame {
    // Points into root_'s tree. It stays valid because a parent gets no new member or element
    // while a child's frame is open above it.
    Value* v;
    std::string path;
  };

  // Where the next value goes, or null when it is skipped; consumes the pending key.
  Value* place(Value v) {
    key_.clear();
    if (skipping_ > 0) return nullptr;
    if (skipNext_) {
      skipNext_ = false;
      return nullptr;
    }
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *frames_.back().v;
    if (parent.is_array()) {
      parent.as_array().push_back(std::move(v));
      return &parent.as_array().back();
    }
    // A repeated name finds the earlier slot and overwrites it, so the last value wins.
    Value& slot = parent.as_object()[pendingName_];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value v) {
    if (skipping_ > 0 || skipNext_) {
      skipNext_ = false;
      key_.clear();
      skipping_++;
      return true;
    }
    bool inArray = !frames_.empty() && frames_.back().v->is_array();
    // Array elements inherit the array's path: an object in "log.entries" also has the path
    // "log.entries", so its key "request" is looked up as "log.entries.request".
    std::string path = frames_.empty() ? "" : inArray ? frames_.back().path : pendingPath_;
    Value* at = place(std::move(v));
    frames_.push_back({at, std::move(path)});
    return true;
  }

  bool close() {
    // Skipped containers have no frame, only a count: for a skipped [1,[2]] it goes 1, 2, 1, 0.
    if (skipping_ > 0) {
      skipping_--;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  const std::set<std::string, std::less<>>* keep_;
  Value root_;
  std::vector<Frame> frames_;
  std::string key_, text_, pendingPath_, pendingName_;
  bool skipNext_ = false;
  int skipping_ = 0;  // depth inside a skipped container
};

}  // namespace

Result<Value> ParseKeeping(std::string_view text, const std::set<std::string, std::less<>>& keep) {
  boost::json::parse_options po;
  po.max_depth = 10000;
  boost::json::basic_parser<KeepingHandler> p(po, &keep);
  error_code ec;
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  // A syntax error, leftover text and an unfinished value all count as failure.
  if (ec || used != text.size() || !p.done()) {
    // The whole parser words the error the way every other reader of JSON here does.
    auto full = Parse(text);
    if (!full) return Fail(full.error());
    return Fail("invalid JSON text");
  }
  return p.handler().Take();
}

}  // namespace vl::json
