#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "vpnclient/vpnclient.h"

namespace vl::vpnclient {

std::string validUTF8(std::string_view s);

const Error errUnsupported =
    Error::Sentinel("connecting a VPN from the panel is available on Windows only");
const Error errNoApp = Error::Sentinel("no such VPN app on this machine");
const Error errPickProfile = Error::Sentinel("say which of its connections to connect");
const Error errTimedOut = Error::Sentinel("timed out");
const Error errNoWindow = Error::Sentinel(
    "OpenVPN has no window on this machine to ask for a sign-in; save a user name and password "
    "for this connection");

Dials::~Dials() { Stop(); }

void Dials::Stop() {
  {
    std::lock_guard l(mu_);
    for (auto& t : tasks_) t.request_stop();
    stopping_ = true;
  }
  Wait();
}

void Dials::Go(std::function<void(std::stop_token)> fn) {
  std::lock_guard l(mu_);
  tasks_.emplace_back(std::move(fn));
  if (stopping_) tasks_.back().request_stop();
}

void Dials::Wait() {
  // A dial may start a further task (the password-file removal), so drain until none is left.
  for (;;) {
    std::list<std::jthread> taken;
    {
      std::lock_guard l(mu_);
      if (tasks_.empty()) return;
      taken.swap(tasks_);
    }
    for (auto& t : taken) t.join();
  }
}

Result<Profile> pickProfile(const Client& c, std::string_view name) {
  std::string_view n = TrimSpace(name);
  if (!n.empty()) {
    for (const auto& p : c.Profiles) {
      if (EqualFold(p.Name, n)) return p;
    }
    return Fail(errNoProfile);
  }
  if (c.Profiles.size() == 1) return c.Profiles[0];
  return Fail(errPickProfile);
}

std::string clip(std::string_view text, size_t limit) {
  std::string s = validUTF8(text);
  if (s.size() <= limit) return s;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return s.substr(0, cut) + "...";
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The leftmost "error", blanks, a number, blanks, an optional "-" or ":", blanks and the rest,
// with the word in any case: the number and the rest, or nullopt.
std::optional<std::pair<std::string, std::string>> errorLine(std::string_view line) {
  std::string low = ToLower(line);
  for (size_t at = low.find("error"); at != std::string::npos; at = low.find("error", at + 1)) {
    size_t i = at + 5, blanks = i;
    while (i < line.size() && isSpace(line[i])) i++;
    if (i == blanks) continue;
    size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
    if (i == digits) continue;
    std::string number(line.substr(digits, i - digits));
    while (i < line.size() && isSpace(line[i])) i++;
    if (i < line.size() && (line[i] == '-' || line[i] == ':')) i++;
    while (i < line.size() && isSpace(line[i])) i++;
    return std::make_pair(number, std::string(line.substr(i)));
  }
  return std::nullopt;
}

}  // namespace

std::string rasdialReason(const runResult& r) {
  for (const auto& raw : Split(r.output, "\n")) {
    if (auto m = errorLine(TrimSpace(raw))) {
      std::string out = "error " + m->first;
      std::string rest(TrimSpace(m->second));
      if (!rest.empty()) out += ": " + rest;
      return clip(out, 240);
    }
  }
  if (r.err) return clip(r.err->message(), 240);
  return Sprintf("error %d", static_cast<int64_t>(r.code));
}

namespace {

bool timedOut(const runResult& r) { return r.err && r.err->Is(errTimedOut); }

// The trimmed output, or the error's text when there is no output.
std::string failureText(const runResult& r, size_t limit) {
  std::string out(TrimSpace(r.output));
  if (out.empty() && r.err) out = r.err->message();
  return clip(out, limit);
}

std::string system32(System& sys, std::string_view exe) {
  std::string root = sys.env("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return root + "\\System32\\" + std::string(exe);
}

const Client* findClient(const Status& st, std::string_view id) {
  for (const auto& c : st.Clients) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

void dialWindows(System& sys, const Profile& p, const std::optional<Credentials>& creds) {
  std::vector<std::string> args = {p.Name};
  if (creds && !creds->Username.empty()) {
    args.push_back(creds->Username);
    args.push_back(creds->Password);
  }
  args.push_back("/PHONEBOOK:" + p.phonebook);
  runResult r = sys.run(kWait, system32(sys, "rasdial.exe"), args);
  Attempt out{p.Name, "", "", {}};
  if (r.code == 0 && !r.err) {
    out.State = "connected";
    out.Message = "Windows connected " + p.Name + ".";
  } else if (timedOut(r)) {
    out.State = "failed";
    out.Message = Sprintf("Windows had not connected %s after %d seconds.", p.Name,
                          static_cast<int64_t>(kWait.count()));
  } else {
    std::string reason = rasdialReason(r);
    auto st = sys.start(system32(sys, "rasphone.exe"), {"-f", p.phonebook, "-d", p.Name});
    if (st) {
      out.State = "handed-off";
      out.Message = "Windows could not connect " + p.Name + " on its own (" + reason +
                    "), so its connect dialog is open. Finish there.";
    } else {
      out.State = "failed";
      out.Message = "Windows could not connect " + p.Name + " (" + reason +
                    "), and its connect dialog would not open: " + st.error().message();
    }
  }
  finish(sys, "windows", out);
}

// One OpenVPN the panel started for a profile, followed until it ends.
struct ovpnRun {
  int id = -1;
  std::mutex mu;
  std::condition_variable_any cv;
  bool up = false;
  bool ended = false;
  bool byPanel = false;           // ended by Disconnect, a newer connect or the time-out
  std::deque<std::string> lines;  // the last ones it wrote
  std::string status;
};

constexpr size_t kKeptLines = 40;
constexpr std::string_view kUpLine = "Initialization Sequence Completed";

// Never destroyed: a program may end while the process exits, after function statics have gone.
std::mutex& runsMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::shared_ptr<ovpnRun>, std::less<>>& runTable() {
  static auto* table = new std::map<std::string, std::shared_ptr<ovpnRun>, std::less<>>;
  return *table;
}

std::shared_ptr<ovpnRun> findRun(std::string_view profile) {
  std::lock_guard l(runsMu());
  auto it = runTable().find(ToLower(profile));
  return it == runTable().end() ? nullptr : it->second;
}

// The reason a run gives: its most telling line, else how it ended.
std::string runReason(ovpnRun& run) {
  std::lock_guard l(run.mu);
  std::string why = openVPNReason({run.lines.begin(), run.lines.end()});
  if (why.empty()) why = run.status.empty() ? "it ended" : run.status;
  return clip(why, 240);
}

// Ends a run and waits up to `limit` for it to be gone; true when it ended.
bool endRun(System& sys, const std::shared_ptr<ovpnRun>& run, std::chrono::milliseconds limit) {
  std::unique_lock l(run->mu);
  run->byPanel = true;
  l.unlock();
  sys.endWatched(run->id);
  l.lock();
  return run->cv.wait_for(l, limit, [&] { return run->ended; });
}

void dialOpenVPN(System& sys, Dials& dials, const Client& c, const Profile& p,
                 const std::string& config, const Credentials& creds, std::stop_token stop) {
  // One tunnel per profile: a connect while one runs replaces it.
  if (auto old = findRun(p.Name)) endRun(sys, old, std::chrono::seconds(10));
  Attempt out{p.Name, "failed", "", {}};
  auto file = sys.writeTempFile("vl-ovpn-*.txt", creds.Username + "\n" + creds.Password + "\n");
  if (!file) {
    out.Message = "Could not prepare OpenVPN credentials: " + file.error().message();
    finish(sys, "openvpn", out);
    return;
  }
  auto run = std::make_shared<ovpnRun>();
  const std::string key = ToLower(p.Name);
  watchHooks hooks;
  hooks.line = [run](std::string_view line) {
    std::lock_guard l(run->mu);
    run->lines.emplace_back(line);
    if (run->lines.size() > kKeptLines) run->lines.pop_front();
    if (!run->up && Contains(line, kUpLine)) {
      run->up = true;
      run->cv.notify_all();
    }
  };
  hooks.ended = [&sys, run, key, name = p.Name](const std::string& status) {
    std::unique_lock l(run->mu);
    run->ended = true;
    run->status = status;
    bool was_up = run->up, by_panel = run->byPanel;
    run->cv.notify_all();
    l.unlock();
    {
      std::lock_guard rl(runsMu());
      auto it = runTable().find(key);
      if (it != runTable().end() && it->second == run) runTable().erase(it);
    }
    // A tunnel that drops by itself says so; one still dialing is reported by its dial.
    if (was_up && !by_panel) {
      finish(sys, "openvpn",
             {name, "failed", "OpenVPN ended " + name + ": " + runReason(*run), {}});
    }
  };
  {
    std::lock_guard l(runsMu());
    runTable()[key] = run;
  }
  auto st = sys.startWatched(c.cliExe, {"--config", config, "--auth-user-pass", file->path},
                             std::move(hooks));
  if (!st) {
    {
      std::lock_guard l(runsMu());
      if (auto it = runTable().find(key); it != runTable().end() && it->second == run) {
        runTable().erase(it);
      }
    }
    file->cleanup();
    out.Message = "Could not start OpenVPN: " + st.error().message();
    finish(sys, "openvpn", out);
    return;
  }
  {
    std::lock_guard l(run->mu);
    run->id = *st;
  }
  // OpenVPN reads the file at start; it must not stay on disk longer than that needs.
  dials.Go([cleanup = file->cleanup](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, stop, std::chrono::seconds(10), [] { return false; });
    cleanup();
  });

  std::unique_lock l(run->mu);
  run->cv.wait_for(l, stop, std::chrono::duration_cast<std::chrono::milliseconds>(kWait),
                   [&] { return run->up || run->ended; });
  bool up = run->up, ended = run->ended, by_panel = run->byPanel;
  l.unlock();
  if (up) {
    out.State = "connected";
    out.Message = "OpenVPN connected " + p.Name + ".";
  } else if (ended) {
    if (by_panel) return;  // Disconnect or a newer connect has said what happened
    out.Message = "OpenVPN could not connect " + p.Name + ": " + runReason(*run);
  } else if (stop.stop_requested()) {
    return;  // the panel is stopping, and the program ends with it
  } else {
    endRun(sys, run, std::chrono::seconds(10));
    out.Message = Sprintf("OpenVPN had not connected %s after %d seconds: %s", p.Name,
                          static_cast<int64_t>(kWait.count()), runReason(*run));
  }
  finish(sys, "openvpn", out);
}

void dialCisco(System& sys, const Client& c, const Credentials& creds) {
  std::string script =
      "connect " + creds.Server + "\n" + creds.Username + "\n" + creds.Password + "\n";
  Attempt out{"", "failed", "", {}};
  if (!creds.TOTPSecret.empty()) {
    auto code = GenerateTOTP(creds.TOTPSecret, sys.now());
    if (!code) {
      out.Message = "Invalid TOTP secret: " + code.error().message();
      finish(sys, "cisco", out);
      return;
    }
    script += *code + "\n";
  }
  script += "y\n";
  runResult r = sys.runCmd(runOpts{kWait, c.cliExe, {"-s"}, script, {}, false});
  if (timedOut(r)) {
    out.Message = Sprintf("Cisco Secure Client timed out after %d seconds.",
                          static_cast<int64_t>(kWait.count()));
  } else if (r.err || r.code != 0 || Contains(ToLower(r.output), "error:")) {
    out.Message = "Cisco Secure Client failed: " + failureText(r, 220);
  } else {
    out.State = "connected";
    out.Message = "Cisco Secure Client connected to " + creds.Server + ".";
  }
  finish(sys, "cisco", out);
}

void dialCustom(System& sys, const Profile& p, const std::optional<Credentials>& creds) {
  std::vector<std::string> env = {"VL_VPN_PROFILE=" + p.Name};
  Attempt out{p.Name, "failed", "", {}};
  if (creds) {
    env.push_back("VL_VPN_USER=" + creds->Username);
    env.push_back("VL_VPN_PASS=" + creds->Password);
    if (!creds->TOTPSecret.empty()) {
      auto code = GenerateTOTP(creds->TOTPSecret, sys.now());
      if (!code) {
        out.Message = "Invalid TOTP secret for " + p.Name + ": " + code.error().message();
        finish(sys, "custom", out);
        return;
      }
      env.push_back("VL_VPN_OTP=" + *code);
    }
  }
  runResult r = sys.runCmd(runOpts{kWait, p.ConnectCmd, {}, "", env, true});
  if (timedOut(r)) {
    out.Message =
        Sprintf("%s timed out after %d seconds.", p.Name, static_cast<int64_t>(kWait.count()));
  } else if (r.err || r.code != 0) {
    out.Message = p.Name + " failed: " + failureText(r, 220);
  } else {
    out.State = "connected";
    out.Message = "Connected " + p.Name + ".";
    rememberCustomState(p.Name, "connected");
  }
  finish(sys, "custom", out);
}

}  // namespace

Result<Attempt> connectWithCreds(System& sys, const platform& pf, Dials& dials,
                                 std::string_view client_id, std::string_view profile,
                                 const std::optional<Credentials>& creds) {
  Status st = detect(sys, pf);
  if (!st.Supported) return Fail(errUnsupported);
  const Client* found = findClient(st, client_id);
  if (!found) return Fail(errNoApp);
  Client c = *found;
  bool user = creds && !creds->Username.empty();
  if (c.Action == "dial") {
    auto picked = pickProfile(c, profile);
    if (!picked) return Fail(picked.error());
    Profile p = *picked;
    if (c.ID == "custom") {
      auto a = begin(sys, "custom", {p.Name, "dialing", "Connecting " + p.Name + "\u2026", {}});
      if (!a) return a;
      dials.Go([&sys, p, creds](std::stop_token) { dialCustom(sys, p, creds); });
      return a;
    }
    if (c.ID == "windows") {
      auto a =
          begin(sys, "windows", {p.Name, "dialing", "Windows is connecting " + p.Name + ".", {}});
      if (!a) return a;
      dials.Go([&sys, p, creds](std::stop_token) { dialWindows(sys, p, creds); });
      return a;
    }
    if (c.ID == "openvpn") {
      std::string config = openVPNConfigPath(sys, pf, p.Name);
      if (user && !c.cliExe.empty() && !config.empty()) {
        auto a = begin(sys, "openvpn",
                       {p.Name,
                        "dialing",
                        "OpenVPN is connecting " + p.Name + " with saved credentials.",
                        {}});
        if (!a) return a;
        Credentials cr = *creds;
        dials.Go([&sys, &dials, c, p, config, cr](std::stop_token stop) {
          dialOpenVPN(sys, dials, c, p, config, cr, stop);
        });
        return a;
      }
    }
    // Without a window there is nobody to ask for the sign-in.
    if (!c.hasWindow) return Fail(errNoWindow);
    std::vector<std::string> args = {"--connect", p.Name};
    if (sys.running("openvpn-gui.exe")) args = {"--command", "connect", p.Name};
    auto started = sys.start(c.exe, args);
    if (!started) return Fail("could not start OpenVPN GUI: " + started.error().message());
    return finish(sys, c.ID,
                  {p.Name,
                   "opened",
                   "OpenVPN GUI is connecting " + p.Name +
                       ". If it asks for anything, such as a code, answer in its window.",
                   {}});
  }
  if (c.ID == "cisco" && !c.cliExe.empty() && user && !creds->Server.empty()) {
    auto a =
        begin(sys, "cisco",
              {"", "dialing", "Cisco Secure Client is connecting to " + creds->Server + ".", {}});
    if (!a) return a;
    Credentials cr = *creds;
    dials.Go([&sys, c, cr](std::stop_token) { dialCisco(sys, c, cr); });
    return a;
  }
  // A command-line program opened without a connection would show nobody anything.
  if (!c.hasWindow) return Fail(errNoWindow);
  auto started = sys.start(c.exe, {});
  if (!started) {
    return Fail(Error::WithCause(
        Sprintf("could not open %s: %s", c.Name, started.error().message()), started.error()));
  }
  return finish(sys, c.ID,
                {"",
                 "opened",
                 c.Name + " is open. Connect there; the panel sees the tunnel come up by itself.",
                 {}});
}

Result<Attempt> disconnect(System& sys, const platform& pf, std::string_view client_id,
                           std::string_view profile) {
  Status st = detect(sys, pf);
  if (!st.Supported) return Fail(errUnsupported);
  const Client* found = findClient(st, client_id);
  if (!found) return Fail(errNoApp);
  const Client& c = *found;
  if (c.ID == "cisco") {
    if (c.cliExe.empty()) return Fail("vpncli.exe not found");
    runResult r = sys.runCmd(runOpts{kWait, c.cliExe, {"disconnect"}, "", {}, false});
    if (r.code == 0 && !r.err) {
      return finish(sys, "cisco", {"", "disconnected", "Disconnected Cisco Secure Client.", {}});
    }
    return Fail("cisco disconnect failed: " + failureText(r, 200));
  }
  if (c.ID == "custom") {
    auto p = pickProfile(c, profile);
    if (!p) return Fail(p.error());
    std::string cmd(TrimSpace(p->DisconnectCmd));
    if (cmd.empty()) return Fail("no disconnect command configured for " + p->Name);
    runResult r = sys.runCmd(runOpts{kWait, cmd, {}, "", {"VL_VPN_PROFILE=" + p->Name}, true});
    if (r.code == 0 && !r.err) {
      rememberCustomState(p->Name, "disconnected");
      return finish(sys, "custom", {p->Name, "disconnected", "Disconnected " + p->Name + ".", {}});
    }
    return Fail(
        Sprintf("disconnect failed (%d): %s", static_cast<int64_t>(r.code), failureText(r, 200)));
  }
  if (c.ID == "windows") {
    auto p = pickProfile(c, profile);
    if (!p) return Fail(p.error());
    runResult r = sys.run(kWait, system32(sys, "rasdial.exe"), {p->Name, "/DISCONNECT"});
    if (r.code == 0 && !r.err) {
      return finish(sys, "windows", {p->Name, "disconnected", "Disconnected " + p->Name + ".", {}});
    }
    return Fail(Sprintf("could not disconnect %s: %s", p->Name, rasdialReason(r)));
  }
  if (c.ID == "openvpn") {
    // What the panel started it can end: the process group of that openvpn.
    std::string name(TrimSpace(profile));
    bool pick_one = false;
    if (name.empty()) {
      auto p = pickProfile(c, profile);
      if (p) name = p->Name;
      pick_one = !p && p.error().Is(errPickProfile);
    }
    if (auto run = name.empty() ? nullptr : findRun(name)) {
      if (!endRun(sys, run, std::chrono::seconds(10))) {
        return Fail("OpenVPN did not end " + name + " within 10 seconds");
      }
      return finish(sys, "openvpn", {name, "disconnected", "Disconnected " + name + ".", {}});
    }
    if (!pf.windows) {
      // None named and not exactly one to choose: the caller says which, as for connect.
      if (pick_one) return Fail(errPickProfile);
      return Fail("OpenVPN is not connecting " + name +
                  " from the panel, so the panel cannot end it");
    }
  }
  return Fail("disconnect is not supported for " + c.Name);
}

std::optional<bool> openVPNRunning(std::string_view profile) {
  auto run = findRun(profile);
  if (!run) return std::nullopt;
  std::lock_guard l(run->mu);
  if (run->ended) return std::nullopt;
  return run->up;
}

std::string openVPNReason(const std::vector<std::string>& lines) {
  // Lines that only say that it stops, not why.
  static const std::vector<std::string_view> kPlain = {
      "process exiting", "exiting due to fatal error",
      "use --help",      "closing tun/tap",
      "sigterm",         "sigint",
      "restart pause",   "please correct these errors"};
  static const std::vector<std::string_view> kTelling = {"auth_failed", "error",  "failed",
                                                         "cannot",      "unable", "refused"};
  std::string last;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = TrimSpace(*it);
    // "2026-12-28 12:07:57 " in front of each line of its log.
    if (line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
        line[13] == ':' && line[16] == ':' && line[19] == ' ') {
      line = TrimSpace(line.substr(20));
    }
    if (line.empty()) continue;
    std::string low = ToLower(line);
    bool plain = std::any_of(kPlain.begin(), kPlain.end(),
                             [&](std::string_view w) { return Contains(low, w); });
    if (plain) continue;
    if (last.empty()) last = std::string(line);
    if (std::any_of(kTelling.begin(), kTelling.end(),
                    [&](std::string_view w) { return Contains(low, w); })) {
      return std::string(line);
    }
  }
  return last;
}

}  // namespace vl::vpnclient
