// The client libraries that only some features need are linked through stand-ins that load them
// at their first call (cmake/lazy_library.cmake). These tests call one function of each through
// its stand-in, check that the program does not ask for the library at start, and that a library
// that cannot be loaded stops the program with a message rather than a jump into nothing.

#include <archive.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <libssh/libssh.h>
#include <link.h>
#include <mongoc/mongoc.h>
#include <sybdb.h>

#include <functional>
#include <set>
#include <string>

// Present only where the stand-ins are built (x86-64, VL_LAZY_LIBRARIES on).
extern "C" const char* vl_lazy_pq_load(void) __attribute__((weak));
extern "C" const char* vl_lazy_absent_load(void) __attribute__((weak));
extern "C" int vl_absent_answer(int) __attribute__((weak));

namespace {

// The DT_NEEDED names of the program itself: the libraries the loader maps before main.
std::set<std::string> LibrariesNeededAtStart() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const ElfW(Dyn)* dyn = nullptr;
        for (int i = 0; i < info->dlpi_phnum; i++) {
          if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        if (!dyn) return 1;
        ElfW(Addr) strtab = 0;
        for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; d++) {
          if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        }
        // The loader relocates these entries in place on some systems and not on others.
        if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
        for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; d++) {
          if (d->d_tag == DT_NEEDED) {
            static_cast<std::set<std::string>*>(out)->insert(
                reinterpret_cast<const char*>(strtab + d->d_un.d_val));
          }
        }
        return 1;  // the first object is the program
      },
      &names);
  return names;
}

bool Loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

struct Lazy {
  const char* soname;
  std::function<bool()> call;  // one call through the stand-in; true when it answered sensibly
};

const Lazy kLazy[] = {
    {"libcurl.so.4", [] { return std::string(curl_easy_strerror(CURLE_OK)) == "No error"; }},
    {"libpq.so.5", [] { return PQstatus(nullptr) == CONNECTION_BAD; }},
    {"libsybdb.so.5", [] { return dbinit() == SUCCEED; }},
    {"libssh.so.4",
     [] {
       ssh_session s = ssh_new();
       ssh_free(s);
       return s != nullptr;
     }},
    {"libarchive.so.13",
     [] {
       archive* a = archive_read_new();
       return a && archive_read_free(a) == ARCHIVE_OK;
     }},
    {"libmongoc-1.0.so.0",
     [] {
       bson_t* doc = bson_new();
       bool ok = doc != nullptr;
       bson_destroy(doc);
       return ok;
     }},
};

TEST(LazyLibraries, EachStandInReachesItsLibrary) {
  for (const Lazy& lib : kLazy) {
    SCOPED_TRACE(lib.soname);
    EXPECT_TRUE(lib.call());
    EXPECT_TRUE(Loaded(lib.soname));
  }
}

TEST(LazyLibraries, TheProgramDoesNotLoadThemAtStart) {
  if (!vl_lazy_pq_load) GTEST_SKIP() << "built without the stand-ins";
  std::set<std::string> needed = LibrariesNeededAtStart();
  ASSERT_FALSE(needed.empty());
  EXPECT_TRUE(needed.contains("libc.so.6"));
  for (const Lazy& lib : kLazy) EXPECT_FALSE(needed.contains(lib.soname)) << lib.soname;
}

TEST(LazyLibraries, AMissingLibraryStopsTheProgramWithItsName) {
  if (!vl_absent_answer) GTEST_SKIP() << "built without the stand-ins";
  const char* why = vl_lazy_absent_load();
  ASSERT_NE(why, nullptr);
  EXPECT_THAT(why, testing::HasSubstr("libvelmora-absent.so.0"));
  EXPECT_EXIT(vl_absent_answer(1), testing::ExitedWithCode(127),
              "velmora: a library left out on purpose \\(libvelmora-absent\\.so\\.0\\) is needed "
              "now but cannot be loaded: .*libvelmora-absent\\.so\\.0");
}

}  // namespace
