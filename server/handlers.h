#pragma once
// The "tokenize", "changedEvent" and "status" requests. Each reads its keys
// (required ones must be present and hold strings), answers through respond,
// and throws to the request loop on failure (which answers the failure's
// message). An "ext" that names no loaded context fails with "Ext not init".
// Main thread only.
#include <string>

#include <nlohmann/json.hpp>

#include "server/requestLoop.h"

// "tokenize": {"data": [[pieces of word 1], [pieces of word 2], ...]}, the
// words being the non-empty pieces of "data" between blanks (' '), each split
// by the context's codec. A file that an earlier completion recognised as a
// specialised one (the remembered guess of "fileid") is split by that
// model's codec when its context is loaded and the request's context has a
// codec. A context without a codec answers {"data": []} without reading
// "data".
void handleTokenize(nlohmann::json& request, const std::string& id, ContextMap& contexts);

// "changedEvent": forwards the edited file to the analyser set that a
// completion request has already started for the same "saServer",
// "saExecutor" and language, unless the context has static analysis off or
// "nosa" is "true". Never starts an analyser. Answers {"done": true}.
void handleChangedEvent(nlohmann::json& request, const std::string& id, ContextMap& contexts);

// "status": {"status": {"status": n, "tasks": [...]}} of the analyser set
// the latest completion request used, or {"status": {"status": 2}} before
// the first one.
void handleStatus(nlohmann::json& request, const std::string& id, ContextMap& contexts);
