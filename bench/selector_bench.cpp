// A four-step selector watch on a nested page of about 4 MiB: parse and select, timed over a
// number of runs. Writes the page to the given file first so that another implementation can
// read the very same bytes.
//   selector_bench <page file> <runs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "briefing/internal.h"

namespace {

// Sections of rows of cells, each level inside wrappers that no step matches, so that every
// step is a real descendant search and no element is found twice.
std::string nestedPage(size_t target) {
  std::string page = "<!doctype html><html><head><title>bench</title></head><body>";
  int n = 0;
  while (page.size() < target) {
    page += "<div class=\"section\"><div class=\"wrap\"><div class=\"wrap\">";
    for (int r = 0; r < 20; r++) {
      page += "<div class=\"row\"><div class=\"wrap\">";
      for (int c = 0; c < 5; c++) {
        page += "<span class=\"cell\"><i>x</i> <b>" + std::to_string(n++) + "</b> units</span>";
      }
      page += "</div></div>";
    }
    page += "</div></div></div>\n";
  }
  return page + "</body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <page file> <runs>\n", argv[0]);
    return 2;
  }
  int runs = std::max(1, std::atoi(argv[2]));
  std::string page = nestedPage(4 << 20);
  std::ofstream(argv[1], std::ios::binary) << page;
  const std::string selector = "div.section div.row span.cell b[1000]";
  std::vector<double> ms;
  std::string value;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    auto r = vl::briefing::selectText(page, selector);
    auto took = std::chrono::steady_clock::now() - start;
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    value = *r;
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%zu bytes, selector %s -> %s, median %.1f ms, best %.1f ms over %d runs\n",
              page.size(), selector.c_str(), value.c_str(), ms[ms.size() / 2], ms.front(), runs);
  return 0;
}
