// The VPN applications of the panel's own machine: which are installed and whether their tunnels
// are up, connecting and disconnecting them, the custom command profiles and one-time codes.
//
// Every contact with the machine goes through one System backend, so the whole logic runs over a
// fake machine in tests; the Windows application rows are kept as data and driven the same way.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::vpnclient {

struct Attempt {
  std::string Profile;
  // "dialing", "connected", "disconnected", "failed", "opened" or "handed-off".
  std::string State;
  std::string Message;
  Time At{};
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    using T = Attempt;
    return std::make_tuple(
        json::Field("profile", &T::Profile, kOmitEmpty), json::Field("state", &T::State),
        json::Field("message", &T::Message, kOmitEmpty), json::Field("at", &T::At));
  }
};

struct Profile {
  std::string Name;
  std::string Server;
  std::string State;
  bool HasCredentials = false;
  bool HasTOTP = false;
  std::string Username;
  bool CanDisconnect = false;
  bool NeedsCreds = false;
  std::string AdapterMatch;
  std::string ConnectCmd;
  std::string DisconnectCmd;
  std::string ID;
  // The phonebook a Windows connection was read from; not sent.
  std::string phonebook;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    using T = Profile;
    return std::make_tuple(json::Field("name", &T::Name),
                           json::Field("server", &T::Server, kOmitEmpty),
                           json::Field("state", &T::State, kOmitEmpty),
                           json::Field("hasCredentials", &T::HasCredentials, kOmitEmpty),
                           json::Field("hasTOTP", &T::HasTOTP, kOmitEmpty),
                           json::Field("username", &T::Username, kOmitEmpty),
                           json::Field("canDisconnect", &T::CanDisconnect, kOmitEmpty),
                           json::Field("needsCreds", &T::NeedsCreds, kOmitEmpty),
                           json::Field("adapterMatch", &T::AdapterMatch, kOmitEmpty),
                           json::Field("connectCmd", &T::ConnectCmd, kOmitEmpty),
                           json::Field("disconnectCmd", &T::DisconnectCmd, kOmitEmpty),
                           json::Field("id", &T::ID, kOmitEmpty));
  }
};

struct Client {
  std::string ID;
  std::string Name;
  std::string State;
  // "dial" or "open".
  std::string Action;
  std::vector<Profile> Profiles;
  std::string Hint;
  std::optional<vpnclient::Attempt> LastAttempt;
  bool SupportsCreds = false;
  bool NeedsServer = false;
  bool CanDisconnect = false;
  bool HasCredentials = false;
  bool HasTOTP = false;
  std::string Username;
  std::string Server;
  // Paths of the program and the command-line program found; not sent.
  std::string exe;
  std::string cliExe;
  // False for a program that opens no window to ask for a sign-in.
  bool hasWindow = true;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    using T = Client;
    return std::make_tuple(json::Field("id", &T::ID), json::Field("name", &T::Name),
                           json::Field("state", &T::State), json::Field("action", &T::Action),
                           json::Field("profiles", &T::Profiles, kOmitEmpty),
                           json::Field("hint", &T::Hint, kOmitEmpty),
                           json::Field("attempt", &T::LastAttempt, kOmitEmpty),
                           json::Field("supportsCreds", &T::SupportsCreds, kOmitEmpty),
                           json::Field("needsServer", &T::NeedsServer, kOmitEmpty),
                           json::Field("canDisconnect", &T::CanDisconnect, kOmitEmpty),
                           json::Field("hasCredentials", &T::HasCredentials, kOmitEmpty),
                           json::Field("hasTOTP", &T::HasTOTP, kOmitEmpty),
                           json::Field("username", &T::Username, kOmitEmpty),
                           json::Field("server", &T::Server, kOmitEmpty));
  }
};

struct Status {
  bool Supported = false;
  // Always written as a list, never null.
  std::vector<Client> Clients;
  static constexpr auto JsonFields() {
    using T = Status;
    return std::make_tuple(json::Field("supported", &T::Supported),
                           json::Field("clients", &T::Clients));
  }
};

struct Credentials {
  std::string Username;
  std::string Password;
  std::string Server;
  std::string TOTPSecret;
};

struct adapter {
  std::string Description;
  std::string FriendlyName;
  bool Up = false;
  bool PPP = false;
};

struct phonebookEntry {
  std::string Name;
  std::string Server;
  bool operator==(const phonebookEntry&) const = default;
};

struct runOpts {
  std::chrono::milliseconds timeout{0};
  // The program, or the whole command line when `shell` is set.
  std::string exe;
  std::vector<std::string> args;
  // Fed to standard input; none when empty.
  std::string stdin_text;
  // NAME=value entries added to the panel's own environment.
  std::vector<std::string> env;
  bool shell = false;
};

// The outcome of a command run to its end. A non-zero exit is no error; a time-out is
// errTimedOut with code -1.
struct runResult {
  int code = 0;
  std::string output;
  std::optional<Error> err;
};

struct tempFile {
  std::string path;
  std::function<void()> cleanup;
};

// What the backend reports of a program it started and follows: each line the program writes
// (standard output and error together, without the line break), then once how it ended
// ("exit status 1", "signal: killed"; empty for a clean exit). Both run on the backend's
// thread of that program.
struct watchHooks {
  std::function<void(std::string_view line)> line;
  std::function<void(const std::string& status)> ended;
};

// Everything the package does to the machine.
class System {
 public:
  virtual ~System() = default;
  virtual Result<std::vector<adapter>> adapters() = 0;
  virtual std::string env(std::string_view name) = 0;
  virtual std::vector<std::string> files(const std::string& root, std::string_view ext,
                                         int max_depth) = 0;
  virtual bool isFile(const std::string& path) = 0;
  virtual Time now() = 0;
  virtual Result<std::string> readFile(const std::string& path) = 0;
  runResult run(std::chrono::milliseconds timeout, const std::string& exe,
                const std::vector<std::string>& args) {
    return runCmd(runOpts{timeout, exe, args, "", {}, false});
  }
  virtual runResult runCmd(const runOpts& opts) = 0;
  virtual bool running(std::string_view exe_name) = 0;
  virtual Result<void> start(const std::string& exe, const std::vector<std::string>& args) = 0;
  virtual Result<void> startDetached(const std::string& exe, const std::vector<std::string>& env,
                                     const std::vector<std::string>& args) = 0;
  virtual bool supported() = 0;
  // A private file of the panel's account holding `data`; the start after a kill removes it
  // when `cleanup` never ran.
  virtual Result<tempFile> writeTempFile(std::string_view pattern, std::string_view data) = 0;
  // Starts a program in a process group of its own that ends with the panel, and follows it;
  // gives the id endWatched takes.
  virtual Result<int> startWatched(const std::string& exe, const std::vector<std::string>& args,
                                   watchHooks hooks) = 0;
  // Asks the process group of a program startWatched started to end (SIGTERM, SIGKILL a few
  // seconds later); harmless once it has ended.
  virtual void endWatched(int id) = 0;
};

// ---- Known applications ------------------------------------------------------------------------

struct knownApp {
  std::string id;
  std::string name;
  std::vector<std::string> programs;
  std::vector<std::string> cliPrograms;
  // Given the lower-cased description and friendly name.
  std::function<bool(std::string_view desc, std::string_view friendly)> match;
  bool noAdapterMeansDisconnected = false;
  std::string action;
  bool credsUsable = false;
  bool serverNeeded = false;
  std::string hint;
  // Programs are looked up on PATH rather than under the program folders.
  bool onPath = false;
  bool hasWindow = true;
};

// The Windows rows, in table order.
const std::vector<knownApp>& windowsApps();
// The rows of the machine the panel runs on: on POSIX the one command-line `openvpn` row.
const std::vector<knownApp>& posixApps();

// How detection reads the machine: Windows folders and phonebooks, or the POSIX ones.
struct platform {
  const std::vector<knownApp>* apps;
  bool windows;
};
platform windowsPlatform();
platform posixPlatform();

std::vector<std::string> programFiles(System& sys);
std::vector<std::string> pathFolders(System& sys);
std::string findExe(System& sys, const std::vector<std::string>& candidates,
                    const std::vector<std::string>& folders);
std::string appState(const knownApp& app, const Result<std::vector<adapter>>& adapters);
std::string baseName(std::string_view path);
std::vector<std::string> openVPNFolders(System& sys, const platform& pf,
                                        const std::vector<std::string>& progs);
std::vector<Profile> openVPNProfiles(System& sys, const platform& pf,
                                     const std::vector<std::string>& progs);
std::string openVPNConfigPath(System& sys, const platform& pf, std::string_view name);
std::vector<std::string> phonebooks(System& sys);
std::string decodeText(std::string_view bytes);
std::vector<phonebookEntry> parsePhonebook(std::string_view text);
std::string rasState(std::string_view name, const Result<std::vector<adapter>>& adapters);
std::optional<Client> windowsClient(System& sys, const Result<std::vector<adapter>>& adapters);
std::string customAdapterState(std::string_view match,
                               const Result<std::vector<adapter>>& adapters);
std::optional<Client> customClient(const Result<std::vector<adapter>>& adapters);

Status detect(System& sys, const platform& pf);

// ---- Attempts ----------------------------------------------------------------------------------

Result<Attempt> begin(System& sys, std::string_view client_id, Attempt a);
Attempt finish(System& sys, std::string_view client_id, Attempt a);
void attachAttempts(System& sys, std::vector<Client>& clients);
bool attemptUp(const Attempt& a, const Client& c);
// Empties the attempt table and the remembered custom states (tests start from a fresh
// process's state).
void clearAttempts();
// The state the last connect or disconnect command of a custom profile left it in
// ("connected", "disconnected"; "" when none ran): what the profile shows when no adapter tells.
void rememberCustomState(std::string_view profile, std::string_view state);
std::string customCommandState(std::string_view profile);
std::optional<Attempt> lastAttempt(std::string_view client_id);

// ---- Connect and disconnect --------------------------------------------------------------------

extern const Error errUnsupported;
extern const Error errNoApp;
extern const Error errNoProfile;
extern const Error errPickProfile;
extern const Error errBusy;
extern const Error errTimedOut;
extern const Error errNoWindow;

inline constexpr std::chrono::seconds kWait{90};

// Owns the background dials and the password-file removals, and joins them when it ends.
class Dials {
 public:
  Dials() = default;
  Dials(const Dials&) = delete;
  Dials& operator=(const Dials&) = delete;
  ~Dials();
  void Go(std::function<void(std::stop_token)> fn);
  // Waits for every task started so far, and for those they start.
  void Wait();
  // Asks the tasks to end early (a pending password-file removal happens at once) and waits.
  void Stop();

 private:
  std::mutex mu_;
  bool stopping_ = false;
  std::list<std::jthread> tasks_;
};

Result<Profile> pickProfile(const Client& c, std::string_view name);
std::string clip(std::string_view text, size_t limit);
std::string rasdialReason(const runResult& r);

Result<Attempt> connectWithCreds(System& sys, const platform& pf, Dials& dials,
                                 std::string_view client_id, std::string_view profile,
                                 const std::optional<Credentials>& creds);
Result<Attempt> disconnect(System& sys, const platform& pf, std::string_view client_id,
                           std::string_view profile);

// The OpenVPN connections this panel started and that still run, by profile name (any case):
// whether the tunnel is up (OpenVPN said its initialisation completed). Nothing when none runs.
std::optional<bool> openVPNRunning(std::string_view profile);
// Of OpenVPN's output, the line that says best why it ended: the last error-like line
// ("AUTH_FAILED", "Options error: ..."), else the last line; without its time stamp.
std::string openVPNReason(const std::vector<std::string>& lines);

// ---- Custom profiles and one-time codes --------------------------------------------------------

struct CustomProfile {
  std::string ID;
  std::string Name;
  std::string AdapterMatch;
  std::string ConnectCmd;
  std::string DisconnectCmd;
  bool NeedsCreds = false;
  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    using T = CustomProfile;
    return std::make_tuple(json::Field("id", &T::ID), json::Field("name", &T::Name),
                           json::Field("adapterMatch", &T::AdapterMatch, kOmitEmpty),
                           json::Field("connectCmd", &T::ConnectCmd),
                           json::Field("disconnectCmd", &T::DisconnectCmd, kOmitEmpty),
                           json::Field("needsCreds", &T::NeedsCreds, kOmitEmpty));
  }
};

// config/vpn.json under the working directory.
inline constexpr std::string_view kCustomFile = "config/vpn.json";

Result<std::vector<CustomProfile>> LoadCustomProfiles();
Result<CustomProfile> SaveCustomProfile(CustomProfile p);
Result<void> DeleteCustomProfile(std::string_view id_or_name);
std::string slugify(std::string_view name);
std::string CredKey(std::string_view client_id, std::string_view profile);
Result<std::string> GenerateTOTP(std::string_view secret, Time t);

// ---- This machine -----------------------------------------------------------------------------

// Detection, connect and disconnect over the package's one backend, this machine's. Dials run in
// background tasks of the package.
Status Detect();
bool Supported();
Result<Attempt> Connect(std::string_view client_id, std::string_view profile);
Result<Attempt> ConnectWithCreds(std::string_view client_id, std::string_view profile,
                                 const Credentials& creds);
Result<Attempt> Disconnect(std::string_view client_id, std::string_view profile);
// Ends the commands under way, then joins the dials and the waits for started programs (the
// programs themselves go on). Start-up calls it once the server has stopped taking requests.
void StopBackground();
// Waits for the dials started so far (tests).
void WaitBackground();

}  // namespace vl::vpnclient
