// The client libraries that only some features need are linked through stand-ins that load them
// at their first call (cmake/lazy_library.cmake). These tests call one function of each through
// its stand-in, check that the program does not ask for the library at start, and that a library
// that cannot be loaded stops the program with a message rather than a jump into nothing.

#include <archive.h>
#include <argon2.h>
#include <cbor.h>
#include <crypt.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <jpeglib.h>
#include <libfyaml.h>
#include <libpq-fe.h>
#include <libssh/libssh.h>
#include <link.h>
#include <mariadb/mysql.h>
#include <mongoc/mongoc.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <png.h>
#include <qrencode.h>
#include <sqlite3.h>
#include <stdio.h>  // jpeglib.h needs FILE
#include <sybdb.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

// Present only where the stand-ins are built (x86-64, VL_LAZY_LIBRARIES on).
extern "C" const char* vl_lazy_libpq_load(void) __attribute__((weak));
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
    {"libmariadb.so.3",
     [] {
       MYSQL* m = mysql_init(nullptr);
       mysql_close(m);
       return m != nullptr;
     }},
    {"libsqlite3.so.0",
     [] {
       sqlite3* db = nullptr;
       bool ok = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
       sqlite3_close(db);
       return ok;
     }},
    {"libhiredis.so.0.14",
     [] {
       char* cmd = nullptr;
       const char* argv[] = {"PING"};
       long long n = redisFormatCommandArgv(&cmd, 1, argv, nullptr);
       bool ok = n > 0 && std::string(cmd, static_cast<size_t>(n)) == "*1\r\n$4\r\nPING\r\n";
       redisFreeCommand(cmd);
       return ok;
     }},
    {"libjpeg.so.62",
     [] {
       jpeg_error_mgr err;
       return jpeg_std_error(&err) == &err;
     }},
    {"libpng16.so.16",
     [] {
       png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
       png_destroy_write_struct(&png, nullptr);
       return png == nullptr;  // the destroy clears it
     }},
    {"libqrencode.so.4",
     [] {
       QRcode* qr = QRcode_encodeString8bit("velmora", 0, QR_ECLEVEL_L);
       bool ok = qr && qr->width > 0;
       QRcode_free(qr);
       return ok;
     }},
    {"libfyaml.so.0",
     [] {
       fy_document* doc = fy_document_build_from_string(nullptr, "a: 1", FY_NT);
       bool ok = doc && fy_document_root(doc);
       fy_document_destroy(doc);
       return ok;
     }},
    {"libargon2.so.1", [] { return std::string(argon2_error_message(ARGON2_OK)) == "OK"; }},
    {"libnghttp2.so.14", [] { return nghttp2_http2_strerror(NGHTTP2_NO_ERROR) != nullptr; }},
    {"libcrypt.so.1",
     [] {
       char salt[CRYPT_GENSALT_OUTPUT_SIZE];
       return crypt_gensalt_rn("$6$", 0, "0123456789abcdef", 16, salt, sizeof salt) &&
              std::strncmp(salt, "$6$", 3) == 0;
     }},
    {"libssl.so.3",
     [] {
       SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
       SSL_CTX_free(ctx);
       return ctx != nullptr;
     }},
    {"libcbor.so.0.8",
     [] {
       cbor_item_t* item = cbor_build_uint8(7);
       bool ok = item && cbor_isa_uint(item) && cbor_get_int(item) == 7;
       cbor_decref(&item);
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
  if (!vl_lazy_libpq_load) GTEST_SKIP() << "built without the stand-ins";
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
