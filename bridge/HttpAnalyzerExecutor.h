#pragma once
// An executor for an analyser that runs as an HTTP service.
//
// Protocol: for an analysis request the code is posted over HTTP/1.0 to
//   POST /getChoices?lang=<language>&path=<file>&projID=<project>
// (each value percent-encoded), with the headers Host, Accept, Content-Length,
// Content-Type: text/plain and Connection: close, and the code unchanged as
// the body. The service answers status 200 and a JSON array of objects, each
// with a string "text", and closes the connection. The status poll
// {"code": "status"} is answered here without a connection.
#include <cstddef>
#include <memory>
#include <string>

#include "bridge/Executor.h"

class HttpAnalyzerExecutor : public Executor {
 public:
  // `url` is "http://" + host + optionally ":" + port + optionally one "/";
  // the port defaults to 7999. The reference form takes the switch's value at
  // construction (see ShareDebugSwitch).
  HttpAnalyzerExecutor(const std::string& id, const std::string& url, const bool& debug);
  HttpAnalyzerExecutor(const std::string& id, const std::string& url, std::shared_ptr<const bool> debug);

  // Posts the request's "code" and answers {"result": items, "status": 2},
  // the items filtered to those whose "text" begins with "current" (folding
  // upper-case letters of the text). Every failure is an answer
  // {"err": text}; nothing is raised. Clears `failed` on an answer of the
  // service and sets it on every failure but an empty host. log and
  // timeoutMs are not used: the caller's limit bounds only the caller's wait
  // (the analyser leaves the call running), while the whole call (connect,
  // write, read) runs to an answer or ends by the executor's own ceiling,
  // the maximum wait. Thread-safe; calls share nothing but `failed`.
  nlohmann::json Execute(nlohmann::json& request, bool log, unsigned long long timeoutMs) override;

  // Percent-encoding of a query value: ASCII letters, digits and "-._~" are
  // kept, every other byte becomes "%" and two upper-case hex digits.
  static std::string url_encode(const std::string& text);

  // The longest a call may take (30000 ms unless set) and the largest body
  // it reads (16 MiB unless set). Set before the executor is shared.
  void SetLimits(unsigned long long maxWaitMs, size_t maxBodyBytes);

  const std::string url;

 private:
  unsigned long long maxWaitMs_ = 30000;
  size_t maxBodyBytes_ = 16u << 20;
};
