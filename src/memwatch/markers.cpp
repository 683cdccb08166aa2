/*
 * Keeps a recording's markers in insertion order, and cleans the labels they carry. An event
 * either merges into an earlier marker or is appended as a new one, and searches for a merge or a
 * range to end run from the newest backwards. Changes are stamped with the revision the caller
 * passes in. Explicit removals leave a bounded trail of records, while markers lost to capacity or
 * age leave none. There is no locking here, so calls must be made under the owning Session's lock.
 */
#include <algorithm>

#include "memwatch/internal.h"

namespace vl::memwatch {

namespace {
constexpr size_t kMaxSteps = 50;
constexpr size_t kMaxTombs = 1000;
constexpr int64_t kApiMergeGapMs = 2000;
constexpr size_t kMaxLabelRunes = 120;
}  // namespace

const Error& ErrNeedLabel() {
  static const Error e = Error::Sentinel("a marker needs a label");
  return e;
}
const Error& ErrNoSuchMarker() {
  static const Error e = Error::Sentinel("no such marker");
  return e;
}
const Error& ErrNotManual() {
  static const Error e = Error::Sentinel("only a marker someone placed by hand can be renamed");
  return e;
}
const Error& ErrNotOwner() {
  static const Error e =
      Error::Sentinel("only the person who placed this marker, or an operator, can rename it");
  return e;
}

std::string CleanLabel(std::string_view text) {
  // Decode UTF-8 leniently: a byte that starts no valid sequence counts as one code point.
  std::vector<std::string> runes;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length; a sequence cut off by the end of the text or lacking a
    // continuation byte falls back to one byte, so the scan always advances and never reads past
    // the end.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > text.size()) n = 1;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) n = 1;
    }
    std::string r(text.substr(i, n));
    uint32_t cp = c;
    // Only two-byte forms need decoding, because C1 controls are encoded as C2 80 to C2 9F: C2 85
    // gives 0x85, a blank. For longer forms cp stays the lead byte, 0xE0 or more, which is outside
    // both control ranges.
    if (n == 2) cp = ((c & 0x1f) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3f);
    // C0, DEL and C1 controls read as blanks.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) r = " ";
    runes.push_back(std::move(r));
    i += n;
  }
  auto isSpace = [](const std::string& r) {
    return r == " " || r == "\t" || r == "\n" || r == "\v" || r == "\f" || r == "\r" ||
           r == "\u0085" || r == "\u00a0" || r == "\u2028" || r == "\u2029" || r == "\u3000" ||
           r == "\u1680" ||
           (r.size() == 3 && r[0] == '\xe2' && r[1] == '\x80' &&
            static_cast<unsigned char>(r[2]) >= 0x80 && static_cast<unsigned char>(r[2]) <= 0x8a) ||
           r == "\u202f" || r == "\u205f";
  };
  std::vector<std::string> out;
  bool pending_space = false;
  for (auto& r : runes) {
    if (isSpace(r)) {
      // A blank is only remembered and gets written before the next visible rune, so leading and
      // trailing blanks vanish: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(" ");
    pending_space = false;
    out.push_back(std::move(r));
  }
  if (out.size() > kMaxLabelRunes) {
    out.resize(kMaxLabelRunes - 1);
    out.push_back("\u2026");
  }
  std::string s;
  for (auto& r : out) s += r;
  return s;
}

// Grouped input merges into the newest marker of the same group and kind, whatever the time
// between them. Ungrouped "api" input merges only if it follows closely; everything else becomes a
// new marker.
Marker markerStore::add(MarkInput in, uint64_t rev) {
  in.Label = CleanLabel(in.Label);
  in.GroupLabel = CleanLabel(in.GroupLabel);
  if (in.Level.empty()) in.Level = "info";

  Marker* into = nullptr;
  if (!in.Group.empty()) {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
      if (it->Group == in.Group && it->Kind == in.Kind) {
        into = &*it;
        break;
      }
    }
  } else if (in.Kind == "api") {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
      if (it->Kind != "api" || !it->Group.empty()) continue;
      const int64_t last = it->End.value_or(it->At);
      // The gap counts from the marker's end, so a chain can keep growing: with At 10000, a call
      // at 12000 merges and moves End to 12000, and 14000 then still merges but 14001 does not. A
      // call earlier than At starts a new marker.
      if (in.At >= it->At && in.At <= last + kApiMergeGapMs) into = &*it;
      break;  // only the newest api marker is considered
    }
  }
  if (into != nullptr) {
    Marker& m = *into;
    int64_t e = in.At;
    if (in.End && *in.End > e) e = *in.End;
    // End only moves forward, and stays unset while all merged events share the marker's own time.
    if (e > m.At && (!m.End || *m.End < e)) m.End = e;
    m.Count++;
    m.Rev = rev;
    if (in.Level == "warn") m.Level = "warn";
    // Past the limit further steps are dropped, but Count still includes them.
    if (m.Steps.size() < kMaxSteps) m.Steps.push_back(Step{in.At, in.Label});
    return m;
  }
  Marker m;
  // The counter never goes back, so an id is not reused after its marker is gone.
  m.ID = prefix_ + std::to_string(++nextID_);
  m.Rev = rev;
  m.Kind = in.Kind;
  m.Label = in.Label;
  m.At = in.At;
  m.End = in.End;
  m.By = in.By;
  m.Ref = in.Ref;
  m.Group = in.Group;
  m.GroupLabel = in.GroupLabel;
  m.Series = in.Series;
  m.EnvHint = in.Hint;
  m.Level = in.Level;
  m.Count = 1;
  if (!in.Group.empty() && !in.GroupLabel.empty()) m.Label = in.GroupLabel;
  // The step keeps the input's own label even where the group label has replaced the marker's.
  if (m.Kind == "api") m.Steps.push_back(Step{in.At, in.Label});
  list_.push_back(m);
  // The marker inserted first goes, which need not be the one with the earliest At.
  if (static_cast<int>(list_.size()) > capacity_) list_.erase(list_.begin());
  return m;
}

std::optional<Marker> markerStore::endRangeMarker(std::string_view ref, int64_t end, uint64_t rev) {
  // Markers without a reference hold an empty Ref, so an empty argument would match one of them.
  if (ref.empty()) return std::nullopt;
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (it->Ref != ref) continue;
    // An end before the start is raised to the start, so the range never has negative length.
    it->End = std::max(end, it->At);
    it->Rev = rev;
    return *it;
  }
  return std::nullopt;
}

Result<Marker> markerStore::rename(std::string_view id, std::string_view label,
                                   std::string_view user, bool operator_role, uint64_t rev) {
  // All checks come before the first write, so a refused rename changes neither label nor
  // revision. An empty label is reported even when the id is unknown.
  std::string clean = CleanLabel(label);
  if (clean.empty()) return Fail(ErrNeedLabel());
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Marker& m) { return m.ID == id; });
  if (it == list_.end()) return Fail(ErrNoSuchMarker());
  if (it->Kind != "manual") return Fail(ErrNotManual());
  if (!operator_role && it->By != user) return Fail(ErrNotOwner());
  it->Label = std::move(clean);
  it->Rev = rev;
  return *it;
}

std::vector<std::string> markerStore::remove(const std::function<bool(const Marker&)>& test,
                                             uint64_t rev) {
  std::vector<std::string> ids;
  std::vector<Marker> kept;
  for (auto& m : list_) {
    if (test(Marker(m))) {
      ids.push_back(m.ID);
      tombs_.push_back(tomb{m.ID, rev});
    } else {
      kept.push_back(std::move(m));
    }
  }
  list_ = std::move(kept);
  if (tombs_.size() > kMaxTombs) {
    const size_t drop = tombs_.size() - kMaxTombs;
    // Read before the erase: with 1003 records the oldest 3 go and the floor becomes the third
    // one's revision. Removals up to the floor may no longer be listed.
    tombFloor_ = tombs_[drop - 1].rev;
    tombs_.erase(tombs_.begin(), tombs_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  return ids;
}

void markerStore::dropBefore(int64_t cutoff) {
  // A range is judged by its end: At 1000 with End 9000 survives a cutoff of 5000, as does a
  // marker exactly at the cutoff.
  std::erase_if(list_, [&](const Marker& m) { return m.End.value_or(m.At) < cutoff; });
}

}  // namespace vl::memwatch
