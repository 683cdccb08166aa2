// The mail card: unread messages of one mailbox within a look-back window, and those of the
// chosen senders, read over implicit TLS with the mailbox opened read-only.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "briefing/imap.h"
#include "briefing/internal.h"
#include "tlsdial/tlsdial.h"

namespace vl::briefing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Reads a summary of one mailbox into a MailResult, with any failure turned into its error text.
// runMail checks the settings, then scanMailbox gets a session from dialIMAP, which connects,
// completes the TLS handshake and reads the greeting; login, read-only open, search and envelope
// fetch follow in that order. One context carries the time limit through all of it: connecting
// gets at most the limit below, and the stream's reads and writes share one fixed deadline. The
// sender list and the envelopes are lower-cased alike before they are compared.
constexpr auto kConnectLimit = 8s;
constexpr std::string_view kUnreachable = "not reachable from workspace mode";

// The IMAP stream: a TLS session over the dialled socket, every read and write ending at the
// scan's deadline.
class TLSStream : public imap::Stream {
 public:
  TLSStream(int fd, Steady::time_point deadline, const Context& ctx)
      : fd_(fd), deadline_(deadline), ctx_(ctx) {}
  ~TLSStream() override {
    // The session was given this descriptor in the handshake, so it is destroyed while the
    // descriptor is still open. Left to member destruction, it would go only after the close.
    tls_.reset();
    ::close(fd_);
  }

  Result<void> Handshake(const std::string& host) {
    auto ok = tls_->Handshake(fd_, host, deadline_, &ctx_);
    if (ok) return Ok();
    const auto& e = ok.error();
    using F = tlsdial::Session::Failure;
    switch (e.kind) {
      case F::kCertificate:
        return Fail("certificate verify failed: " + e.text);
      case F::kClosed:
      case F::kOther:
        return Fail(e.text.empty() ? std::string("connection closed") : e.text);
      case F::kTimeout:
        break;
    }
    return Fail(e.text);
  }

  Result<void> Write(std::string_view data) override {
    auto w = tls_->Write(data, deadline_, &ctx_);
    if (!w) return Fail("write: " + w.error().message());
    return Ok();
  }

  Result<std::string> Read() override {
    char chunk[16384];
    auto n = tls_->Read(chunk, sizeof chunk, deadline_, &ctx_);
    if (!n) return Fail("read: " + n.error().message());
    // Zero bytes means the peer has closed. Stream promises at least one byte or an error, so this
    // must not come back as an empty string.
    if (*n == 0) return Fail("read: EOF");
    return std::string(chunk, *n);
  }

 private:
  int fd_;
  Steady::time_point deadline_;
  Context ctx_;
  std::unique_ptr<tlsdial::Session> tls_ = std::make_unique<tlsdial::Session>();
};

Steady::time_point deadlineOf(const Context& ctx, Duration limit) {
  auto d = Steady::now() + limit;
  if (auto c = ctx.Deadline(); c && *c < d) d = *c;
  return d;
}

// A TCP connection to host:port within the time limit, each attempt shown to the socket
// control first. The refusal of the control is returned as it is.
Result<int> connectTo(const std::string& host, const std::string& port, Steady::time_point deadline,
                      const Context& ctx, bool& refused) {
  DialControl control = currentControl();
  tlsdial::AddressCheck check = [&control, &ctx](std::string_view network, const std::string& addr,
                                                 int fd) -> Result<void> {
    auto hp = SplitHostPort(addr);
    std::optional<IP> ip = hp ? IP::Parse(hp->first) : std::nullopt;
    if (!ip) return Fail("dial " + std::string(network) + " " + addr + ": not an IP address");
    // The context's reach check comes before the installed control, so a control can add refusals
    // but cannot lift one made here.
    if (auto ok = CheckDialReach(ctx, *ip); !ok) return ok;
    return control ? control(network, addr, fd) : Result<void>();
  };
  return tlsdial::DialTCP(host, port, deadline, check, &ctx, &refused);
}

int monthOf(std::string_view m) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; i++) {
    if (EqualFoldASCII(m, names[i])) return i + 1;
  }
  return 0;
}

}  // namespace

std::vector<std::string> normaliseVIP(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    std::string v = ToLower(TrimSpace(e));
    // Blank entries must not survive: one would equal the empty address that scanMailbox gives a
    // sender without mailbox or host.
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

std::string sinceDate(Time now, int64_t lookback_hours) {
  // The hours come off the instant first and only then is the local calendar day taken, so 00:30
  // less one hour gives the previous day.
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          now - std::chrono::hours(lookback_hours)));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return std::to_string(tm.tm_mday) + "-" + months[tm.tm_mon] + "-" +
         std::to_string(tm.tm_year + 1900);
}

Time envelopeDate(std::string_view text) {
  // [Day, ] D Mon YYYY HH:MM[:SS] (+hhmm | zone name)
  std::string s(TrimSpace(text));
  if (auto comma = s.find(','); comma != std::string::npos) s = s.substr(comma + 1);
  auto words = Split(TrimSpace(s), " ");
  // Runs of blanks split into empty words, which would shift the fields read by position below.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  if (words.size() < 4) return Time{};
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  int month = monthOf(words[1]);
  if (std::sscanf(words[0].c_str(), "%d", &day) != 1 ||
      std::sscanf(words[2].c_str(), "%d", &year) != 1 || month == 0) {
    return Time{};
  }
  // Two-digit years: 25 becomes 2025 and 99 becomes 1999.
  if (year < 100) year += year < 50 ? 2000 : 1900;
  if (std::sscanf(words[3].c_str(), "%d:%d:%d", &h, &m, &sec) < 2) return Time{};
  int offset = 0;
  if (words.size() > 4 && (words[4][0] == '+' || words[4][0] == '-') && words[4].size() == 5) {
    int v = std::atoi(words[4].c_str() + 1);
    // For "-0030" v is 30, so the sum is 0 * 60 + 30 minutes, or 1800 s, and the sign makes it
    // -1800. Subtracting that below turns 10:00 into 10:30 UTC.
    offset = (v / 100 * 60 + v % 100) * 60 * (words[4][0] == '-' ? -1 : 1);
  }
  using namespace std::chrono;
  auto ymd =
      year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return Time{};
  auto at = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  return time_point_cast<nanoseconds>(at);
}

Result<std::unique_ptr<imap::Client>> dialIMAP(const Context& ctx, std::string_view host_text) {
  std::string address(host_text);
  // 993 is the implicit-TLS port. Any colon counts as a port being present, so an address like
  // "[::1]" must name its own.
  if (address.find(':') == std::string::npos) address += ":993";
  auto parts = SplitHostPort(address);
  if (!parts) return Fail("the mail server address is not host:port");
  auto [host, port] = *parts;
  auto connect_deadline = deadlineOf(ctx, kConnectLimit);
  bool refused = false;
  auto fd = connectTo(host, port, connect_deadline, ctx, refused);
  if (!fd) {
    // A refusal gets this fixed text in place of the message the check returned.
    if (refused) return Fail("this address is not reachable from workspace mode");
    return Fail(Sprintf("cannot reach the mail server: %v", fd.error()));
  }
  // Every later read and write ends with the scan.
  auto stream = std::make_unique<TLSStream>(*fd, deadlineOf(ctx, kMailScanLimit), ctx);
  if (auto ok = stream->Handshake(host); !ok) {
    return Fail(Sprintf("TLS handshake with the mail server failed: %v", ok.error()));
  }
  auto client = std::make_unique<imap::Client>(std::move(stream));
  if (auto ok = client->Greeting(); !ok) {
    return Fail(Sprintf("cannot reach the mail server: %v", ok.error()));
  }
  return client;
}

Result<void> scanMailbox(const Context& ctx, MailResult& out, const MailConfig& cfg,
                         Duration limit) {
  auto [scan, cancel] = Context::WithTimeout(ctx, limit);
  // Locals are destroyed in reverse order: LOGOUT is sent first, then the client closes its
  // connection, and the context is cancelled last. Declared after the logout guard, the cancel
  // would come before LOGOUT, whose writes are bound to this context.
  struct CancelOnExit {
    Context::CancelFunc f;
    ~CancelOnExit() { f(); }
  } done{cancel};
  auto client = dialIMAP(scan, cfg.Host);
  if (!client) return Fail(client.error());
  auto& c = **client;
  if (auto ok = c.Login(cfg.Username, cfg.Password); !ok) {
    return Fail(Sprintf("mailbox login was refused: %v", ok.error()));
  }
  // After a successful login the session ends with LOGOUT on every way out.
  struct LogoutOnExit {
    imap::Client& c;
    ~LogoutOnExit() { (void)c.Logout(); }
  } logout{c};
  if (auto ok = c.Examine(cfg.Mailbox); !ok) {
    return Fail(Sprintf("cannot open mailbox %q: %v", cfg.Mailbox, ok.error()));
  }
  // SINCE compares whole days, so the result can reach back to the start of that day, past the
  // exact look-back hours.
  auto found = c.Search("UNSEEN SINCE " + sinceDate(Now(), cfg.LookbackHours));
  if (!found) return Fail(Sprintf("mailbox search failed: %v", found.error()));
  // Counted before the cap and the sender filter, and kept in the result even when the fetch below
  // fails.
  out.Unread = static_cast<int64_t>(found->size());
  if (found->empty()) return Ok();
  std::vector<uint32_t> seqs = *found;
  std::sort(seqs.begin(), seqs.end());
  if (cfg.MaxMessages > 0 && seqs.size() > static_cast<size_t>(cfg.MaxMessages)) {
    // Higher sequence numbers arrived later, so the oldest go: with 40 found and a cap of 25, the
    // first 15 are erased. A cap of zero or less keeps all.
    seqs.erase(seqs.begin(), seqs.end() - cfg.MaxMessages);
  }
  auto messages = c.FetchEnvelopes(seqs);
  if (!messages) return Fail(Sprintf("could not read message headers: %v", messages.error()));
  auto vip = normaliseVIP(cfg.VIP);
  for (const auto& m : *messages) {
    if (!m.Env || m.Env->From.empty()) continue;
    const auto& from = m.Env->From.front();
    std::string address;
    if (!from.Mailbox.empty() && !from.Host.empty()) {
      address = ToLower(from.Mailbox + "@" + from.Host);
    }
    // An empty list, or one of blank entries only, selects every fetched message that has a
    // sender.
    bool wanted = vip.empty();
    for (const auto& v : vip) {
      if (v.starts_with('@') ? address.ends_with(v) : address == v) wanted = true;
    }
    if (!wanted) continue;
    // Counts matches among the fetched messages, so the cap limits this number too.
    out.VIPCount++;
    out.Messages.push_back(
        {address, from.Name, collapseSpace(m.Env->Subject), envelopeDate(m.Env->Date)});
  }
  return Ok();
}

MailResult runMail(const Context& ctx, const MailConfig& cfg, Duration scan_limit) {
  MailResult r;
  r.Mailbox = cfg.Mailbox;
  if (!cfg.Enabled) return r;
  r.Configured = true;
  // The password is not trimmed, since blanks can belong to it.
  if (TrimSpace(cfg.Host).empty() || TrimSpace(cfg.Username).empty() || cfg.Password.empty()) {
    r.Error = "mailbox is not fully configured";
    return r;
  }
  if (auto ok = scanMailbox(ctx, r, cfg, scan_limit); !ok) r.Error = ok.error().message();
  return r;
}

}  // namespace vl::briefing
