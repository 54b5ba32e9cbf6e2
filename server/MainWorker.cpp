#include "server/MainWorker.h"

#include <ctime>
#include <stdexcept>

#include "engine/predict.h"
#include "server/CodeStore.h"
#include "server/PredictionContext.h"
#include "server/Stats.h"
#include "server/guessModel.h"
#include "text/Utf8String.h"
#include "text/pch.h"
#include "text/time_util.h"

using nlohmann::json;

namespace {

// Room for the words a completion appends to the text before the cursor.
constexpr size_t kCompletionRoomBytes = 4096;

// The fallback covers an absent key only. A present value that is not a string, null included,
// throws the JSON library's type error.
std::string optionalString(const json& request, const char* key, const char* fallback) {
  return request.value(key, std::string(fallback));
}

}  // namespace

std::shared_ptr<PredictionContext> contextOf(const json& request, ContextMap& contexts) {
  auto it = contexts.find(request.at("ext").get<std::string>());
  if (it == contexts.end()) throw std::runtime_error("Ext not init");
  return it->second;
}

MainWorker::MainWorker(json* request, std::shared_ptr<PredictionContext> context, ContextMap* contexts,
                       CompletionSearch search)
    : request(request), context(std::move(context)), contexts(contexts), search(std::move(search)) {}

void MainWorker::operator()() { Work(); }

void MainWorker::Work() {
  try {
    Serve();
  } catch (const StoreException&) {
    // The store has logged why ("file expired" or "md5 not match").
    error = std::make_shared<std::string>("Conflict");
  } catch (const std::exception& e) {
    error = std::make_shared<std::string>(e.what());
    *mylogStream << e.what() << std::endl;
  } catch (...) {
    error = std::make_shared<std::string>("unknown failure");
    logLine("unknown failure");
  }
}

void MainWorker::Serve() {
  json& req = *request;
  // The fragment is moved out of the request (nothing reads it again), and
  // only the store keeps a character table: a large text is held as few
  // times as may be.
  json& code = req.at("code");
  if (!code.is_string()) code.get<std::string>();  // fails as every ill-typed key does
  std::string text = std::move(code.get_ref<std::string&>());
  const std::string md5 = req.at("md5").get<std::string>();
  const int offset = parseStoreOffset(req.at("offset").get<std::string>());
  PredictionContext::cs.GetCodeBytes(text, offset, md5);
  // The search appends the words it completes to the text. Room for them
  // now, while no other copy of a large text is being made, spares a copy
  // of the whole text at its first word, when the analysis holds its own.
  text.reserve(text.size() + kCompletionRoomBytes);

  {
    Utf8String after(optionalString(req, "laterCode", ""));
    const std::string laterMd5 = optionalString(req, "laterMd5", "");
    const int laterOffset = parseStoreOffset(optionalString(req, "laterOffset", "0"));

    // The store keeps the text after the cursor reversed, so the characters
    // it keeps from its start are the end of the document. The rebuilt text
    // serves only the digest check (the analysers get the request's own
    // fragment), so the store takes this one over and gives none back.
    const std::clock_t reverseStart = std::clock();
    after.reverse();
    PredictionContext::csLater.Update(std::move(after), laterOffset, laterMd5);
    *mylogStream << "reverseT took " << cpuMsSince(reverseStart) << "ms" << std::endl;
  }

  std::string fileid = optionalString(req, "fileid", "");
  const ModelInfo* info = guessModel(fileid, text, context->model);
  output = std::make_shared<json>();

  std::string realExt = req.at("ext").get<std::string>();
  if (info != nullptr) {
    auto special = contexts->find(info->ext);
    if (special != contexts->end()) {
      // A loaded specialised model answers without further notice.
      context = special->second;
      realExt = special->first;
      info = nullptr;
    }
  }

  std::shared_ptr<json> result = search(*context, text, req);
  if (!result) throw std::runtime_error("completion search gave no answer");
  if (info != nullptr) (*result)["profModel"] = info->toJson();
  (*result)["realProfModel"] = realExt;
  output = result;

  // The search shortens and extends its text; the record holds the text
  // before the cursor as it was completed, which the store still holds. It
  // is copied only when there is a record to take it, and the search's
  // text, not needed any more, is let go first.
  Stats& stats = processStats();
  if (stats.On()) {
    std::string().swap(text);
    std::string completed = PredictionContext::cs.Text().raw;
    stats.record(completed, fileid, *result);
  }
}

void servePredict(json& request, const std::string& id, ContextMap& contexts, const CompletionSearch& search) {
  const std::clock_t start = std::clock();
  MainWorker worker(&request, contextOf(request, contexts), &contexts, search);
  worker.Work();
  // Test the error first: after a failure the output can still be set, for instance to the null
  // JSON value that Serve stores before the search.
  if (std::shared_ptr<std::string> error = worker.GetError()) {
    respondError(*error, id);
  } else {
    respond(*worker.GetOutput(), id);
  }
  *mylogStream << "response time: " << cpuMsSince(start) << "ms" << std::endl;
}

void handlePredict(json& request, const std::string& id, ContextMap& contexts) {
  servePredict(request, id, contexts, predict);
}
