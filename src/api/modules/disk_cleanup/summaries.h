// The one-line audit summaries of disk map and duplicate-finder walks and deletions.
#pragma once

#include <string>
#include <vector>

#include "diskmap/diskmap.h"
#include "dupfind/dupfind.h"

namespace vl::modules::disk_cleanup {

// Cut at 1000 bytes.
std::string analyzeSummary(const diskmap::Scan& s);
std::string searchSummary(const dupfind::Result& r);
// Cut at 2000 bytes; the requested paths close the line.
std::string mapDeleteSummary(const diskmap::DeleteResult& r, const std::vector<std::string>& paths);
std::string findDeleteSummary(const dupfind::DeleteResult& r,
                              const std::vector<std::string>& paths);

}  // namespace vl::modules::disk_cleanup
