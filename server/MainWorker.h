#pragma once
// The completion request worker: serves one "predict" request.
//
// "predict" keys read here (the completion search reads its own options):
//   "code" (required)       fragment of the text before the cursor
//   "md5" (required)        MD5 of the whole text before the cursor; "" skips the check
//   "offset" (required)     decimal text: characters of the stored text kept before "code"
//   "laterCode" ("")        fragment of the text after the cursor, in document order
//   "laterMd5" ("")         MD5 of the whole text after the cursor, reversed by characters
//   "laterOffset" ("0")     characters at the end of the document that are kept
//   "fileid" ("")           the file: key of the model guess and of the statistics record
//   "ext" (required)        the context that answers, unless a guess switches it
// Answer keys added to the search's answer: "realProfModel" (the ext of the
// context that answered) and, when a specialised model was recognised but is
// not loaded, "profModel" (its description).
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/requestLoop.h"

class PredictionContext;

// The completion search: the answer for `code` (the whole text before the
// cursor) in `ctx`, or an exception with a message. A null answer counts as a
// failure.
using CompletionSearch =
    std::function<std::shared_ptr<nlohmann::json>(PredictionContext& ctx, std::string& code, nlohmann::json& request)>;

class MainWorker {
 public:
  // Keeps the pointers; `request` and `contexts` must outlive the worker.
  // `search` is the completion search to run.
  MainWorker(nlohmann::json* request, std::shared_ptr<PredictionContext> context, ContextMap* contexts,
             CompletionSearch search);

  // Rebuilds the text around the cursor through the two document stores
  // (PredictionContext::cs before the cursor, PredictionContext::csLater
  // after it, kept reversed), switches to a loaded specialised context when
  // the guess names one, runs the search, adds "profModel"/"realProfModel",
  // and queues the statistics record. Never throws: a store failure sets the
  // error "Conflict"; any other failure sets the error to its own message
  // (also logged). A failed request records no statistics. The stores keep
  // what the failing step left.
  void Work();

  // Runs Work().
  void operator()();

  // The answer: null before Work, a null JSON value once Work has started,
  // the completion answer when it succeeded.
  std::shared_ptr<nlohmann::json> GetOutput() const { return output; }
  // The error text; null unless Work failed. When set it is the answer.
  std::shared_ptr<std::string> GetError() const { return error; }

 private:
  void Serve();

  nlohmann::json* request;
  std::shared_ptr<PredictionContext> context;
  ContextMap* contexts;
  std::shared_ptr<nlohmann::json> output;
  std::shared_ptr<std::string> error;
  CompletionSearch search;
};

// The context of the request's "ext". Throws the JSON library's error when
// "ext" is absent or not a string, and std::runtime_error("Ext not init")
// when no context of that key is loaded.
std::shared_ptr<PredictionContext> contextOf(const nlohmann::json& request, ContextMap& contexts);

// The "predict" request with the given search: runs a MainWorker for the
// context of "ext", answers with its error or its answer, then logs
// "response time: <N>ms" (processor milliseconds). Throws as contextOf does
// before anything else happens.
void servePredict(nlohmann::json& request, const std::string& id, ContextMap& contexts, const CompletionSearch& search);

// The "predict" request: servePredict with the completion search `predict`.
void handlePredict(nlohmann::json& request, const std::string& id, ContextMap& contexts);
