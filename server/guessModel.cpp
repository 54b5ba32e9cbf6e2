/*
 * Recognises from import lines which specialised model suits a file, and remembers the answer by
 * fileid. Guess tries the cache first, then searches the text, stores a match and sweeps old
 * entries when the cache has grown large. Cached just reads what Guess stored. The free functions
 * at the end share one process-wide cache; its methods take no lock, so callers must not use it
 * from several threads at once.
 */
#include "server/guessModel.h"

#include <algorithm>
#include <chrono>

namespace {

// Has to equal the "ext" that "init" loads the specialised context under, since MainWorker looks
// the context up by this text.
const char kSpringBoot[] = "springboot(Java)";
const char kAndroid[] = "android(Java)";

ModelInfo makeRow(const char* display, const char* ext, const char* en, const char* zh) {
  ModelInfo row;
  row.display = display;
  row.ext = ext;
  row.info["en-US"] = en;
  row.info["zh-CN"] = zh;
  return row;
}

std::unordered_map<std::string, ModelInfo> buildModelMap() {
  const ModelInfo rows[] = {
      makeRow("SpringBoot", kSpringBoot,
              "Spring Boot is a Java framework for building stand-alone Spring applications with little "
              "configuration.\n"
              "Our Spring Boot model was trained on a large body of open-source code and tuned for Spring Boot "
              "code. It completes with better accuracy and longer predictions than the regular Java model.",
              "Spring Boot 是一个 Java 框架，只需很少的配置就能构建独立运行的 Spring 应用。\n"
              "我们的 Spring Boot 模型在大量开源代码上训练，并针对 Spring Boot 代码做了调优。"
              "与常规 Java 模型相比，它的补全更准确，预测的内容也更长。"),
      makeRow("Android", kAndroid,
              "Android is an operating system for phones, tablets and other mobile devices.\n"
              "Our Android model was trained on a large body of open-source code and tuned for Android app code. "
              "It completes with better accuracy and longer predictions than the regular Java model.",
              "Android 是一个用于手机、平板电脑等移动设备的操作系统。\n"
              "我们的 Android 模型在大量开源代码上训练，并针对 Android 应用代码做了调优。"
              "与常规 Java 模型相比，它的补全更准确，预测的内容也更长。"),
      makeRow("WeChat MiniProgram", "wechat(Javascript)", "WeChat mini program model.", "微信小程序模型"),
  };
  std::unordered_map<std::string, ModelInfo> map;
  for (const ModelInfo& row : rows) map[row.ext] = row;
  return map;
}

}  // namespace

// Constant after start-up, so pointers to its values stay valid; Guess caches and returns such
// pointers.
const std::unordered_map<std::string, ModelInfo> modelMap = buildModelMap();

ModelInfo::~ModelInfo() = default;

nlohmann::json ModelInfo::toJson() const {
  nlohmann::json out = nlohmann::json::object();
  out["display"] = display;
  out["ext"] = ext;
  nlohmann::json texts;  // null when there are none
  // The first assignment turns the null value into an object.
  for (const auto& item : info) texts[item.first] = item.second;
  out["info"] = texts;
  return out;
}

int64_t GuessCache::WallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

GuessCache::GuessCache(Clock now, size_t sweepAbove)
    : now_(std::move(now)), sweepAbove_(sweepAbove), nextSweepAt_(sweepAbove) {}

// A held answer returns before model and text are examined, so it stands even if the import has
// since been deleted. A hit does not renew its time: the window runs from the guess, not from the
// last use.
const ModelInfo* GuessCache::Guess(const std::string& fileid, const std::string& text, const std::string& model) {
  const int64_t now = now_();
  auto held = entries_.find(fileid);
  // A clock that went back (the wall clock may be set) counts as within the
  // window, as the plain difference says.
  if (held != entries_.end() && now - held->second.time <= kGuessReuseMs) return held->second.info;
  if (model != "java") return nullptr;

  const char* ext = nullptr;
  // Spring is tested first, so a text with both imports counts as Spring Boot. The match may lie
  // anywhere in the text.
  if (text.find("import org.springframework.") != std::string::npos) {
    ext = kSpringBoot;
  } else if (text.find("import android.") != std::string::npos) {
    ext = kAndroid;
  } else {
    // Misses are not stored, so the next call searches again and can notice a newly typed import.
    // An expired entry for the file stays in place.
    return nullptr;
  }
  const ModelInfo* info = &modelMap.at(ext);
  entries_[fileid] = CacheResult{info, now};
  SweepIfLarge(now);
  return info;
}

// Ignores age: an expired entry is still returned until a sweep removes it. Stored pointers are
// never null, so null means nothing is held.
const ModelInfo* GuessCache::Cached(const std::string& fileid) const {
  auto held = entries_.find(fileid);
  return held == entries_.end() ? nullptr : held->second.info;
}

void GuessCache::SweepIfLarge(int64_t now) {
  // With sweepAbove_ 100, the 101st entry starts a sweep. If 80 survive, the next limit is 160; if
  // 30 survive, it is 100 again.
  if (entries_.size() <= nextSweepAt_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The exact opposite of the test in Guess, so an entry that could still be reused is not
    // erased.
    if (now - it->second.time > kGuessReuseMs) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // When most entries are fresh, wait for the cache to double before the
  // next sweep, so sweeping stays amortised constant per guess.
  nextSweepAt_ = std::max(sweepAbove_, 2 * entries_.size());
}

GuessCache& processGuessCache() {
  static GuessCache cache;
  return cache;
}

const ModelInfo* guessModel(std::string fileid, std::string text, std::string model) {
  return processGuessCache().Guess(fileid, text, model);
}

const ModelInfo* guessModelCache(std::string fileid) { return processGuessCache().Cached(fileid); }
