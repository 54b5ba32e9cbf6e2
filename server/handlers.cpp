/*
 * Answers three kinds of request from state that completion requests leave behind: the remembered
 * guesses, PredictionContext::analysisCache and lastAnalyzer. Tokenizing and change events first
 * resolve their context through contextOf, while the status answer needs none. Each handler builds
 * a JSON object and ends in respond, so an exception on the way passes up to the request loop
 * before any answer is written.
 */
#include "server/handlers.h"

#include <memory>
#include <vector>

#include "bridge/Analyzer.h"
#include "engine/split.h"
#include "server/MainWorker.h"
#include "server/PredictionContext.h"
#include "server/guessModel.h"

using nlohmann::json;

void handleTokenize(json& request, const std::string& id, ContextMap& contexts) {
  std::shared_ptr<PredictionContext> ctx = contextOf(request, contexts);
  const std::string fileid = request.value("fileid", std::string());

  // The age of the guess does not count here, so a file can keep its specialised codec after
  // kGuessReuseMs has passed.
  const ModelInfo* info = guessModelCache(fileid);
  if (info != nullptr && ctx->bpe) {
    auto special = contexts.find(info->ext);
    // The replacement context may have no codec of its own, which is why ctx->bpe is tested again
    // below.
    if (special != contexts.end()) ctx = special->second;
  }

  json lists = json::array();
  if (ctx->bpe) {
    const std::string text = request.at("data").get<std::string>();
    size_t start = 0;
    // For "a  b" (size 4) start goes 0, 2, 3, 5: "a" is split, the empty piece at 2 is skipped,
    // "b" is split, and 5 ends the loop. Tabs and line breaks stay inside a word.
    while (start <= text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) {
        std::vector<std::string> pieces;
        splitWord(text.substr(start, end - start), ctx->bpe, pieces);
        lists.push_back(pieces);
      }
      start = end + 1;
    }
  }
  json answer = {{"data", lists}};
  respond(answer, id);
}

void handleChangedEvent(json& request, const std::string& id, ContextMap& contexts) {
  std::shared_ptr<PredictionContext> ctx = contextOf(request, contexts);
  // "nosa" is read only when analysis is on for the context.
  if (ctx->saEnabled && request.value("nosa", std::string("false")) != "true") {
    // Either side can turn waiting on; a request cannot turn off a context's saForceWait.
    const bool forceWait = request.value("saForceWait", std::string("false")) == "true" || ctx->saForceWait;
    const std::string fileid = request.at("fileid").get<std::string>();
    const std::string projectRoot = request.value("projectRoot", std::string());
    const std::string code = request.at("code").get<std::string>();
    Analyzer::AnalyzerConfig config;
    config.saServer = request.value("saServer", std::string("default"));
    config.saExecutor = request.value("saExecutor", std::string("none"));
    config.language = ctx->lang;
    const std::string key = Analyzer::GetId(config);
    // Change events go only to analysers a completion request has started.
    if (PredictionContext::analysisCache.contains(key)) {
      boost::optional<std::shared_ptr<Analyzer>> analyzer = PredictionContext::analysisCache.get(key);
      if (analyzer && *analyzer) (*analyzer)->SendChangedEvent(code, projectRoot, fileid, forceWait);
    }
  }
  json answer = {{"done", true}};
  respond(answer, id);
}

void handleStatus(json& request, const std::string& id, ContextMap& contexts) {
  json status = json::object();
  if (lastAnalyzer) {
    std::pair<Status, json> state = lastAnalyzer->GetStatus2();
    status["status"] = static_cast<int32_t>(state.first);
    status["tasks"] = state.second;
  } else {
    status["status"] = static_cast<int32_t>(Status::initialized);
  }
  json answer = {{"status", status}};
  respond(answer, id);
}
