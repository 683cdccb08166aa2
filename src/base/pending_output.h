// Long outputs (file exports, clones, uploads) are written under a temporary name beside their
// place and renamed only when whole. While one is under way a small note in the panel's notes
// folder names its temporary path, so that the start after a kill can remove what the killed run
// never renamed, wherever it lies.
#pragma once

#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace vl {

// The folder of the notes, in the working directory (the panel's data directory). Start-up makes
// it before it sweeps; where it does not exist (tests, tools) no note is written.
inline constexpr std::string_view kPendingNotesDir = "pending";

// ".<final name>.vl-<kind>-" and 12 lower-case hex digits: the temporary name of an output of
// `kind` ("export", "clone", "upload", "import", "secret": a file a child reads) beside
// `final_name`'s place (a final name longer than 200 bytes gives its first 200).
std::string PendingOutputName(std::string_view final_name, std::string_view kind);
// Whether `name` (no folder) has that form for one of those kinds.
bool IsPendingOutputName(std::string_view name);

// The note of one output under way, removed when the object goes (renamed or given up alike).
class PendingOutput {
 public:
  PendingOutput() = default;
  explicit PendingOutput(const std::string& temp_path);
  ~PendingOutput();
  PendingOutput(PendingOutput&& o) noexcept : note_(std::move(o.note_)) { o.note_.clear(); }
  PendingOutput& operator=(PendingOutput&& o) noexcept;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

 private:
  std::string note_;
};

// Removes the temporary files and folders that the notes in `dir` name (only names of the form
// above, links not followed) and then the notes, except those of a process that still runs
// (another panel on the same folder). Gives the number of outputs removed.
int RemovePendingLeftovers(const std::string& dir);

}  // namespace vl
