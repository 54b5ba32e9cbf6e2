// make_model_container: writes a model folder that the server's "init" loads.
//
//   make_model_container --out DIR --vocab FILE --graph FILE --settings TEXT
//       [--layout 1000|1001|1001-nomarker|legacy] [--name model.bin]
//       [--output-name NAME] [--file-name-input]
//       [--subword-model FILE --raw-vocab FILE] [--pkg FILE] [--bpe-freq FILE]
//
// --vocab and the subword files are copied byte for byte; --settings is the
// settings text itself ("2 16 16 2 8 32 8 64"). Prints the container path.
// Exits 2 on a usage error, 1 when a file cannot be read or written.
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tools/container/ContainerWriter.h"
#include "tools/ToolSupport.h"

namespace {

int usage(const std::string& why) {
  std::cerr << "make_model_container: " << why << "\n"
            << "usage: make_model_container --out DIR --vocab FILE --graph FILE --settings TEXT\n"
               "  [--layout 1000|1001|1001-nomarker|legacy] [--name model.bin] [--output-name NAME]\n"
               "  [--file-name-input] [--subword-model FILE --raw-vocab FILE] [--pkg FILE] [--bpe-freq FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  bool fileNameInput = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--file-name-input") {
      fileNameInput = true;
    } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
      opts[arg.substr(2)] = argv[++i];
    } else {
      return usage("bad argument " + arg);
    }
  }
  for (const char* required : {"out", "vocab", "graph", "settings"}) {
    if (!opts.count(required)) return usage(std::string("missing --") + required);
  }
  if (opts.count("subword-model") != opts.count("raw-vocab")) {
    return usage("--subword-model and --raw-vocab go together");
  }
  try {
    containerwriter::ModelFolder folder;
    folder.layout = containerwriter::parseLayout(opts.count("layout") ? opts["layout"] : "1001");
    if (opts.count("name")) folder.containerName = opts["name"];
    folder.parts.vocabText = readWholeFile(opts["vocab"]);
    folder.parts.graph = readWholeFile(opts["graph"]);
    folder.parts.settingsText = opts["settings"];
    folder.parts.outputName = opts.count("output-name") ? opts["output-name"] : "";
    folder.parts.fileNameInput = fileNameInput;
    if (opts.count("subword-model")) {
      folder.parts.subword = true;
      folder.parts.subwordModel = readWholeFile(opts["subword-model"]);
      folder.parts.rawVocab = readWholeFile(opts["raw-vocab"]);
    }
    if (opts.count("pkg")) folder.pkg = readWholeFile(opts["pkg"]);
    if (opts.count("bpe-freq")) folder.bpeFreq = readWholeFile(opts["bpe-freq"]);
    std::cout << containerwriter::writeModelFolder(opts["out"], folder) << std::endl;
  } catch (const std::invalid_argument& e) {
    return usage(e.what());
  } catch (const std::exception& e) {
    std::cerr << "make_model_container: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
