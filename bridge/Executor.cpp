#include "bridge/Executor.h"

#include <signal.h>

#include <mutex>

namespace {

// A write to a child or a peer that has gone must not end the server: from
// the first executor on, SIGPIPE is ignored (unless someone installed a
// handler) and the write fails with EPIPE instead.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace

Executor::Executor(const std::string& id, std::shared_ptr<const bool> debug)
    : id(id), debug(std::move(debug)) {
  IgnoreSigpipeOnce();
}

Executor::~Executor() = default;

std::shared_ptr<const bool> ShareDebugSwitch(const bool& flag) {
  return std::make_shared<const bool>(flag);
}

std::string Executor::ExecuteLine(nlohmann::json& request, bool log, unsigned long long timeoutMs) {
  return Execute(request, log, timeoutMs).dump();
}
