// The self-contained scripts that run a snippet on a remote host: a `sh` script for a POSIX
// host reached over SSH and a PowerShell script for a Windows host. Each makes a private
// folder, writes the program into it from base64, finds or checks the language's program,
// builds and runs the snippet, and reports the program and the exit code on marker lines,
// removing the folder on every way out. Building a script runs nothing.
#pragma once

#include <cstdint>
#include <string>

#include "coderun/lang.h"

namespace vl::coderun {

// "VLRUN-", 12 lower-case hex digits from the secure random source and ":"
// ("VLRUN-000000000000:" when that source fails). A new one for every run.
std::string NewMarker();

// One run of a snippet on a remote host.
struct Script {
  coderun::Lang Lang;
  std::string Code;    // the program text; it only ever travels as base64
  std::string Path;    // the pinned program; empty to find one on PATH
  int64_t TimeoutSec;  // the time limit; below 1 means 120 (POSIX only)
  std::string Marker;  // the run's marker (NewMarker)

  // The `sh` script, one command per line.
  std::string POSIX() const;
  // The PowerShell script, one command per line; it sets no time limit of its own.
  std::string PowerShell() const;
};

}  // namespace vl::coderun
