#include "devicesync/ios_lockdown.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace vl::devicesync {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoService = "Apple Mobile Device Service is not running on this host";

Error timeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(timeoutError());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return Ok();
    if (n == 0) return Fail(timeoutError());
    if (errno != EINTR) return Fail(Error::FromErrno("poll", errno));
  }
}

class plainStream : public lockdownStream {
 public:
  plainStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  Result<void> readFull(char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, buf + got, n - got);
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno("read", errno));
      if (auto w = waitFor(fd_, POLLIN, deadline_); !w) return w;
    }
    return Ok();
  }
  Result<void> writeAll(std::string_view data) override {
    while (!data.empty()) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(Error::FromErrno("write", errno));
      if (auto w = waitFor(fd_, POLLOUT, deadline_); !w) return w;
    }
    return Ok();
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed during the TLS exchange";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Runs one SSL operation on the non-blocking socket until it completes or the deadline passes.
template <class Op>
Result<int> sslCall(SSL* ssl, int fd, Clock::time_point deadline, Op op) {
  for (;;) {
    ERR_clear_error();
    int r = op();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      auto w = waitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (!w) return Fail(w.error());
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return Fail("EOF");
    if (e == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0)
      return Fail(Error::FromErrno("tls", errno));
    return Fail(sslErrorText());
  }
}

class tlsStream : public lockdownStream {
 public:
  tlsStream(SSL* ssl, int fd, Clock::time_point deadline)
      : ssl_(ssl), fd_(fd), deadline_(deadline) {}
  Result<void> readFull(char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      auto r = sslCall(ssl_, fd_, deadline_,
                       [&] { return SSL_read(ssl_, buf + got, static_cast<int>(n - got)); });
      if (!r) {
        if (r.error().message() == "EOF" && got > 0) return Fail("unexpected EOF");
        return Fail(r.error());
      }
      got += static_cast<size_t>(*r);
    }
    return Ok();
  }
  Result<void> writeAll(std::string_view data) override {
    while (!data.empty()) {
      auto r = sslCall(ssl_, fd_, deadline_,
                       [&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); });
      if (!r) return Fail(r.error());
      data.remove_prefix(static_cast<size_t>(*r));
    }
    return Ok();
  }

 private:
  SSL* ssl_;
  int fd_;
  Clock::time_point deadline_;
};

void putLE32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t getLE32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string textOf(const plistDict& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return "";
  const std::string* s = it->second.text();
  return s ? *s : "";
}

int64_t integerOf(const plistDict& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return 0;
  return it->second.integer().value_or(0);
}

std::string dataOf(const plistDict& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end() || it->second.data() == nullptr) return "";
  return it->second.data()->bytes;
}

// Reads the PEM certificate and key into the context; the key's bytes are wiped after use.
Result<void> useClientCertificate(SSL_CTX* ctx, const std::string& cert, std::string key) {
  auto fail = [&](std::string why) -> Result<void> {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(Error::WithCause("the pair record's certificate is unusable: " + why, Error(why)));
  };
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cb);
  if (x == nullptr) return fail("no PEM certificate found");
  int ok = SSL_CTX_use_certificate(ctx, x);
  X509_free(x);
  if (ok != 1) return fail(sslErrorText());
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* k = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  if (k == nullptr) return fail("no PEM private key found");
  ok = SSL_CTX_use_PrivateKey(ctx, k);
  EVP_PKEY_free(k);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail("the private key does not match the certificate");
  }
  OPENSSL_cleanse(key.data(), key.size());
  return Ok();
}

void stampRequest(plistDict& req) {
  req["ClientVersionString"] = "velmora";
  req["ProgName"] = "velmora";
  req["kLibUSBMuxVersion"] = int64_t{3};
}

}  // namespace

usbmuxConn::usbmuxConn(int fd, Clock::time_point deadline)
    : fd_(fd), deadline_(deadline), rw_(std::make_unique<plainStream>(fd, deadline)) {}

usbmuxConn::~usbmuxConn() { Close(); }

void usbmuxConn::Close() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> usbmuxConn::send(plistDict req) {
  stampRequest(req);
  auto body = encodePlist(req);
  if (!body) return Fail(body.error());
  ++tag_;
  std::string msg;
  putLE32(msg, static_cast<uint32_t>(16 + body->size()));
  putLE32(msg, 1);
  putLE32(msg, 8);
  putLE32(msg, tag_);
  msg += *body;
  if (auto w = rw_->writeAll(msg); !w) return Fail(Errorf("usbmuxd write: %w", w.error()));
  return Ok();
}

Result<plistDict> usbmuxConn::receive() {
  unsigned char hdr[16];
  if (auto r = rw_->readFull(reinterpret_cast<char*>(hdr), sizeof hdr); !r)
    return Fail(Errorf("usbmuxd read: %w", r.error()));
  uint32_t length = getLE32(hdr);
  if (length < 16 || length > kLockdownMaxMessage)
    return Fail(Sprintf("usbmuxd sent an implausible message of %d bytes", length));
  std::string body(length - 16, '\0');
  if (auto r = rw_->readFull(body.data(), body.size()); !r)
    return Fail(Errorf("usbmuxd read body: %w", r.error()));
  auto v = decodePlist(body);
  if (!v) return Fail(v.error());
  const plistDict* d = v->dict();
  if (d == nullptr) return Fail("usbmuxd replied with something that is not a dictionary");
  return *d;
}

Result<usbmuxConn::Found> usbmuxConn::findDevice(std::string_view udid) {
  if (auto s = send({{"MessageType", "ListDevices"}}); !s) return Fail(s.error());
  auto reply = receive();
  if (!reply) return Fail(reply.error());
  if (auto it = reply->find("DeviceList"); it != reply->end() && it->second.array()) {
    for (const auto& entry : *it->second.array()) {
      const plistDict* e = entry.dict();
      if (e == nullptr) continue;
      auto p = e->find("Properties");
      if (p == e->end() || p->second.dict() == nullptr) continue;
      const plistDict& props = *p->second.dict();
      if (textOf(props, "ConnectionType") != "USB") continue;
      std::string serial = textOf(props, "SerialNumber");
      if (!udid.empty() && serial != udid) continue;
      return Found{integerOf(props, "DeviceID"), serial};
    }
  }
  return Fail("usbmuxd is running but reports no iPhone on the cable");
}

Result<plistDict> usbmuxConn::readPairRecord(std::string_view serial) {
  if (auto s = send({{"MessageType", "ReadPairRecord"}, {"PairRecordID", std::string(serial)}}); !s)
    return Fail(s.error());
  auto reply = receive();
  if (!reply) return Fail(reply.error());
  std::string data = dataOf(*reply, "PairRecordData");
  if (data.empty())
    return Fail(
        "this computer has not been trusted by the phone — unlock it and tap Trust This "
        "Computer");
  auto v = decodePlist(data);
  OPENSSL_cleanse(data.data(), data.size());
  if (!v) return Fail(Errorf("reading the pair record: %w", v.error()));
  const plistDict* d = v->dict();
  if (d == nullptr) return Fail("the pair record is not a dictionary");
  return *d;
}

Result<int> usbmuxConn::connect(int64_t deviceID, int port) {
  uint16_t p = static_cast<uint16_t>(port);
  int64_t swapped = static_cast<uint16_t>((p >> 8) | (p << 8));
  if (auto s = send({{"MessageType", "Connect"}, {"DeviceID", deviceID}, {"PortNumber", swapped}});
      !s)
    return Fail(s.error());
  auto reply = receive();
  if (!reply) return Fail(reply.error());
  if (int64_t n = integerOf(*reply, "Number"); n != 0)
    return Fail(Sprintf("usbmuxd refused a connection to the device (code %d)", n));
  owned_ = false;
  return fd_;
}

lockdownConn::lockdownConn(int fd, Clock::time_point deadline)
    : fd_(fd), deadline_(deadline), rw_(std::make_unique<plainStream>(fd, deadline)) {}

lockdownConn::~lockdownConn() {
  rw_.reset();
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

Result<void> lockdownConn::send(plistDict req) {
  auto body = encodePlist(req);
  if (!body) return Fail(body.error());
  std::string msg;
  uint32_t n = static_cast<uint32_t>(body->size());
  for (int i = 3; i >= 0; --i) msg += static_cast<char>((n >> (8 * i)) & 0xFF);
  msg += *body;
  if (auto w = rw_->writeAll(msg); !w) return Fail(Errorf("lockdown write: %w", w.error()));
  return Ok();
}

Result<plistDict> lockdownConn::receive() {
  unsigned char hdr[4];
  if (auto r = rw_->readFull(reinterpret_cast<char*>(hdr), sizeof hdr); !r)
    return Fail(Errorf("lockdown read: %w", r.error()));
  uint32_t length =
      uint32_t{hdr[0]} << 24 | uint32_t{hdr[1]} << 16 | uint32_t{hdr[2]} << 8 | uint32_t{hdr[3]};
  if (length == 0 || length > kLockdownMaxMessage)
    return Fail(Sprintf("lockdown sent an implausible message of %d bytes", length));
  std::string body(length, '\0');
  if (auto r = rw_->readFull(body.data(), body.size()); !r)
    return Fail(Errorf("lockdown read body: %w", r.error()));
  auto v = decodePlist(body);
  if (!v) return Fail(v.error());
  const plistDict* d = v->dict();
  if (d == nullptr) return Fail("lockdown replied with something that is not a dictionary");
  if (std::string e = textOf(*d, "Error"); !e.empty()) return Fail("lockdown refused: " + e);
  return *d;
}

Result<void> lockdownConn::handshake(const plistDict& pairRecord) {
  if (auto s = send({{"Request", "QueryType"}}); !s) return s;
  auto t = receive();
  if (!t) return Fail(t.error());
  if (std::string type = textOf(*t, "Type"); type != "com.apple.mobile.lockdown")
    return Fail(Sprintf("expected lockdownd on port %d, got %q", kLockdownPort, type));
  std::string hostID = textOf(pairRecord, "HostID");
  if (hostID.empty()) return Fail("the pair record carries no HostID");
  plistDict start{{"Request", "StartSession"}, {"HostID", hostID}};
  if (std::string buid = textOf(pairRecord, "SystemBUID"); !buid.empty())
    start["SystemBUID"] = buid;
  if (auto s = send(std::move(start)); !s) return s;
  auto started = receive();
  if (!started) return Fail(started.error());
  auto ssl = started->find("EnableSessionSSL");
  if (ssl == started->end() || ssl->second.boolean() == nullptr || !*ssl->second.boolean())
    return Ok();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail(Errorf("lockdown TLS: %s", sslErrorText()));
  ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The phone's certificate is self-issued at pairing and reached only through the local
  // multiplexer, so it is not verified; the pair record's own certificate proves this host.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (auto c = useClientCertificate(ctx, dataOf(pairRecord, "HostCertificate"),
                                    dataOf(pairRecord, "HostPrivateKey"));
      !c)
    return c;
  SSL* s = SSL_new(ctx);
  if (s == nullptr) return Fail(Errorf("lockdown TLS: %s", sslErrorText()));
  ssl_ = s;
  SSL_set_fd(s, fd_);
  SSL_set_connect_state(s);
  if (auto h = sslCall(s, fd_, deadline_, [&] { return SSL_connect(s); }); !h)
    return Fail(Errorf("lockdown TLS: %w", h.error()));
  rw_ = std::make_unique<tlsStream>(s, fd_, deadline_);
  return Ok();
}

Result<plistDict> lockdownConn::getValue(std::string_view domain) {
  plistDict req{{"Request", "GetValue"}};
  if (!domain.empty()) req["Domain"] = std::string(domain);
  if (auto s = send(std::move(req)); !s) return Fail(s.error());
  auto reply = receive();
  if (!reply) return Fail(reply.error());
  auto it = reply->find("Value");
  if (it == reply->end() || it->second.dict() == nullptr)
    return Fail(Sprintf("lockdown returned no value for domain %q", domain));
  return *it->second.dict();
}

Result<std::pair<int64_t, int64_t>> lockdownConn::diskUsage() {
  auto v = getValue("com.apple.disk_usage");
  if (!v) return Fail(v.error());
  int64_t total = integerOf(*v, "TotalDiskCapacity");
  int64_t avail = integerOf(*v, "AmountDataAvailable");
  if (avail == 0) avail = integerOf(*v, "TotalDataAvailable");
  if (total > 0 && avail > 0) return std::pair{total, avail};
  return Fail("lockdown returned a disk usage this package cannot read");
}

Result<std::unique_ptr<usbmuxConn>> lockdownClient::dialUsbmuxd() const {
  sockaddr_un addr{};
  if (socket.size() >= sizeof addr.sun_path) return Fail(kNoService);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(kNoService);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  auto limit = Clock::now() + dialLimit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS && errno != EAGAIN) {
      ::close(fd);
      return Fail(kNoService);
    }
    if (!waitFor(fd, POLLOUT, limit) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      ::close(fd);
      return Fail(kNoService);
    }
  }
  // One deadline for everything that follows on this connection; it is never moved.
  return std::make_unique<usbmuxConn>(fd, Clock::now() + deadline);
}

Result<std::unique_ptr<lockdownConn>> lockdownClient::openLockdownSession(
    std::string_view udid) const {
  auto mux = dialUsbmuxd();
  if (!mux) return Fail(mux.error());
  auto dev = (*mux)->findDevice(udid);
  if (!dev) return Fail(dev.error());
  auto record = (*mux)->readPairRecord(dev->serial);
  if (!record) return Fail(record.error());
  auto fd = (*mux)->connect(dev->deviceID, kLockdownPort);
  if (!fd) return Fail(fd.error());
  auto conn = std::make_unique<lockdownConn>(*fd, (*mux)->deadline());
  auto h = conn->handshake(*record);
  if (auto it = record->find("HostPrivateKey"); it != record->end() && it->second.data()) {
    auto& bytes = std::get<PlistData>(it->second.v).bytes;
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  if (!h) return Fail(h.error());
  return conn;
}

Result<iOSInfo> lockdownClient::deviceInfo(std::string_view udid) const {
  auto conn = openLockdownSession(udid);
  if (!conn) return Fail(conn.error());
  iOSInfo info;
  if (auto g = (*conn)->getValue(""); g) {
    info.name = textOf(*g, "DeviceName");
    info.model = textOf(*g, "ProductType");
    if (std::string v = textOf(*g, "ProductVersion"); !v.empty()) info.osVersion = "iOS " + v;
  }
  auto disk = (*conn)->diskUsage();
  if (disk) {
    info.total = disk->first;
    info.free = disk->second;
    return info;
  }
  if (!info.name.empty()) return info;
  return Fail(disk.error());
}

Result<std::string> lockdownClient::deviceName(std::string_view udid) const {
  auto conn = openLockdownSession(udid);
  if (!conn) return Fail(conn.error());
  auto g = (*conn)->getValue("");
  if (!g) return Fail(g.error());
  if (std::string n = textOf(*g, "DeviceName"); !n.empty()) return n;
  return Fail("the device did not report a name");
}

lockdownClient& defaultLockdownClient() {
  static lockdownClient* c = new lockdownClient();
  return *c;
}

Result<iOSInfo> iOSDeviceInfo(std::string_view udid) {
  return defaultLockdownClient().deviceInfo(udid);
}
Result<std::string> iOSDeviceName(std::string_view udid) {
  return defaultLockdownClient().deviceName(udid);
}

}  // namespace vl::devicesync
