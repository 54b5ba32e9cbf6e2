#include "server/Stats.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "bridge/ProcessExecutor.h"
#include "text/pch.h"

Stats::Stats(const boost::filesystem::path& program)
    : queue(std::make_shared<Queue>()), handled(std::make_shared<std::atomic<uint64_t>>(0)) {
  boost::system::error_code ec;
  const boost::filesystem::file_status st = boost::filesystem::status(program, ec);
  if (!boost::filesystem::exists(st)) return;

  executor = std::make_shared<ProcessExecutor>("stats", program, std::make_shared<const bool>(false));
  try {
    worker = std::thread(&Stats::work, executor, queue, handled);
  } catch (...) {
    executor.reset();
    throw;
  }
}

Stats::~Stats() {
  queue->stop();
  // A record in flight is dropped, not waited for: closing the executor
  // releases the worker from a program that reads and never answers.
  if (executor) executor->Close();
  if (worker.joinable()) worker.join();
}

void Stats::record(std::string& code, std::string& fileid, nlohmann::json& result) {
  if (!executor) return;
  auto line = std::make_shared<nlohmann::json>(nlohmann::json::object());
  (*line)["data"] = std::move(code);  // the caller's copy, not read again
  (*line)["fileid"] = fileid;
  (*line)["results"] = result;
  queue->push(line);
}

void Stats::SetDefaultWaits(unsigned long long startMs, unsigned long long laterMs) {
  if (executor) executor->SetDefaultWaits(startMs, laterMs);
}

void Stats::work(std::shared_ptr<ProcessExecutor> executor, std::shared_ptr<Queue> queue,
                 std::shared_ptr<std::atomic<uint64_t>> handled) {
  bool failing = false;  // log only the first of a run of failures
  for (;;) {
    std::shared_ptr<nlohmann::json> record;
    try {
      if (!queue->waitAndPop(record)) return;
    } catch (...) {
      return;  // a broken lock: nothing more can be taken from the queue
    }
    try {
      // The answer, the program's reply or an error object, is dropped.
      executor->Execute(*record, false, 0);
      failing = false;
    } catch (const std::exception& e) {
      // The program could not be started (a directory, say): this record is
      // dropped, the next one tries again.
      if (!failing) *mylogStream << "stats record dropped: " << e.what() << std::endl;
      failing = true;
    } catch (...) {
      if (!failing) logLine("stats record dropped");
      failing = true;
    }
    handled->fetch_add(1);
  }
}

Stats& processStats() {
  static Stats stats;
  return stats;
}
