#pragma once
// Language contexts and model loading.
//
// A PredictionContext is one loaded language context: the main model
// (vocabulary, settings, session), for subword models also the codec, the
// piece vocabulary and an optional base model, an optional unknown-word
// completer, the sort-filter and miss-rescue tables, the language and model
// names, and four switches read from the environment when it is created.
// "init" builds one with loadModel and stores it in the context map; it is
// not changed afterwards, so the workers of a completion request may read it
// without locks through the shared pointers.
//
// "init" request keys (string values; an optional path "none" or "" is absent):
//   "data" (required)   main model container; its folder holds "pkg" and "bpe_freq.txt"
//   "ext" (required)    the context's key
//   "model" (required), "lang" (required)
//   "baseModel"         base model container, read only for subword models
//   "unk_completer"     unknown-word completer container
//   "sort_filter"       JSON object: candidate word -> array of strings
//   "missrescues"       JSON object: vocabulary token -> any JSON value
//   "model_type"        "normal" (default), "copynet_single_bpe_token", "copynet_full_bpe_word"
#include <string>

#include <nlohmann/json.hpp>

#include "engine/PredictionContext.h"
#include "server/CodeStore.h"
#include "server/requestLoop.h"

// Loads the context that the "init" request describes and stores it in
// contexts under "ext". Returns 0 when loaded, 1 when the main container
// cannot be opened, -1 when "ext" already names a loaded context (the graph
// read for it is freed); the map is unchanged for 1 and -1.
// Throws std::exception with a message for every other failure: a required
// key absent or not a string, a truncated container (ContainerError), a
// "baseModel" that cannot be opened, settings with fewer than eight fields or
// with n_layer, d_model or mem_len <= 0, a graph or codec that does not load,
// a table file that cannot be read or has the wrong shape. A failure leaves
// neither the context map nor MEM_LEN changed. Main thread only.
int loadModel(const nlohmann::json& request, ContextMap& contexts);

// Starts, in the background, the analysers that the completions of `ctx`
// ask by default (the "default" set of its language), so that the first
// completion finds them running: only for a context with a subword codec
// (the only kind whose completions ask analysers) and with analysis on.
// Returns at once.
void warmAnalysers(const PredictionContext& ctx);

// The "init" request: loadModel; answers {"err":0,"id":id}, or
// "Data file error" for results 1 and -1, then warms the new context's
// analysers (warmAnalysers). Other failures are thrown to the request loop,
// which answers them with their message.
void handleInit(nlohmann::json& request, const std::string& id, ContextMap& contexts);

// The "getvocab" request: {"data": the tokens of the context's vocabulary in
// id order} for a loaded context with a subword codec, else "Ext not init".
void handleGetVocab(nlohmann::json& request, const std::string& id, ContextMap& contexts);
