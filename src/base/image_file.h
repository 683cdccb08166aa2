// Where bytes of the program's read-only image lie in the program file, so that embedded files
// can be sent from the file (sendfile) instead of being copied out of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vl {

struct ImageFileSpan {
  int fd;          // the program file, open for reading for the life of the process
  int64_t offset;  // where the bytes start in it
};

// The file place of [data, data + n) when the whole range lies in a read-only, file-backed
// segment of the main program (such bytes equal the file's: nothing relocates them, and a
// running program's file cannot be written). Nullopt for anything else (heap, stack, writable
// data, a shared library) or when the program file cannot be opened.
std::optional<ImageFileSpan> FindImageFileSpan(const void* data, size_t n);

}  // namespace vl
