// subword_codec: the codec's command-line front ends.
//
//   subword_codec vocab  --model FILE --raw-vocab FILE [--verbose]
//   subword_codec encode --model FILE --raw-vocab FILE [--output-type id|subword]
//                        [--stream] [--bos] [--eos] [--reverse] [--dropout P] [--threads N]
//   subword_codec decode --model FILE --raw-vocab FILE [--ignore ID[,ID...]]
//
// vocab lists "id<TAB>piece" lines; encode reads lines of blank-separated
// raw words from standard input and writes one line of pieces (or ids with
// --output-type id) each; decode reads lines of ids and writes their text.
// Exits 2 on a usage error, 1 when the model cannot be loaded or a line
// fails (the message on standard error).
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>

#include "text/bpe.h"

namespace {

int usage(const std::string& why) {
  std::cerr << "subword_codec: " << why << "\n"
            << "usage: subword_codec vocab|encode|decode --model FILE --raw-vocab FILE [options]\n"
               "  vocab:  [--verbose]\n"
               "  encode: [--output-type id|subword] [--stream] [--bos] [--eos] [--reverse]\n"
               "          [--dropout P] [--threads N]\n"
               "  decode: [--ignore ID[,ID...]]\n";
  return 2;
}

int fail(const subtok::Status& status) {
  std::cerr << "subword_codec: " << status.error_message() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) return usage("missing command");
    const std::string command = argv[1];
    if (command != "vocab" && command != "encode" && command != "decode") {
      return usage("unknown command " + command);
    }
    std::map<std::string, std::string> opts;
    std::unordered_set<std::string> flags;
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--verbose" || arg == "--stream" || arg == "--bos" || arg == "--eos" || arg == "--reverse") {
        flags.insert(arg);
      } else if (arg == "--model" || arg == "--raw-vocab" || arg == "--output-type" || arg == "--dropout" ||
                 arg == "--threads" || arg == "--ignore") {
        if (i + 1 >= argc) return usage(arg + " needs a value");
        opts[arg] = argv[++i];
      } else {
        return usage("unknown argument " + arg);
      }
    }
    if (!opts.count("--model") || !opts.count("--raw-vocab")) return usage("--model and --raw-vocab are required");
    int threads = 1;
    if (opts.count("--threads")) threads = std::atoi(opts["--threads"].c_str());
    subtok::Status status;
    std::unique_ptr<subtok::BaseEncoder> encoder =
        subtok::BaseEncoder::loadFromFile(opts["--model"], opts["--raw-vocab"], threads, &status);
    if (!status.ok()) return fail(status);

    if (command == "vocab") {
      encoder->vocab_cli(flags.count("--verbose") > 0);
      return 0;
    }
    if (command == "encode") {
      double dropout = 0.0;
      if (opts.count("--dropout")) {
        char* end = nullptr;
        dropout = std::strtod(opts["--dropout"].c_str(), &end);
        if (*end != '\0') return usage("--dropout must be a number");
      }
      std::string type = opts.count("--output-type") ? opts["--output-type"] : "subword";
      status = encoder->encode_cli(type, flags.count("--stream") > 0, flags.count("--bos") > 0,
                                   flags.count("--eos") > 0, flags.count("--reverse") > 0, dropout);
      return status.ok() ? 0 : fail(status);
    }
    std::unordered_set<int> ignore;
    if (opts.count("--ignore")) {
      std::stringstream list(opts["--ignore"]);
      std::string item;
      while (std::getline(list, item, ',')) {
        char* end = nullptr;
        long v = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0') return usage("--ignore takes ids separated by commas");
        ignore.insert(static_cast<int>(v));
      }
    }
    status = encoder->decode_cli(ignore.empty() ? nullptr : &ignore);
    return status.ok() ? 0 : fail(status);
  } catch (const std::exception& e) {
    std::cerr << "subword_codec: " << e.what() << std::endl;
    return 1;
  }
}
