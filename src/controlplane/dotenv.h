// Settings files: NAME=value lines loaded into the process environment.
#pragma once

#include <string>

#include "base/error.h"

namespace vl::controlplane {

// Loads one settings file. A missing file gives (false, no error); one that cannot be opened
// or read for another reason (a folder of that name) gives the error. Lines are trimmed; empty
// lines and "#" comments are skipped; a leading "export " goes; the line splits at its first
// "="; a value wrapped in one matching pair of quotes loses them; nothing else is unescaped.
// A variable that already exists (even empty) is left alone. A line over 64 KiB ends the
// load with an error; lines before it stay applied.
Result<bool> LoadDotEnv(const std::string& path);

}  // namespace vl::controlplane
