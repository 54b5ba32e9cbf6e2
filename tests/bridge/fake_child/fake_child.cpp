// A child program for the executor tests. It reads JSON request lines on
// stdin and answers on stdout as the mode in argv[1] says:
//   echo            {"echo": request, "id": id} for every request
//   delay MS        the same after MS milliseconds
//   reverse         answers each pair of requests in reverse order
//   noise           noise lines before every answer, which has blanks
//                   before it and a carriage return after it
//   exitafter K     answers K requests, then exits on the next one
//   silent          reads everything, answers nothing
//   grandchild      forks a grandchild that keeps stdout open and sleeps,
//                   then echoes
//   orphan          forks such a grandchild, then exits at the first
//                   request without answering
//   noread          never reads its input
//   closein         closes its input at once and lives on
//   fds             echoes, with "fds": the descriptors it has open
//   long N          answers with a line of about N bytes: a "pad" string,
//                   with the "id" last, first or missing as the request's
//                   "form" says ("last", "first", "none"); short answers
//                   to requests without "form"
// Every answer also carries the program's arguments as "argv" and the
// request line as received as "raw", and one result item {"text": arg}
// per argument as "result".
// The line "ping" is answered "pong". An empty line ends the program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

void Send(const std::string& line) {
  std::cout << line << "\n" << std::flush;
}

std::vector<std::string> gArgs;

std::string gLine;  // the request line being answered, as received

nlohmann::json Answer(const nlohmann::json& request) {
  nlohmann::json words = nlohmann::json::array();
  for (const std::string& a : gArgs) words.push_back({{"text", a}});
  return {{"argv", gArgs},
          {"echo", request},
          {"id", request.value("id", nlohmann::json())},
          {"raw", gLine},
          {"result", words}};
}

}  // namespace

int main(int argc, char** argv) {
  gArgs.assign(argv + 1, argv + argc);
  std::string mode = argc > 1 ? argv[1] : "echo";
  long arg = argc > 2 ? std::atol(argv[2]) : 0;
  if (mode == "noread") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (mode == "closein") {
    close(0);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (mode == "orphan") {
    mode = "exitafter";
    arg = 0;
    if (fork() == 0) {
      for (;;) sleep(60);
    }
  }
  if (mode == "grandchild") {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) sleep(60);
    }
    std::cerr << "fake_child: grandchild " << pid << std::endl;
  }
  std::vector<nlohmann::json> held;
  long answered = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) return 0;
    if (line == "ping") {
      Send("pong");
      continue;
    }
    gLine = line;
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded()) {
      std::cerr << "fake_child: bad line skipped" << std::endl;
      continue;
    }
    if (mode == "silent") continue;
    if (mode == "exitafter" && answered >= arg) return 0;
    if (mode == "delay") std::this_thread::sleep_for(std::chrono::milliseconds(arg));
    if (mode == "reverse") {
      held.push_back(request);
      if (held.size() < 2) continue;
      Send(Answer(held[1]).dump());
      Send(Answer(held[0]).dump());
      held.clear();
      answered += 2;
      continue;
    }
    if (mode == "noise") {
      Send("");
      Send("pong");
      Send("not json at all");
      Send(R"({"id":"3"})");
      Send(R"({"id":-1})");
      Send(R"({"id":1.5})");
      Send(R"({"id":99999999999})");
      Send(R"([1,2,3])");
      Send("  \t" + Answer(request).dump() + "\r");
      ++answered;
      continue;
    }
    if (mode == "long" && request.contains("form")) {
      const std::string pad = "\"pad\":\"" + std::string(static_cast<size_t>(arg), 'x') + "\"";
      const std::string id = "\"id\":" + request["id"].dump();
      const std::string form = request.value("form", "");
      if (form == "first") {
        Send("{" + id + "," + pad + "}");
      } else if (form == "last") {
        Send("{" + pad + ", " + id + " }");
      } else {
        Send("{" + pad + "}");
      }
      ++answered;
      continue;
    }
    nlohmann::json answer = Answer(request);
    if (mode == "fds") {
      std::vector<int> fds;
      for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
      }
      answer["fds"] = fds;
    }
    Send(answer.dump());
    ++answered;
  }
  return 0;
}
