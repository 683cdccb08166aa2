/*
 * Feeds made-up proc text to FromProc and compares exact figures, so those results do not depend
 * on the machine. The last test alone calls Read and needs a real /proc/meminfo, so it checks only
 * ranges and relations.
 */
#include "sysmem/sysmem.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace vl::sysmem {
namespace {

// MemFree is fixed at 123456 kB, about 120.6 MB, so a result built from it instead of MemAvailable
// would miss the expected figures.
std::string Meminfo(uint64_t total_kb, uint64_t avail_kb, uint64_t swap_total_kb,
                    uint64_t swap_free_kb) {
  return Sprintf(
      "MemTotal:       %d kB\nMemFree:          123456 kB\nMemAvailable:   %d kB\nBuffers:         "
      "  1 kB\n"
      "SwapTotal:      %d kB\nSwapFree:       %d kB\n",
      total_kb, avail_kb, swap_total_kb, swap_free_kb);
}

TEST(FromProc, HostFiguresInRoundedMegabytes) {
  // 8 << 20 kB is 8192 MB and 2560 << 10 kB is 2560 MB; 51300 kB / 1024 is 50.098, shown as 50.1.
  Stats s = FromProc(Meminfo(8 << 20, 2560 << 10, 0, 0),
                     std::string("Name:\tvelmora\nVmRSS:\t   51300 kB\n"));
  EXPECT_EQ(s.TotalMB, 8192);
  EXPECT_EQ(s.FreeMB, 2560);
  EXPECT_EQ(s.AvailableMB, 2560);
  EXPECT_EQ(s.UsedMB, 5632);
  EXPECT_EQ(s.UsedPercent, 68.8);
  EXPECT_EQ(s.SwapTotalMB, 0);
  EXPECT_EQ(s.SwapUsedMB, 0);
  EXPECT_EQ(s.PanelMB, 50.1);
  EXPECT_EQ(s.Source, "/proc/meminfo");
  EXPECT_EQ(json::Marshal(s),
            R"({"totalMB":8192,"usedMB":5632,"freeMB":2560,"availableMB":2560,"usedPercent":68.8,)"
            R"("swapTotalMB":0,"swapUsedMB":0,"panelMB":50.1,"source":"/proc/meminfo"})");
}

TEST(FromProc, SwapInUse) {
  // 2048 MB of swap with 1536 free leaves 512 used; 3072 of 4096 MB is 75 percent.
  Stats s = FromProc(Meminfo(4 << 20, 1 << 20, 2 << 20, 1536 << 10), std::string(""));
  EXPECT_EQ(s.SwapTotalMB, 2048);
  EXPECT_EQ(s.SwapUsedMB, 512);
  EXPECT_EQ(s.UsedPercent, 75);
}

TEST(FromProc, UnreadableHostFiguresKeepTheOwnFigure) {
  Stats s = FromProc(Fail("open /proc/meminfo: no such file or directory"),
                     std::string("VmRSS:\t 2048 kB\n"));
  EXPECT_EQ(s.Error, "open /proc/meminfo: no such file or directory");
  EXPECT_EQ(s.Source, "/proc/meminfo");
  EXPECT_EQ(s.TotalMB, 0);
  EXPECT_EQ(s.UsedPercent, 0);
  EXPECT_EQ(s.PanelMB, 2);
  EXPECT_NE(json::Marshal(s).find(R"("error":"open /proc/meminfo: no such file or directory")"),
            std::string::npos);
  // This input is not an error, but the text lacks MemTotal, so Error comes from the parsing.
  Stats garbled = FromProc(std::string("nothing useful\n"), std::string(""));
  EXPECT_FALSE(garbled.Error.empty());
}

TEST(RoundMB, HalvesRoundUp) {
  // 0.05 * 10 + 0.5 reaches 1 and gives 0.1; 0.04 gives only 0.9, which floors to 0.
  EXPECT_EQ(RoundMB(1024.0 * 1024 * 0.05), 0.1);
  EXPECT_EQ(RoundMB(1024.0 * 1024 * 0.04), 0);
  EXPECT_EQ(RoundMB(1024.0 * 1024 * 12.25), 12.3);
}

TEST(Read, ThisMachine) {
  Stats s = Read();
  EXPECT_EQ(s.Error, "");
  EXPECT_GT(s.TotalMB, 0);
  EXPECT_GT(s.PanelMB, 0);
  EXPECT_LE(s.UsedMB, s.TotalMB);
  EXPECT_GE(s.UsedPercent, 0);
  EXPECT_LE(s.UsedPercent, 100);
}

}  // namespace
}  // namespace vl::sysmem
