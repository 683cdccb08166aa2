// The diagnostics bundle: one zip file for support with the ends of the panel's logs, the
// installer logs that concern it, and four texts (what the file is, a summary of the machine
// and the panel, the names and harmless values of the settings, a listing of the panel's
// folders). It never holds a configuration document, the audit log or a secret's value.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::diagnostics {

// Where support questions go; named in README.txt and in the message after saving.
inline constexpr const char* kSupportAddress = "support@velmora.app";

// The facts the start-up package gives a bundle.
struct Facts {
  std::string version;
  std::string data_dir;     // absolute; the working directory of the panel
  std::string listen_addr;  // the -addr value, whether or not the panel got to listen on it
  std::string server_log;   // the server log's path as the log reports it; empty when off
  // Folder searched for installer logs; empty means the system's temporary folder.
  std::string temp_dir;
};

// VL_DIAGNOSTICS_DIR when set (used unchecked); else the user's Desktop folder
// ($XDG_DESKTOP_DIR, else ~/Desktop) when it exists; else the data directory.
std::string DefaultDir(const std::string& data_dir);

// Writes "velmora-diagnostics-YYYYMMDD-HHMMSS.zip" (local time) into `dir` (DefaultDir when
// empty), created exclusively with mode 0600; gives its path. A failure leaves no file behind.
Result<std::string> Save(const std::string& dir, const Facts& facts);

// Receives the zip's bytes in order; an error ends the writing.
using Sink = std::function<Result<void>(std::string_view bytes)>;
// Writes the bundle as a zip (Deflate, each entry stamped with the time it was written).
Result<void> Write(const Sink& out, const Facts& facts);

}  // namespace vl::diagnostics
