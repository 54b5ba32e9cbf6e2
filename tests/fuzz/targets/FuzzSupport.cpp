/*
 * Gives the fuzz targets their shared ground: a table that pairs names with entry points, the
 * cutting of one input into parts, and a quiet process with its own temporary folder. setUpProcess
 * must run before the first ScratchFolder is made, because scratch paths are built on the folder
 * name it stores, which is empty until then.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <streambuf>

#include "server/requestLoop.h"
#include "tests/fuzz/targets/FuzzTargets.h"
#include "text/pch.h"

namespace fuzz {

const char kPartSeparator[] = "\n@@\n";

const Target kTargets[] = {
    {"container", containerInput}, {"load_model", loadModelInput}, {"codec", codecInput},
    {"vocab", vocabInput},         {"graph", graphInput},          {"request", requestInput},
    {"docstore", docStoreInput},   {"answer", answerInput},
};
const size_t kNumTargets = sizeof(kTargets) / sizeof(kTargets[0]);

std::vector<std::string> splitParts(const uint8_t* data, size_t size, size_t count) {
  std::string all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  const size_t sepLen = std::strlen(kPartSeparator);
  size_t at = 0;
  // Adding 1 to the size, rather than subtracting from count, keeps a count of 0 from wrapping
  // around.
  while (parts.size() + 1 < count) {
    size_t next = all.find(kPartSeparator, at);
    if (next == std::string::npos) break;
    parts.push_back(all.substr(at, next - at));
    at = next + sepLen;
  }
  parts.push_back(all.substr(at));
  // Pads with empty parts when separators ran out: "a" with count 3 gives "a", "", "".
  parts.resize(count);
  return parts;
}

namespace {

// A stream buffer that drops everything.
class NullBuffer : public std::streambuf {
 protected:
  // Returning EOF would signal failure and set the stream's badbit, so EOF is answered with 0.
  int overflow(int c) override { return c == EOF ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string& processFolder() {
  static std::string folder;
  return folder;
}

}  // namespace

void setUpProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static, since mylogStream keeps pointing at the stream after this lambda returns.
    static NullBuffer nullBuffer;
    static std::ostream quiet(&nullBuffer);
    mylogStream = &quiet;
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      // A request naming /dev/stdin must not wait for a terminal.
      dup2(devNull, 0);
      setAnswerFd(devNull);
    }
    prepareProcess();
    // Graphs may ask for at most 1 MB per tensor and 16 MB per run, so that a run stays fast
    // under the sanitizers; the analysers are never started.
    setenv("VELLPORT_TF_MAX_TENSOR_BYTES", "1M", 1);
    setenv("VELLPORT_TF_MAX_RUN_BYTES", "16M", 1);
    setenv("TWLNOSA", "1", 1);
    char pattern[] = "/tmp/vellport-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern must be a writable array and afterwards holds
    // the real name.
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
    // This first use builds the static string before atexit is called, so it is destroyed only
    // after the handler has read it.
    processFolder() = pattern;
    if (chdir(pattern) != 0) throw std::runtime_error("cannot enter the temporary folder");
    // The folder goes when the process ends normally.
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(processFolder(), ec);
    });
  });
}

ScratchFolder::ScratchFolder() {
  static std::atomic<unsigned> next{0};
  path_ = processFolder() + "/s" + std::to_string(next++);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchFolder::write(const std::string& name, const std::string& bytes) const {
  const std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace fuzz
