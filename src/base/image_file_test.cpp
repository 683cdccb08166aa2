/*
 * Checks both sides of the lookup: constant bytes read back from the program file equal those in
 * memory, and heap, stack, writable, null and over-long ranges give nothing.
 */
#include "base/image_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace vl {
namespace {

// Read-only program bytes, as the embedded files are.
extern const char kImageBytes[];
const char kImageBytes[] = "bytes that lie in the program's read-only image, as embedded files do";

TEST(ImageFile, FindsReadOnlyProgramBytesInTheProgramFile) {
  const size_t n = sizeof kImageBytes - 1;
  // Starting 6 bytes in makes the range begin inside the array, so the offset has to follow the
  // pointer and not just the array's start.
  auto span = FindImageFileSpan(kImageBytes + 6, n - 6);
  ASSERT_TRUE(span);
  std::string read(n - 6, '\0');
  ASSERT_EQ(::pread(span->fd, read.data(), read.size(), span->offset),
            static_cast<ssize_t>(read.size()));
  EXPECT_EQ(read, std::string_view(kImageBytes + 6, n - 6));
}

TEST(ImageFile, RefusesBytesOutsideTheReadOnlyImage) {
  std::string heap(10000, 'x');
  static char writable[64] = "changeable";
  char stack[64] = "on the stack";
  EXPECT_FALSE(FindImageFileSpan(heap.data(), heap.size()));
  EXPECT_FALSE(FindImageFileSpan(writable, sizeof writable));
  EXPECT_FALSE(FindImageFileSpan(stack, sizeof stack));
  EXPECT_FALSE(FindImageFileSpan(nullptr, 0));
  // A range that runs past the end of its segment.
  EXPECT_FALSE(FindImageFileSpan(kImageBytes, size_t{1} << 40));
}

}  // namespace
}  // namespace vl
