// Extraction of the embedded helper scripts into scripts/ of the data directory.
//
// The scripts on disk belong to the user as much as to the panel: a copy is replaced only when
// the manifest scripts/.extracted.json shows that the panel wrote it (or after a backup), every
// write goes through a temporary file and a rename, and every file operation is retried on
// transient permission errors.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/embedfs.h"
#include "base/error.h"

namespace vl::main {

// The whole extraction for this run: the embedded scripts of this binary, its version, into
// ./scripts. Everything it has to say goes to the log; it never stops start-up.
void extractScriptsIfNeeded();

// The same with its inputs given: `embedded` holds the scripts as "scripts/<name>", `version`
// decides release or development build ("" and "dev" are development builds), and `root` is
// the folder that holds scripts/ (the working directory at start-up).
void extractScripts(const EmbeddedFS& embedded, std::string_view version, const std::string& root);

// Runs `op` up to 5 times, sleeping 25, 50, 75, 100 ms after a failed attempt whose error is
// transient (a permission error); any other outcome is returned at once.
Result<void> retryTransient(const std::function<Result<void>()>& op);

// Replaces `path` through ".extract-<random>.tmp" in the same folder: written, flushed, given the
// mode of the file it replaces (0644 for a new one) and renamed over it with retries. A failed
// attempt leaves no temporary file behind.
Result<void> writeFileAtomic(const std::string& path, std::string_view data);

// Creates a fresh ".extract-<random>.tmp" in `dir` (exclusive, read-write, 0600); gives the open
// descriptor and the path. Up to 100 names are tried.
Result<std::pair<int, std::string>> createExtractTemp(const std::string& dir);

}  // namespace vl::main
