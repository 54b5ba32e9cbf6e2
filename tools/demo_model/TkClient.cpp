/*
 * Talks to a child process over two pipes, one JSON line each way. Construction starts the child,
 * tokens() writes a request and blocks until the line with the same id arrives, and destruction
 * ends the exchange and waits for the child to exit.
 */
#include "tools/demo_model/TkClient.h"

#include <boost/process.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace demomodel {

namespace bp = boost::process;

struct TkClient::Impl {
  // Both streams stand before child because child's initializer connects the process to them.
  bp::opstream in;
  bp::ipstream out;
  bp::child child;
  explicit Impl(const std::string& path)
      : child(bp::exe = path, bp::std_in < in, bp::std_out > out, bp::std_err > bp::null) {}
};

TkClient::TkClient(const std::string& path) {
  try {
    impl_ = std::make_unique<Impl>(path);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot start " + path + ": " + e.what());
  }
}

TkClient::~TkClient() {
  try {
    impl_->in << "\n" << std::flush;  // an empty line ends the program
    impl_->in.pipe().close();
    impl_->child.wait();
  } catch (...) {
    // The program is gone already; nothing to clean up.
  }
}

std::vector<std::string> TkClient::tokens(const std::string& code, const std::string& ext) {
  const long id = nextId_++;
  nlohmann::json request = {{"data", {code, "", ext}}, {"id", id}};
  // dump() escapes line breaks, so code of many lines still makes one request line, and invalid
  // UTF-8 is replaced instead of throwing. Without the flush the child could wait for input
  // forever.
  impl_->in << request.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
  std::string line;
  while (std::getline(impl_->out, line)) {
    if (line.empty()) continue;
    nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) continue;
    if (!answer.contains("id") || answer["id"] != id) continue;
    if (answer.contains("err")) throw std::runtime_error("tk: " + answer["err"].dump());
    const nlohmann::json& data = answer.at("data");
    if (!data.is_array() || data.empty() || !data[0].is_array()) throw std::runtime_error("tk: malformed answer");
    return data[0].get<std::vector<std::string>>();
  }
  throw std::runtime_error("tk ended without an answer");
}

}  // namespace demomodel
