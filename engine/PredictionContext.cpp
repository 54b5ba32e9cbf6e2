/*
 * Sets up a context's switches and empty miss-rescue tables, and hands out analyser sets from one
 * process-wide cache, so that contexts asking for the same key share a set.
 */
#include "engine/PredictionContext.h"

#include <cstdlib>

#include "bridge/Analyzer.h"
#include "model/Session.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"

boost::compute::detail::lru_cache<std::string, std::shared_ptr<Analyzer>> PredictionContext::analysisCache(3);
std::shared_ptr<Analyzer> lastAnalyzer;
int32_t MEM_LEN = 128;

namespace {

// The value is not read: TWLNOSA=0 still turns saEnabled off.
bool envPresent(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

PredictionContext::PredictionContext()
    : missRescues(new MissRescues(),
                  [](MissRescues* map) {
                    // The map holds raw pointers, so each value must come from new and sit under
                    // one id only; a pointer stored twice would be deleted twice.
                    for (auto& entry : *map) delete entry.second;
                    delete map;
                  }),
      missRescueIds(std::make_shared<std::unordered_set<int>>()),
      debug(envPresent("TWLDEBUG")),
      debugExe(envPresent("TWLDEBUGEXE")),
      saForceWait(envPresent("TWLSAFORCEWAIT")),
      saEnabled(!envPresent("TWLNOSA")) {}

PredictionContext::~PredictionContext() = default;

std::shared_ptr<Analyzer> cachedAnalyzer(const std::string& language, const std::string& saServer,
                                         const std::string& saExecutor, const PredictionContext& ctx, bool enable) {
  Analyzer::AnalyzerConfig config;
  config.saServer = saServer;
  config.saExecutor = saExecutor;
  config.language = language;
  const std::string key = Analyzer::GetId(config);
  // A hit ignores `ctx` and `enable`: the set keeps what it was built with.
  if (PredictionContext::analysisCache.contains(key)) return *PredictionContext::analysisCache.get(key);
  auto analyzer = std::make_shared<Analyzer>(config, ShareDebugSwitch(ctx.debugExe), enable);
  PredictionContext::analysisCache.insert(key, analyzer);
  return analyzer;
}
