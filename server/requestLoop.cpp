#include "server/requestLoop.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <locale>
#include <stdexcept>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>

#include "server/MainWorker.h"
#include "server/PredictionContext.h"
#include "server/handlers.h"
#include "text/pch.h"

using nlohmann::json;

namespace {

int gAnswerFd = STDOUT_FILENO;
bool gWriteFailureLogged = false;

// Writes all of `bytes` to the answer descriptor, retrying after signals and
// partial writes. On failure the rest is dropped.
void writeAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(gAnswerFd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (!gWriteFailureLogged) {
      gWriteFailureLogged = true;
      int err = errno;
      *mylogStream << "answer write failed: " << std::strerror(err) << std::endl;
    }
    return;
  }
}

void writeAnswer(const json& answer) { writeAll(answerText(answer) + "\n"); }

void handlePing(json& request, const std::string& id, ContextMap& contexts) {
  json answer = {{"type", "pong"}};
  respond(answer, id);
}

struct Route {
  const char* type;
  RequestHandler handler;
};

// The request types in dispatch order, compared exactly. A type without an
// entry gets no answer. Each request type adds its handler here.
const Route kRoutes[] = {
    {"ping", handlePing},
    {"changedEvent", handleChangedEvent},
    {"predict", handlePredict},
    {"tokenize", handleTokenize},
    {"getvocab", handleGetVocab},
    {"init", handleInit},
    {"status", handleStatus},
};

RequestHandler findHandler(const std::string& type) {
  for (const Route& r : kRoutes) {
    if (type == r.type) return r.handler;
  }
  return nullptr;
}

}  // namespace

std::string answerText(const json& answer) {
  return answer.dump(-1, ' ', true, json::error_handler_t::replace);
}

void respond(json& answer, const std::string& id) {
  answer["err"] = 0;
  answer["id"] = id;
  writeAnswer(answer);
}

void respondError(std::string message, const std::string& id) {
  json answer = json::object();
  answer["err"] = std::move(message);
  answer["id"] = id;
  writeAnswer(answer);
}

void respondMessage(std::string message, const std::string& id) {
  json answer = json::object();
  answer["err"] = 0;
  answer["id"] = id;
  answer["msg"] = std::move(message);
  writeAnswer(answer);
}

int setAnswerFd(int fd) {
  int old = gAnswerFd;
  gAnswerFd = fd;
  gWriteFailureLogged = false;
  return old;
}

void imbueUtf8BoostPath() {
  std::locale utf8(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet);
  boost::filesystem::path::imbue(utf8);
}

void prepareProcess() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout.setf(std::ios::unitbuf);
  ::signal(SIGPIPE, SIG_IGN);
  imbueUtf8BoostPath();
}

namespace {

// Parses one request line; false (logged) when it is not valid JSON.
bool parseRequest(const std::string& line, json& request) {
  try {
    // The parser takes a NUL byte for the end of its input and would accept
    // whatever valid text comes before one; a NUL is never valid JSON.
    const size_t nul = line.find('\0');
    if (nul != std::string::npos) {
      throw std::invalid_argument("parse error at byte " + std::to_string(nul + 1) + ": a NUL byte is not valid JSON");
    }
    request = json::parse(line);
  } catch (const std::exception& e) {
    logLine("json::parse failed:");
    *mylogStream << e.what() << std::endl;
    return false;
  }
  return true;
}

// Serves one parsed request.
void serveRequest(json& request, ContextMap& contexts) {

  // A request of a type no handler serves gets no answer at all, however
  // its other keys are formed: look at the type before reading the id.
  if (request.is_object()) {
    auto type = request.find("type");
    if (type != request.end() && type->is_string() && findHandler(type->get_ref<const std::string&>()) == nullptr) {
      return;
    }
  }

  std::string id = "none";
  try {
    // Reads fail for a request that is not an object, a "type" that is
    // absent or not a string, and an "id" that is not a string; the failure
    // answer then carries the id "none".
    std::string readId = request.value("id", std::string("none"));
    id = readId;
    const std::string type = request.at("type").get<std::string>();
    RequestHandler handler = findHandler(type);
    if (handler == nullptr) return;
    handler(request, id, contexts);
  } catch (const std::exception& e) {
    respondError(e.what(), id);
  } catch (...) {
    respondError("unknown failure", id);
  }
}

}  // namespace

void serveLine(const std::string& line, ContextMap& contexts) {
  json request;
  if (parseRequest(line, request)) serveRequest(request, contexts);
}

int serveRequests(std::istream& in, ContextMap& contexts) {
  try {
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line == "exit") break;
      json request;
      if (!parseRequest(line, request)) continue;
      // The parsed request holds what the line held; a large line's room
      // is given back before the request is served.
      std::string().swap(line);
      serveRequest(request, contexts);
    }
  } catch (const std::exception& e) {
    *mylogStream << "request loop ended: " << e.what() << std::endl;
  } catch (...) {
    logLine("request loop ended");
  }
  return 0;
}
