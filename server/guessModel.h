#pragma once
// Specialised-model guessing: recognises Spring Boot and Android files of a
// Java context by their imports, and remembers the guess per file for a
// short time.
//
// Main thread only: nothing here takes a lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

// One specialised model the plug-in can offer.
class ModelInfo {
 public:
  ~ModelInfo();

  // {"display": display, "ext": ext, "info": {locale: text, ...}}; "info" is
  // null when there are no texts.
  nlohmann::json toJson() const;

  std::string display;                                // display name
  std::string ext;                                    // the key of the model's context
  std::unordered_map<std::string, std::string> info;  // locale ("en-US", "zh-CN") -> description
};

// The specialised models by their ext: "springboot(Java)", "android(Java)",
// "wechat(Javascript)" (never guessed). Built before main runs; never changed.
extern const std::unordered_map<std::string, ModelInfo> modelMap;

// How long a guess answers for its file without looking at the text, in
// wall-clock milliseconds (a guess of age <= this is reused).
constexpr int64_t kGuessReuseMs = 9999;

// The remembered guesses, by the request's "fileid". Only successful guesses
// are stored. Expired entries (older than kGuessReuseMs) are swept out once
// the cache holds more than `sweepAbove` files, so that a long session over
// many files keeps it bounded: at most sweepAbove entries plus the guesses of
// the last kGuessReuseMs, and sweeping costs amortised constant time per
// guess. Below that size an expired guess is kept for Cached().
// Not thread-safe.
class GuessCache {
 public:
  // Milliseconds since the epoch.
  using Clock = std::function<int64_t()>;

  // The wall clock; the default.
  static int64_t WallClockMs();

  explicit GuessCache(Clock now = WallClockMs, size_t sweepAbove = 1024);

  // The guess for `fileid`: the remembered one when it is at most
  // kGuessReuseMs old (its time is not renewed), else, for model exactly
  // "java", the Spring Boot row when `text` contains
  // "import org.springframework.", else the Android row when it contains
  // "import android.", else null (an older entry of fileid stays). A new
  // guess replaces the file's entry. The result points into modelMap.
  const ModelInfo* Guess(const std::string& fileid, const std::string& text, const std::string& model);

  // The remembered guess of fileid whatever its age, unless it was swept out;
  // null when there is none.
  const ModelInfo* Cached(const std::string& fileid) const;

  size_t size() const { return entries_.size(); }

 private:
  struct CacheResult {
    const ModelInfo* info;
    int64_t time;  // ms since the epoch
  };

  void SweepIfLarge(int64_t now);

  Clock now_;
  size_t sweepAbove_;
  size_t nextSweepAt_;
  std::unordered_map<std::string, CacheResult> entries_;
};

// The process-wide cache that guessModel and guessModelCache use.
GuessCache& processGuessCache();

// processGuessCache().Guess(fileid, text, model). `text` is the whole text
// before the cursor, `model` the context's model name.
const ModelInfo* guessModel(std::string fileid, std::string text, std::string model);

// processGuessCache().Cached(fileid).
const ModelInfo* guessModelCache(std::string fileid);
