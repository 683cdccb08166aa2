/*
 * Maps an address range to a descriptor and offset in the running executable. The first lookup
 * opens /proc/self/exe and lists the main program's loadable, non-writable segments; later lookups
 * scan that same list.
 */
#include "base/image_file.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <vector>

namespace vl {
namespace {

struct Segment {
  uintptr_t start, end;  // addresses of the file-backed part
  int64_t offset;        // file offset of start
};

struct Image {
  int fd = -1;
  std::vector<Segment> segments;
};

int AddMainProgram(struct dl_phdr_info* info, size_t, void* out) {
  auto* image = static_cast<Image*>(out);
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_filesz == 0) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    image->segments.push_back({start, start + ph.p_filesz, static_cast<int64_t>(ph.p_offset)});
  }
  return 1;  // the first entry is the main program
}

const Image& ProgramImage() {
  // Built once, even when first calls race, and never deleted, so the descriptor handed out in
  // spans stays open.
  static Image* image = [] {
    auto* im = new Image();
    im->fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (im->fd >= 0) dl_iterate_phdr(AddMainProgram, im);
    return im;
  }();
  return *image;
}

}  // namespace

std::optional<ImageFileSpan> FindImageFileSpan(const void* data, size_t n) {
  const Image& image = ProgramImage();
  if (image.fd < 0 || data == nullptr) return std::nullopt;
  auto p = reinterpret_cast<uintptr_t>(data);
  for (const auto& s : image.segments) {
    // Comparing n with the room left, not p + n with the end, keeps a huge n from wrapping around.
    if (p >= s.start && p <= s.end && n <= s.end - p) {
      return ImageFileSpan{image.fd, s.offset + static_cast<int64_t>(p - s.start)};
    }
  }
  return std::nullopt;
}

}  // namespace vl
