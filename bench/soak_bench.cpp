// Soak run of the server binary: 10000 mixed requests ("predict" whole and
// incremental, with some wrong digests, "tokenize", "changedEvent", "status",
// "ping") over many files, in a work folder built like the real one with the
// "stats" program present. Checks that every request is answered with its
// own id and the expected kind of answer, and that the server's resident
// memory stays flat after warm-up. The reference in the same run is the rate
// of plain "ping" requests.
//
//   build/bench/bench_soak [requests] [files]
//
// Exit status 0 when every request was answered and memory stayed flat.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/md5.h"
#include "tests/e2e/CharModel.h"
#include "tests/e2e/ServerProcess.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* const kHeads[] = {
    "package soak;\nimport java.util.List;\n\nclass Plain {\n  int count;\n  void run() {\n",
    "package soak;\nimport android.app.Activity;\n\nclass Screen extends Activity {\n  void onCreate() {\n",
    "package soak;\nimport org.springframework.stereotype.Service;\n\n@Service\nclass Orders {\n  int total() {\n",
};
const char kTyping[] = "    count = count + 1;\n    total(count);\n    String name = \"x\";\n";

// Resident set size of a process in kB; -1 when it cannot be read.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = -1;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// A small deterministic generator, so runs are comparable.
struct Lcg {
  uint64_t state = 88172645463325252ull;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

struct FileState {
  std::string text;  // the whole text before the cursor the editor holds
};

class Soak {
 public:
  Soak(int requests, int files) : requests_(requests), files_(files) {}

  int Run() {
    for (const char* p : {"tk", "twl-node", "sa.js", "protocol.js", "jssa.js", "main.py", "stats"}) {
      if (!server_.AddWorkdirProgram(p)) return Fail(std::string("missing work-folder program ") + p);
    }
    if (!server_.Start()) return Fail("server did not start");
    for (const char* ext : {"java", "android(Java)"}) {
      json init = {{"type", "init"}, {"id", "init"}, {"data", e2e::writeCharModel(server_.Folder() + "/" + ext)},
                   {"ext", ext}, {"model", "java"}, {"lang", "java"}};
      if (server_.Ask(init.dump()) != R"({"err":0,"id":"init"})") return Fail("init failed");
    }

    const double pingRate = PingRate(1000);
    files_state_.assign(files_, FileState());
    const int warmup = requests_ / 5;
    long warmRss = -1, maxRss = 0;
    const auto start = Clock::now();
    for (int i = 0; i < requests_; ++i) {
      if (!OneRequest(i)) return Fail("request " + std::to_string(i) + " not answered as expected");
      if ((i + 1) % 500 == 0 || i + 1 == warmup) {
        long rss = rssKb(server_.Pid());
        if (i + 1 == warmup) warmRss = rss;
        if (i + 1 > warmup && rss > maxRss) maxRss = rss;
        std::printf("  %6d requests  rss %ld kB\n", i + 1, rss);
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long finalRss = rssKb(server_.Pid());
    server_.CloseStdin();
    const int exitCode = server_.WaitExit(30000);

    const double rate = requests_ / seconds;
    const long growth = finalRss - warmRss;
    const long allowed = std::max(4096L, warmRss / 20);
    std::printf("requests: %d over %d files in %.1f s: %.0f requests/s (ping alone: %.0f/s, ratio %.3f)\n",
                requests_, files_, seconds, rate, pingRate, rate / pingRate);
    std::printf("answers: %d completions, %d conflicts resent, %d other\n", completions_, conflicts_, others_);
    std::printf("rss after warm-up (%d requests): %ld kB; highest after: %ld kB; final: %ld kB; growth %ld kB "
                "(allowed %ld kB)\n",
                warmup, warmRss, maxRss, finalRss, growth, allowed);
    std::printf("server exit status: %d\n", exitCode);
    const bool flat = warmRss > 0 && growth <= allowed;
    const bool ok = flat && exitCode == 0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
  }

 private:
  int Fail(const std::string& why) {
    std::printf("FAIL: %s\n", why.c_str());
    std::string log = server_.Log();
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    std::printf("server log tail:\n%s\n", log.c_str());
    return 1;
  }

  double PingRate(int n) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) server_.Ask(R"({"type":"ping","id":"p"})");
    return n / std::chrono::duration<double>(Clock::now() - start).count();
  }

  static std::string FileId(int k) { return "soak/File" + std::to_string(k) + ".java"; }

  // Sends the request and checks the answer's id and error.
  bool Expect(const json& request, const json& wantErr, json* answer = nullptr) {
    const std::string line = server_.Ask(request.dump());
    if (line.empty()) return false;
    json got = json::parse(line, nullptr, false);
    if (got.is_discarded() || got["id"] != request["id"] || got["err"] != wantErr) {
      std::printf("unexpected answer to %s: %s\n", request.dump().substr(0, 200).c_str(), line.substr(0, 300).c_str());
      return false;
    }
    if (answer) *answer = std::move(got);
    return true;
  }

  bool Predict(const std::string& id, int k) {
    FileState& f = files_state_[k];
    std::string code;
    std::string offset = "0";
    if (f.text.empty() || f.text.size() > 1500) f.text = kHeads[k % 3];
    if (k == lastFile_) {
      // A keystroke in the file the server holds: send only the new tail.
      offset = std::to_string(f.text.size());
      code = std::string(1, kTyping[typed_++ % (sizeof kTyping - 1)]);
      f.text += code;
    } else {
      f.text += kTyping[typed_++ % (sizeof kTyping - 1)];
      code = f.text;
    }
    json req = {{"type", "predict"}, {"id", id}, {"ext", "java"}, {"code", code}, {"offset", offset},
                {"md5", MD5(f.text).hexdigest()}, {"fileid", FileId(k)}, {"rt", ""}};
    if (rng_.next() % 30 == 0) {
      // The editor and the server disagree: "Conflict", then the whole text.
      json wrong = req;
      wrong["md5"] = MD5(f.text + "?").hexdigest();
      if (!Expect(wrong, "Conflict")) return false;
      ++conflicts_;
      req["code"] = f.text;
      req["offset"] = "0";
    }
    lastFile_ = k;
    ++completions_;
    return Expect(req, 0);
  }

  bool OneRequest(int i) {
    const std::string id = "r" + std::to_string(i);
    const int k = static_cast<int>(rng_.next() % static_cast<uint32_t>(files_));
    const uint32_t kind = rng_.next() % 100;
    if (kind < 55) {
      // Mostly the same file as before, as typing is.
      return Predict(id, rng_.next() % 4 == 0 || lastFile_ < 0 ? k : lastFile_);
    }
    ++others_;
    if (kind < 70) {
      return Expect({{"type", "tokenize"}, {"id", id}, {"ext", "java"}, {"fileid", FileId(k)},
                     {"data", "count total  value"}},
                    0);
    }
    if (kind < 80) {
      return Expect({{"type", "changedEvent"}, {"id", id}, {"ext", "java"}, {"fileid", FileId(k)},
                     {"code", kHeads[k % 3]}, {"projectRoot", server_.Folder()}},
                    0);
    }
    if (kind < 90) return Expect({{"type", "status"}, {"id", id}}, 0);
    return Expect({{"type", "ping"}, {"id", id}}, 0);
  }

  int requests_;
  int files_;
  e2e::ServerProcess server_;
  std::vector<FileState> files_state_;
  int lastFile_ = -1;
  size_t typed_ = 0;
  Lcg rng_;
  int completions_ = 0, conflicts_ = 0, others_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (requests < 10 || files < 1) {
    std::fprintf(stderr, "usage: bench_soak [requests >= 10] [files >= 1]\n");
    return 2;
  }
  return Soak(requests, files).Run();
}
