#pragma once
// The request loop and the answer writers.
//
// Protocol: one JSON request per line on standard input, one JSON answer per
// line on standard output. Answers are compact, keys sorted, every non-ASCII
// character written as a \uXXXX escape (a character beyond U+FFFF as its
// surrogate pair); a string that is not valid UTF-8 is written with U+FFFD
// replacing the bad bytes. Each answer line is written in one go, unbuffered.
//   success: {<answer keys>, "err": 0, "id": <id>}
//   failure: {"err": <message>, "id": <id>}
//
// Everything here runs on the main thread only.
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

class PredictionContext;

// The loaded language contexts by their "ext" key. Entries are made only by a
// successful "init" and live until the loop ends; the map owns them.
using ContextMap = std::unordered_map<std::string, std::shared_ptr<PredictionContext>>;

// A request handler: serves one parsed request and answers it through
// respond/respondError. It may throw; whatever it throws becomes the failure
// answer {"err": what(), "id": id}.
using RequestHandler = void (*)(nlohmann::json& request, const std::string& id, ContextMap& contexts);

// Sets answer["err"] = 0 and answer["id"] = id (replacing keys of those
// names) and writes the answer line. A null answer becomes an object; any
// other non-object answer throws nlohmann::json::type_error and writes
// nothing (the loop then answers with the failure).
void respond(nlohmann::json& answer, const std::string& id);

// Writes {"err": message, "id": id}.
void respondError(std::string message, const std::string& id);

// Writes {"err": 0, "id": id, "msg": message}.
void respondMessage(std::string message, const std::string& id);

// The answer line of `answer` as written (without the newline). Never throws
// for bad UTF-8.
std::string answerText(const nlohmann::json& answer);

// Answers go to this file descriptor (standard output unless changed; tests
// point it at a pipe). Returns the previous one. A failed write (a closed
// reader included) is logged once and the answer dropped; it never ends the
// process, provided SIGPIPE is ignored (prepareProcess does that).
int setAnswerFd(int fd);

// Gives the file-path library a global locale whose wide-character conversion
// is UTF-8, so that paths built from request text are read as UTF-8.
void imbueUtf8BoostPath();

// Start-up steps before the loop: unbuffered standard output, SIGPIPE
// ignored (so a write to a closed reader fails instead of killing the
// process), then imbueUtf8BoostPath.
void prepareProcess();

// Reads request lines from `in` until end of input, a read error or the line
// "exit", serving each in order. Never throws. Returns 0.
int serveRequests(std::istream& in, ContextMap& contexts);

// Serves one line that is not empty and not "exit": parses it, reads "id"
// and "type", dispatches, answers. Never throws.
void serveLine(const std::string& line, ContextMap& contexts);
