#include "devicesync/ios_lockdown.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "devicesync/exec.h"

namespace vl::devicesync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUDID = "00008030-001A2B3C4D5E6F70";

// A certificate pair made by OpenSSL once for the suite: the host's (in the pair record) and the
// phone's (served by the fake lockdown).
struct Certs {
  std::string hostCert, hostKey, phoneCert, phoneKey;
};
// The function-local static makes the pair on first use, and C++ guarantees a single
// initialization even if the test thread and the server thread arrive together. The object is
// never deleted, so the reference stays valid until the process ends.
const Certs& certs() {
  static Certs* c = [] {
    static testing::TempDir dir("vl-lockdown-certs");
    // Writes a self-signed P-256 certificate and its key as name.crt and name.key. The key has no
    // passphrase (-nodes), so it can be loaded later without a prompt.
    auto make = [&](const std::string& name) {
      auto r = runTool(30s, "openssl",
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", dir.path() + "/" + name + ".key", "-out",
                        dir.path() + "/" + name + ".crt", "-subj", "/CN=" + name, "-days", "2"});
      EXPECT_TRUE(r.ok()) << r.output;
    };
    make("host");
    make("phone");
    // The files are read into strings here; later code works from memory and not from the folder.
    auto* out =
        new Certs{*ReadFile(dir.path() + "/host.crt"), *ReadFile(dir.path() + "/host.key"),
                  *ReadFile(dir.path() + "/phone.crt"), *ReadFile(dir.path() + "/phone.key")};
    return out;
  }();
  return *c;
}

// The client must pick by ConnectionType as well as by serial, so tests pass "Network" to make an
// entry it has to skip.
plistDict usbDevice(const std::string& serial, int64_t id, const std::string& type = "USB") {
  return {{"DeviceID", id},
          {"MessageType", "Attached"},
          {"Properties",
           plistDict{{"ConnectionType", type}, {"SerialNumber", serial}, {"DeviceID", id}}}};
}

// The PEM texts go in as plist data, not as strings. Passing false leaves out HostID, which the
// client must report as an error of its own.
std::string pairRecord(bool withHostID = true) {
  plistDict rec{{"SystemBUID", "BUID-1"},
                {"HostCertificate", PlistData{certs().hostCert}},
                {"HostPrivateKey", PlistData{certs().hostKey}}};
  if (withHostID) rec["HostID"] = "HOST-1";
  return *encodePlist(rec);
}

// What the fake usbmuxd and lockdown answer.
struct Scenario {
  // One phone on the cable with id 7, the number FullExchangeWithoutTLS expects to see again in
  // the Connect request.
  plistArray devices{usbDevice(kUDID, 7)};
  // Sent as it stands, so a test may put junk here; nullopt makes ReadPairRecord answer with a
  // Number and no data.
  std::optional<std::string> pairRecordData = pairRecord();
  // Any value but 0 refuses Connect, and the server hangs up after saying so.
  int64_t connectNumber = 0;
  std::string type = "com.apple.mobile.lockdown";
  // When not empty, StartSession answers with this error and no session is opened.
  std::string sessionError;
  bool ssl = false;
  // These two answer GetValue: disk when the request has a Domain, general when it has none.
  // nullopt turns the answer into a MissingValue error.
  std::optional<plistDict> general = plistDict{{"DeviceName", "Ana's iPhone"},
                                               {"ProductType", "iPhone14,2"},
                                               {"ProductVersion", "17.4"},
                                               {"UniqueDeviceID", kUDID}};
  std::optional<plistDict> disk = plistDict{{"TotalDiskCapacity", int64_t{128000000000}},
                                            {"AmountDataAvailable", int64_t{50000000000}}};
  std::string rawReply;  // bytes sent instead of the first usbmuxd reply
  Duration stall{};      // before each GetValue answer
};

// usbmuxd on a Unix socket in the test's folder, turning into lockdown after Connect.
class FakeUsbmuxd {
 public:
  // Binding and listening finish before the constructor returns, so a client can connect at once;
  // its connection waits in the backlog until the loop accepts it.
  explicit FakeUsbmuxd(Scenario s) : s_(std::move(s)), dir_("vl-usbmuxd") {
    ::signal(SIGPIPE, SIG_IGN);  // as the server process does
    path_ = dir_.path() + "/usbmuxd";
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed struct and the limit of one byte less than the array keep sun_path terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    // Started in the body and not in the initializer list: stop_, mu_ and the logs are declared
    // after thread_ and must exist before loop() touches them.
    thread_ = std::thread([this] { loop(); });
  }
  // The join comes before the close, so the loop never polls a closed descriptor. An idle loop
  // notices stop_ within its 50 ms poll; a running serve() first has to finish, which includes any
  // stall it is sleeping through.
  ~FakeUsbmuxd() {
    stop_ = true;
    thread_.join();
    ::close(lfd_);
  }
  lockdownClient client() const {
    lockdownClient c;
    c.socket = path_;
    return c;
  }
  // Returns a copy made under the lock, because the server thread may still be appending.
  std::vector<uint32_t> tags() {
    std::lock_guard l(mu_);
    return tags_;
  }
  std::vector<plistDict> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  bool sawClientCert() const { return sawClientCert_; }

 private:
  // One connection: plain socket calls while ssl is null, TLS once it is set. The lockdown loop
  // therefore uses the same read and write before and after the handshake.
  struct Peer {
    int fd;
    SSL* ssl = nullptr;
    // Reads exactly n bytes, looping over short reads. End of stream or an error gives false,
    // while n = 0 succeeds without touching the socket.
    bool read(char* b, size_t n) {
      size_t got = 0;
      while (got < n) {
        int r = ssl ? SSL_read(ssl, b + got, static_cast<int>(n - got))
                    : static_cast<int>(::read(fd, b + got, n - got));
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
      return true;
    }
    // Results are ignored because a client that has left shows up as a failed read next.
    // MSG_NOSIGNAL covers just the plain path; SSL_write relies on SIGPIPE being ignored by the
    // constructor.
    void write(const std::string& d) {
      if (ssl) {
        SSL_write(ssl, d.data(), static_cast<int>(d.size()));
      } else {
        (void)!::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      }
    }
  };

  // Serves one connection at a time. The poll timeout is there so that stop_ is looked at even
  // when nobody connects.
  void loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  // Lockdown messages have no tag and are recorded with 0, which keeps them out of tags_ but not
  // out of requests_.
  void record(const plistDict& d, uint32_t tag) {
    std::lock_guard l(mu_);
    requests_.push_back(d);
    if (tag != 0) tags_.push_back(tag);
  }

  // The header is four little-endian 32-bit words, the last echoing the request's tag. The length
  // counts the header too: a 100-byte body gives 116, sent as 74 00 00 00.
  void muxReply(Peer& p, const plistDict& d, uint32_t tag) {
    std::string body = *encodePlist(d), msg;
    uint32_t len = static_cast<uint32_t>(body.size() + 16);
    for (uint32_t v : {len, uint32_t{1}, uint32_t{8}, tag})
      for (int i = 0; i < 4; ++i) msg += static_cast<char>((v >> (8 * i)) & 0xFF);
    p.write(msg + body);
  }
  // Lockdown framing is a big-endian length of the body alone: 300 bytes are announced as 00 00 01
  // 2C.
  void lockdownReply(Peer& p, const plistDict& d) {
    std::string body = *encodePlist(d), msg;
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 3; i >= 0; --i) msg += static_cast<char>((n >> (8 * i)) & 0xFF);
    p.write(msg + body);
  }

  // Leaving the usbmuxd part by return is enough, as nothing but the descriptor is held and loop()
  // closes that. The lockdown part leaves by break, to reach the TLS cleanup at the end.
  void serve(int fd) {
    Peer p{fd};
    bool first = true;
    // usbmuxd part.
    for (;;) {
      unsigned char h[16];
      if (!p.read(reinterpret_cast<char*>(h), 16)) return;
      // The top byte is widened to unsigned first, since shifting it by 24 as an int would reach
      // the sign bit.
      uint32_t len = h[0] | h[1] << 8 | h[2] << 16 | uint32_t{h[3]} << 24;
      uint32_t tag = h[12] | h[13] << 8 | h[14] << 16 | uint32_t{h[15]} << 24;
      std::string body(len - 16, '\0');
      if (!p.read(body.data(), body.size())) return;
      plistDict req = *decodePlist(body)->dict();
      record(req, tag);
      // The request is read and recorded before the raw bytes go out. Returning then closes the
      // connection, so a client that wants more bytes than were sent meets end of stream.
      if (first && !s_.rawReply.empty()) {
        p.write(s_.rawReply);
        return;
      }
      first = false;
      std::string type = *req["MessageType"].text();
      if (type == "ListDevices") {
        muxReply(p, {{"DeviceList", s_.devices}}, tag);
      } else if (type == "ReadPairRecord") {
        plistDict r;
        if (s_.pairRecordData)
          r["PairRecordData"] = PlistData{*s_.pairRecordData};
        else
          r["Number"] = int64_t{2};
        muxReply(p, r, tag);
      } else if (type == "Connect") {
        // This reply still has usbmuxd framing. After a 0 the loop is left, and the next bytes on
        // the same socket are lockdown's.
        muxReply(p, {{"MessageType", "Result"}, {"Number", s_.connectNumber}}, tag);
        if (s_.connectNumber != 0) return;
        break;
      }
    }
    // lockdown part.
    SSL_CTX* ctx = nullptr;
    for (;;) {
      unsigned char h[4];
      if (!p.read(reinterpret_cast<char*>(h), 4)) break;
      std::string body(uint32_t{h[0]} << 24 | h[1] << 16 | h[2] << 8 | h[3], '\0');
      if (!p.read(body.data(), body.size())) break;
      plistDict req = *decodePlist(body)->dict();
      record(req, 0);
      std::string r = *req["Request"].text();
      if (r == "QueryType") {
        lockdownReply(p, {{"Request", "QueryType"}, {"Type", s_.type}});
      } else if (r == "StartSession") {
        if (!s_.sessionError.empty()) {
          lockdownReply(p, {{"Request", "StartSession"}, {"Error", s_.sessionError}});
          continue;
        }
        // Sent before p.ssl is set, so it travels in plain text; the handshake starts only after
        // it.
        lockdownReply(
            p, {{"Request", "StartSession"}, {"SessionID", "S1"}, {"EnableSessionSSL", s_.ssl}});
        if (s_.ssl) {
          ctx = SSL_CTX_new(TLS_server_method());
          // With -1 the BIO takes the length up to the terminating NUL and doesn't copy the text,
          // which is fine as certs() outlives it.
          BIO* cb = BIO_new_mem_buf(certs().phoneCert.data(), -1);
          X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
          BIO* kb = BIO_new_mem_buf(certs().phoneKey.data(), -1);
          EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
          SSL_CTX_use_certificate(ctx, x);
          SSL_CTX_use_PrivateKey(ctx, k);
          // The context took its own references to certificate and key, so the local ones can be
          // dropped here.
          X509_free(x);
          EVP_PKEY_free(k);
          BIO_free(cb);
          BIO_free(kb);
          // Asks the client for a certificate and fails the handshake if none comes. The callback
          // accepts whichever is sent, because a self-signed one would not pass the normal chain
          // check.
          SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                             [](int, X509_STORE_CTX*) { return 1; });
          p.ssl = SSL_new(ctx);
          SSL_set_fd(p.ssl, fd);
          if (SSL_accept(p.ssl) != 1) break;
          X509* peer = SSL_get1_peer_certificate(p.ssl);
          // Set before any GetValue is answered, so a test that got its values back also sees the
          // flag.
          sawClientCert_ = peer != nullptr;
          X509_free(peer);
        }
      } else if (r == "GetValue") {
        if (s_.stall.count() > 0) std::this_thread::sleep_for(s_.stall);
        // The presence of Domain alone decides; its text is checked by FullExchangeWithoutTLS.
        bool disk = req.count("Domain") > 0;
        const auto& v = disk ? s_.disk : s_.general;
        if (v)
          lockdownReply(p, {{"Request", "GetValue"}, {"Value", *v}});
        else
          lockdownReply(p, {{"Request", "GetValue"}, {"Error", "MissingValue"}});
      }
    }
    // SSL_set_fd leaves the descriptor open when the SSL object is freed, so loop() still closes
    // it exactly once.
    if (p.ssl) SSL_free(p.ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  // Not changed after construction, so the server thread reads it without the lock.
  Scenario s_;
  testing::TempDir dir_;
  std::string path_;
  int lfd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sawClientCert_{false};
  // Guards tags_ and requests_.
  std::mutex mu_;
  std::vector<uint32_t> tags_;
  std::vector<plistDict> requests_;
};

// The folder exists but the socket file doesn't, so connecting fails at once. The time bound
// catches a client that would keep trying.
TEST(Lockdown, NoUsbmuxdWithinTwoSeconds) {
  testing::TempDir dir("vl-usbmuxd");
  lockdownClient c;
  c.socket = dir.path() + "/nobody";
  auto start = std::chrono::steady_clock::now();
  auto r = c.deviceInfo(kUDID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Apple Mobile Device Service is not running on this host");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Lockdown, FullExchangeWithoutTLS) {
  FakeUsbmuxd mux(Scenario{});
  auto info = mux.client().deviceInfo(kUDID);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "Ana's iPhone");
  EXPECT_EQ(info->model, "iPhone14,2");
  EXPECT_EQ(info->osVersion, "iOS 17.4");
  EXPECT_EQ(info->total, 128000000000);
  EXPECT_EQ(info->free, 50000000000);
  EXPECT_EQ(mux.tags(), (std::vector<uint32_t>{1, 2, 3}));
  auto reqs = mux.requests();
  // The indexes below follow the order ListDevices, ReadPairRecord, Connect, QueryType,
  // StartSession, GetValue, GetValue. It must be an ASSERT because they reach up to 6; further
  // requests are allowed.
  ASSERT_GE(reqs.size(), 7u);
  EXPECT_EQ(*reqs[0]["MessageType"].text(), "ListDevices");
  EXPECT_EQ(*reqs[0]["ClientVersionString"].text(), "velmora");
  EXPECT_EQ(*reqs[0]["ProgName"].text(), "velmora");
  EXPECT_EQ(reqs[0]["kLibUSBMuxVersion"].integer(), 3);
  EXPECT_EQ(*reqs[1]["PairRecordID"].text(), kUDID);
  EXPECT_EQ(reqs[2]["DeviceID"].integer(), 7);
  // Port 62078 with its two bytes swapped into network order: 0xF27E becomes 0x7EF2, which is
  // 32498.
  EXPECT_EQ(reqs[2]["PortNumber"].integer(), 32498);
  EXPECT_EQ(*reqs[3]["Request"].text(), "QueryType");
  EXPECT_EQ(*reqs[4]["HostID"].text(), "HOST-1");
  EXPECT_EQ(*reqs[4]["SystemBUID"].text(), "BUID-1");
  // The first GetValue names neither domain nor key and so asks for the general values as a whole.
  EXPECT_EQ(reqs[5].count("Domain"), 0u);
  EXPECT_EQ(reqs[5].count("Key"), 0u);
  EXPECT_EQ(*reqs[6]["Domain"].text(), "com.apple.disk_usage");
  EXPECT_FALSE(mux.sawClientCert());
}

TEST(Lockdown, SessionOverTLSPresentsTheHostCertificate) {
  Scenario s;
  s.ssl = true;
  FakeUsbmuxd mux(s);
  auto name = mux.client().deviceName(kUDID);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "Ana's iPhone");
  EXPECT_TRUE(mux.sawClientCert());
}

TEST(Lockdown, Failures) {
  struct Case {
    const char* what;
    std::function<void(Scenario&)> edit;
    std::string udid;
    std::string err;  // prefix
  };
  const Case cases[] = {
      {"network devices only", [](Scenario& s) { s.devices = {usbDevice(kUDID, 7, "Network")}; },
       kUDID, "usbmuxd is running but reports no iPhone on the cable"},
      {"other letter case", [](Scenario&) {}, "00008030-001a2b3c4d5e6f70",
       "usbmuxd is running but reports no iPhone on the cable"},
      {"no pair record", [](Scenario& s) { s.pairRecordData.reset(); }, kUDID,
       "this computer has not been trusted by the phone — unlock it and tap Trust This Computer"},
      {"pair record not a document", [](Scenario& s) { s.pairRecordData = "junk"; }, kUDID,
       "reading the pair record: plist: no root element"},
      {"pair record an array", [](Scenario& s) { s.pairRecordData = "<array/>"; }, kUDID,
       "the pair record is not a dictionary"},
      {"pair record without HostID", [](Scenario& s) { s.pairRecordData = pairRecord(false); },
       kUDID, "the pair record carries no HostID"},
      {"connect refused", [](Scenario& s) { s.connectNumber = 3; }, kUDID,
       "usbmuxd refused a connection to the device (code 3)"},
      {"wrong service", [](Scenario& s) { s.type = "com.apple.other"; }, kUDID,
       "expected lockdownd on port 62078, got \"com.apple.other\""},
      {"session refused", [](Scenario& s) { s.sessionError = "PasswordProtected"; }, kUDID,
       "lockdown refused: PasswordProtected"},
      {"16-byte header",
       [](Scenario& s) { s.rawReply = std::string("\x10\0\0\0\1\0\0\0\x08\0\0\0\1\0\0\0", 16); },
       kUDID, "plist: no root element"},
      {"header over 1 MiB",
       [](Scenario& s) {
         // Read as little-endian, 01 00 10 00 is 0x00100001 = 1048577, one byte over 1 MiB. The
         // explicit 16 keeps the NUL bytes, at which a bare literal would end.
         s.rawReply = std::string("\x01\x00\x10\x00\1\0\0\0\x08\0\0\0\1\0\0\0", 16);
       },
       kUDID, "usbmuxd sent an implausible message of 1048577 bytes"},
      {"short header", [](Scenario& s) { s.rawReply = "\x10\0\0"; }, kUDID,
       "usbmuxd read: unexpected EOF"},
      {"no values at all",
       [](Scenario& s) {
         // Both answers have to be missing for this error; without disk figures alone the call
         // still succeeds, as FallbacksAndPartialAnswers shows.
         s.general.reset();
         s.disk.reset();
       },
       kUDID, "lockdown refused: MissingValue"},
      {"unreadable disk usage and no name",
       [](Scenario& s) {
         // A number is no usable name and a text is no usable size. With neither answer of use,
         // the disk error is the one reported.
         s.general = plistDict{{"DeviceName", int64_t{5}}};
         s.disk = plistDict{{"TotalDiskCapacity", "lots"}};
       },
       kUDID, "lockdown returned a disk usage this package cannot read"},
      {"bad certificate",
       [](Scenario& s) {
         s.ssl = true;
         // HostID is present so that the client gets past that check and fails on the certificate
         // itself.
         s.pairRecordData = *encodePlist({{"HostID", "H"}, {"HostCertificate", PlistData{"x"}}});
       },
       kUDID, "the pair record's certificate is unusable: "},
  };
  for (const auto& c : cases) {
    // A fresh scenario and server for each case, so no edit carries over to the next.
    Scenario s;
    c.edit(s);
    FakeUsbmuxd mux(s);
    auto r = mux.client().deviceInfo(c.udid);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.what << ": " << r.error().message();
  }
}

TEST(Lockdown, FallbacksAndPartialAnswers) {
  {
    Scenario s;
    // Mixes integer widths on purpose; each must be read. An AmountDataAvailable of 0 counts as
    // absent, so the free space comes from TotalDataAvailable, 1500.
    s.disk = plistDict{{"TotalDiskCapacity", uint32_t{4000}},
                       {"AmountDataAvailable", int64_t{0}},
                       {"TotalDataAvailable", 1500}};
    FakeUsbmuxd mux(s);
    auto info = mux.client().deviceInfo("");  // the first USB device
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->total, 4000);
    EXPECT_EQ(info->free, 1500);
  }
  {
    // General values only: identity without figures, and no error.
    Scenario s;
    s.disk.reset();
    // A network device, a dictionary without properties and a plain string stand ahead of the
    // phone. The client must step over all three, which the DeviceID of 9 in its Connect request
    // proves.
    s.devices = {usbDevice("other", 1, "Network"), plistDict{{"x", "y"}}, "not a dict",
                 usbDevice(kUDID, 9)};
    FakeUsbmuxd mux(s);
    auto info = mux.client().deviceInfo(kUDID);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, "Ana's iPhone");
    EXPECT_EQ(info->total, 0);
    EXPECT_EQ(info->free, 0);
    EXPECT_EQ(mux.requests()[2]["DeviceID"].integer(), 9);
  }
  {
    Scenario s;
    // The values arrive but without DeviceName, which deviceName() has to treat as a failure and
    // not as an empty name.
    s.general = plistDict{{"ProductType", "iPhone"}};
    FakeUsbmuxd mux(s);
    auto name = mux.client().deviceName(kUDID);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(), "the device did not report a name");
  }
}

TEST(Lockdown, SlowPeerHitsTheOneDeadline) {
  Scenario s;
  // Longer than the deadline, so the answer can't arrive in time. The upper bound of 2400 ms stays
  // below the stall, which shows that the deadline and not a late answer ended the call.
  s.stall = 2500ms;
  FakeUsbmuxd mux(s);
  lockdownClient c = mux.client();
  c.deadline = 2s;  // the same rule as the 6 s of the product, shorter to keep the test quick
  auto start = std::chrono::steady_clock::now();
  auto r = c.deviceName(kUDID);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lockdown read: i/o timeout");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2400ms);
  // Holds the real default in place, since the run above uses a shorter one.
  EXPECT_EQ(defaultLockdownClient().deadline, 6s);
}

}  // namespace
}  // namespace vl::devicesync
