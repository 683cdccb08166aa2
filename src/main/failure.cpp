#include "main/failure.h"

#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "platform/listen.h"
#include "serverlog/serverlog.h"

namespace vl::main {

void startupFailed(const std::string& summary, const std::string& detail, const std::string& fix) {
  log::Print(summary);
  if (!detail.empty()) log::Print(detail);
  if (!fix.empty()) log::Printf("To fix it: %s", fix);
  std::exit(1);
}

std::string freeAddrNear(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp || !IsDigits(hp->second) || hp->second.size() > 5) return "localhost:8100";
  auto [host, port_text] = *hp;
  int want = std::stoi(port_text);
  auto form = [&](int p) {
    if (host.empty()) return ":" + std::to_string(p);
    return JoinHostPort(host, std::to_string(p));
  };
  for (int p = want + 1; p <= 65535 && p <= want + 200; p++) {
    std::string candidate = form(p);
    if (auto ln = http::Listener::Listen(candidate)) return candidate;
  }
  return form(want + 1);
}

std::pair<std::string, std::string> listenFailure(const std::string& addr, const Error& err) {
  auto [explanation, owner_known] = platform::ExplainListenError(addr, &err);
  if (explanation.empty()) return {"", ""};
  std::string hint = "add this line to " + absPath(".env.local") +
                     " and start Velmora again:\n\n    VL_ADDR=" + freeAddrNear(addr);
  std::string fix =
      owner_known ? "Close that program and start Velmora again. Or, to use another port, " + hint
                  : "To use another port, " + hint;
  return {explanation, fix};
}

void reportStartupPanic(const std::string& what) { log::Printf("PANIC: %v", what); }

std::string absPath(const std::string& path) { return AbsPath(path); }

std::string logsFolder() {
  std::string p = serverlog::Path();
  if (p.empty()) return absPath("logs");
  return absPath(DirName(p));
}

}  // namespace vl::main
