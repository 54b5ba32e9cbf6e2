// The statistics recorder against small "stats" programs written by the
// tests: one that keeps every record line, one that exits at once, ones that
// never answer, and a directory in the program's place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/Stats.h"
#include "tests/server/TempDir.h"

namespace {

using nlohmann::json;

// An upper bound for the polling loops, in milliseconds. A passing test stops polling as soon as
// its condition holds, so a large value costs time only on failure.
constexpr int kWaitMs = 10000;

class StatsTest : public ::testing::Test {
 protected:
  // A program that appends each record line to records.txt and answers it.
  std::string WriteRecorder() {
    // The line is appended before the answer is printed, so an answered record is already in the
    // file. The sed pattern takes the digits after "id": and its opening quote keeps "fileid":
    // from matching. An empty line ends the program.
    return WriteProgram("#!/bin/sh\n"
                        "while IFS= read -r line; do\n"
                        "  [ -z \"$line\" ] && exit 0\n"
                        "  printf '%s\\n' \"$line\" >> '" + dir_.file("records.txt") + "'\n"
                        "  id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\\([0-9][0-9]*\\).*/\\1/p')\n"
                        "  printf '{\"id\":%s}\\n' \"$id\"\n"
                        "done\n");
  }

  std::string WriteProgram(const std::string& body) {
    const std::string path = dir_.file("stats");
    // The temporary stream is closed at the end of this statement, so the program is complete on
    // disk before anyone can start it.
    std::ofstream(path) << body;
    chmod(path.c_str(), 0755);
    return path;
  }

  std::vector<json> Records() {
    std::vector<json> out;
    std::ifstream in(dir_.file("records.txt"));
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }

  // Waits, bounded, until the recorder has handled n records.
  static bool WaitHandled(const Stats& stats, uint64_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (stats.Handled() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Taking the arguments by value gives record named objects to work with, so tests can pass
  // literals and brace lists.
  static void Record(Stats& stats, std::string code, std::string fileid, json result) {
    stats.record(code, fileid, result);
  }

  server_test::TempDir dir_;
};

TEST_F(StatsTest, OffWithoutAProgram) {
  Stats stats(dir_.file("stats"));
  EXPECT_FALSE(stats.On());
  // Recording while off must be harmless and must not count as handled.
  Record(stats, "code", "A.java", {{"full", "x"}});
  EXPECT_EQ(stats.Handled(), 0u);
}

TEST_F(StatsTest, DanglingLinkIsNoProgram) {
  // The link itself exists but its target does not, so the check for a program has to follow
  // links.
  ASSERT_EQ(symlink(dir_.file("missing").c_str(), dir_.file("stats").c_str()), 0);
  Stats stats(dir_.file("stats"));
  EXPECT_FALSE(stats.On());
}

TEST_F(StatsTest, SendsRecordsInOrder) {
  Stats stats(WriteRecorder());
  ASSERT_TRUE(stats.On());
  struct Case {
    const char* code;
    const char* fileid;
    const char* result;
  };
  const Case kCases[] = {
      {"class A {", "A.java", R"({"full":"}","realProfModel":"java"})"},
      {"", "", R"({})"},
      {"x = \"é\"\n", "B.js", R"({"cuts":[],"profModel":{"display":"Android"}})"},
      {"int i", "A.java", R"({"full":" = 0;"})"},
  };
  for (const Case& c : kCases) Record(stats, c.code, c.fileid, json::parse(c.result));
  // The worker runs on its own, so records.txt may be read only after all the records have been
  // handled.
  ASSERT_TRUE(WaitHandled(stats, std::size(kCases)));

  std::vector<json> got = Records();
  ASSERT_EQ(got.size(), std::size(kCases));
  for (size_t i = 0; i < got.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.code);
    EXPECT_EQ(got[i]["data"], c.code);
    EXPECT_EQ(got[i]["fileid"], c.fileid);
    EXPECT_EQ(got[i]["results"], json::parse(c.result));
    EXPECT_TRUE(got[i]["id"].is_number_unsigned());
    // Exactly data, fileid, results and id: an extra key would fail. The value of the id is left
    // open beyond being an unsigned number.
    EXPECT_EQ(got[i].size(), 4u);
  }
}

TEST_F(StatsTest, RecordIsACopy) {
  Stats stats(WriteRecorder());
  std::string code = "a";
  std::string fileid = "f";
  json result = {{"full", "1"}};
  stats.record(code, fileid, result);
  // The worker may not have sent the record yet, so changes made now would show up in the file if
  // it had kept references to the caller's objects.
  code = "changed";
  result["full"] = "2";
  ASSERT_TRUE(WaitHandled(stats, 1));
  std::vector<json> got = Records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"], "a");
  EXPECT_EQ(got[0]["results"]["full"], "1");
}

TEST_F(StatsTest, FailingProgramsNeverStopTheWorker) {
  struct Case {
    const char* name;
    bool directory;
    const char* body;
  };
  // A null body means that the script is written without chmod and so lacks the execute bit.
  const Case kCases[] = {
      {"a directory", true, ""},
      {"exits at once", false, "#!/bin/sh\nexit 3\n"},
      {"closes its output", false, "#!/bin/sh\ncat > /dev/null\n"},
      {"reads and never answers", false, "#!/bin/sh\nwhile IFS= read -r l; do :; done\n"},
      {"answers garbage", false, "#!/bin/sh\nwhile read -r l; do echo 'not json'; done\n"},
      {"not executable", false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_test::TempDir dir;
    const std::string path = dir.file("stats");
    if (c.directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (c.body == nullptr) {
      std::ofstream(path) << "#!/bin/sh\n";
    } else {
      std::ofstream(path) << c.body;
      chmod(path.c_str(), 0755);
    }
    Stats stats(path);
    // On is true even for a directory or a script that cannot be run: it tells that something is
    // at the path, not that it works.
    ASSERT_TRUE(stats.On());
    // Set before the first record, so that the programs that never answer use up these waits
    // instead of the longer defaults.
    stats.SetDefaultWaits(300, 100);
    for (int i = 0; i < 3; ++i) Record(stats, "code", "f", {{"i", i}});
    // Handled counts records that failed too; otherwise this wait would run into its deadline.
    EXPECT_TRUE(WaitHandled(stats, 3));
  }
}

TEST_F(StatsTest, StopsWithARecordInFlight) {
  // A program that reads every record and never answers: the first record
  // waits on the executor's start wait (30 s) while the others queue. The
  // recorder must end at once, drop all of them and end the program. The
  // program skips the empty line the executor sends before its kill (it
  // races the kill, and is no record), and stays until it is killed.
  const std::string seen = dir_.file("seen.txt");
  const std::string pidFile = dir_.file("pid.txt");
  // Created with new so that the test can choose and time the moment of destruction.
  Stats* stats = new Stats(WriteProgram("#!/bin/sh\n"
                                        "echo $$ > '" + pidFile + "'\n"
                                        "while IFS= read -r line; do\n"
                                        "  [ -z \"$line\" ] && continue\n"
                                        "  printf '%s\\n' \"$line\" >> '" + seen + "'\n"
                                        "done\n"));
  ASSERT_TRUE(stats->On());
  for (int i = 0; i < 3; ++i) Record(*stats, "code", "f", {{"i", i}});
  auto seenText = [&] {
    std::ifstream in(seen);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // getline also counts a last line without its newline, so a count of 1 may be seen while the
  // script is still writing that line.
  auto lines = [&] {
    std::istringstream in(seenText());
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  };
  auto until = [](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  // Without this wait the recorder could be deleted before the worker had sent anything, and the
  // test would not cover a record in flight.
  ASSERT_TRUE(until([&] { return lines() == 1; }));  // the first record is in flight
  int pid = 0;
  // The script writes its process id before it enters the read loop, so the number is there once a
  // record has been seen.
  std::ifstream(pidFile) >> pid;
  // A pid of 0 would make the kill check at the end address the test's own process group.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(stats->Handled(), 0u);

  // A hang check, not a speed test: waiting out the start wait takes 30 s.
  auto start = std::chrono::steady_clock::now();
  // The destructor has to break off the worker's wait for an answer; the time is taken around it
  // alone.
  delete stats;
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(tookMs, kWaitMs);
  // The queued records were dropped, not sent: only the first one arrived.
  const std::string text = seenText();
  EXPECT_EQ(lines(), 1u) << text;
  // Parsing without exceptions turns a cut-off line into a discarded value, so the comparison
  // below fails with the text shown instead of throwing.
  json first = json::parse(text.substr(0, text.find('\n')), nullptr, false);
  // The id is removed because the test does not fix its value.
  if (first.is_object()) first.erase("id");
  EXPECT_EQ(first, json({{"data", "code"}, {"fileid", "f"}, {"results", {{"i", 0}}}})) << text;
  // The program is ended and reaped.
  EXPECT_TRUE(until([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
}

class LockingQueueTest : public ::testing::Test {
 protected:
  LockingQueue<int> queue_;
};

TEST_F(LockingQueueTest, PopsInPushOrder) {
  for (int i = 0; i < 5; ++i) queue_.push(i);
  EXPECT_EQ(queue_.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    int got = -1;
    ASSERT_TRUE(queue_.waitAndPop(got));
    EXPECT_EQ(got, i);
  }
  EXPECT_EQ(queue_.size(), 0u);
}

TEST_F(LockingQueueTest, StopWakesAWaitingConsumer) {
  // Starts as true, so the false expected below can only come from waitAndPop.
  bool popped = true;
  std::thread consumer([&] {
    int got;
    popped = queue_.waitAndPop(got);
  });
  // stop may run before or after the consumer begins to wait; in both orders waitAndPop must
  // return false.
  queue_.stop();
  consumer.join();
  EXPECT_FALSE(popped);
}

TEST_F(LockingQueueTest, StopDropsItemsAndRefusesNewOnes) {
  queue_.push(1);
  queue_.stop();
  // A push after stop is dropped silently: the size stays 0 and nothing is thrown.
  queue_.push(2);
  EXPECT_EQ(queue_.size(), 0u);
  int got = 0;
  EXPECT_FALSE(queue_.waitAndPop(got));
}

TEST_F(LockingQueueTest, HandsItemsAcrossThreads) {
  std::vector<int> got;
  std::thread consumer([&] {
    int v;
    while (queue_.waitAndPop(v)) {
      got.push_back(v);
      // 999 is the last value pushed, so the consumer ends by itself and no stop is needed, which
      // could drop items still queued.
      if (v == 999) return;
    }
  });
  for (int i = 0; i < 1000; ++i) queue_.push(i);
  // After the join only this thread touches got, so it can be read without a lock.
  consumer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
