#include "bridge/HttpAnalyzerExecutor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <exception>
#include <functional>
#include <istream>
#include <stdexcept>

#include <boost/asio.hpp>

#include "text/pch.h"
#include "text/utils.h"

namespace asio = boost::asio;
using boost::system::error_code;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Why a call failed: `text` becomes the answer's "err". Failures of the
// network steps (the step's name, ": " and the system's message, or the
// message alone for the body read) are answered silently; every other
// failure is also logged as "Exception: " + text.
struct CallFailure {
  std::string text;
  bool logged;
};

// The text a failure carries when only its log line tells the cause (the
// status line checks): the standard library's generic exception text.
std::string Unexplained() { return std::exception().what(); }

// Throws the failure of network step `step` when ec is set.
void Check(const error_code& ec, const char* step) {
  if (ec) throw CallFailure{std::string(step) + ": " + ec.message(), false};
}

// Runs the asynchronous operation that `start` begins until it completes or
// `deadline` passes; on the deadline `cancel` aborts it and the result is
// the time-out error.
error_code RunStep(asio::io_context& io, Clock::time_point deadline,
                   const std::function<void(std::function<void(const error_code&, size_t)>)>& start,
                   const std::function<void()>& cancel) {
  bool done = false;
  error_code result;
  start([&](const error_code& ec, size_t) {
    result = ec;
    done = true;
  });
  io.restart();
  io.run_until(deadline);
  if (!done) {
    cancel();
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
  return result;
}

// Name resolution on a thread of its own: the system resolver cannot be
// interrupted, so a caller whose deadline passes leaves it behind instead of
// waiting for it. The thread holds its own share of the state.
struct ResolveState {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  error_code ec;
  asio::ip::tcp::resolver::results_type endpoints;
};

error_code ResolveBefore(const std::string& host, const std::string& port, Clock::time_point deadline,
                         asio::ip::tcp::resolver::results_type& endpoints) {
  auto state = std::make_shared<ResolveState>();
  try {
    std::thread([state, host, port] {
      error_code ec;
      asio::ip::tcp::resolver::results_type results;
      try {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        results = resolver.resolve(host, port, ec);
      } catch (...) {
        ec = asio::error::host_not_found;
      }
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ec = ec;
        state->endpoints = results;
        state->done = true;
      }
      state->cond.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return asio::error::no_memory;  // no thread could be started
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->cond.wait_until(lock, deadline, [&] { return state->done; })) return asio::error::timed_out;
  endpoints = state->endpoints;
  return state->ec;
}

// A string member of the request; a missing member reads as null, so both
// cases raise the JSON library's type error.
std::string Member(const json& request, const char* key) {
  static const json kNull;
  const json& value = request.contains(key) ? request[key] : kNull;
  return value.get<std::string>();
}

}  // namespace

HttpAnalyzerExecutor::HttpAnalyzerExecutor(const std::string& id, const std::string& url, const bool& debug)
    : HttpAnalyzerExecutor(id, url, ShareDebugSwitch(debug)) {}

HttpAnalyzerExecutor::HttpAnalyzerExecutor(const std::string& id, const std::string& url,
                                           std::shared_ptr<const bool> debug)
    : Executor(id, std::move(debug)), url(url) {}

void HttpAnalyzerExecutor::SetLimits(unsigned long long maxWaitMs, size_t maxBodyBytes) {
  maxWaitMs_ = maxWaitMs;
  maxBodyBytes_ = maxBodyBytes;
}

std::string HttpAnalyzerExecutor::url_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// The parts of a request that the service is sent.
struct Query {
  std::string language, file, project, current, code;
};

// The request's members. A missing member or one that is not a string
// raises the JSON library's type error.
Query ReadQuery(const json& request) {
  return {Member(request, "language"), Member(request, "file"), Member(request, "project"),
          Member(request, "current"), Member(request, "code")};
}

bool IsStatusPoll(const json& request) {
  return request.is_object() && request.contains("code") && request["code"].is_string() &&
         request["code"].get_ref<const std::string&>() == "status";
}

// The host and port of an executor-list item: "http://" dropped, one
// trailing "/" dropped, split at the first ':' (port 7999 without one).
// False when no host is left.
bool SplitHostPort(const std::string& url, std::string& host, std::string& port) {
  std::string hostPort = startswith(url, "http://") ? url.substr(7) : url;
  if (hostPort.empty()) return false;
  if (hostPort.back() == '/') hostPort.pop_back();
  host = hostPort;
  port = "7999";
  size_t colon = hostPort.find(':');
  if (colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  return true;
}

std::string RequestText(const Query& q, const std::string& host, const std::string& port) {
  const std::string target = "/getChoices?lang=" + HttpAnalyzerExecutor::url_encode(q.language) +
                             "&path=" + HttpAnalyzerExecutor::url_encode(q.file) +
                             "&projID=" + HttpAnalyzerExecutor::url_encode(q.project);
  std::string message = "POST " + target + " HTTP/1.0\r\n";
  message += "Host: " + host + ":" + port + "\r\n";
  message += "Accept: */*\r\n";
  message += "Content-Length: " + std::to_string(q.code.size()) + "\r\n";
  message += "Content-Type: text/plain\r\n";
  message += "Connection: close\r\n\r\n";
  message += q.code;
  return message;
}

// One connection to the service, every step bounded by one deadline.
class Exchange {
 public:
  explicit Exchange(Clock::time_point deadline) : deadline_(deadline), socket_(io_) {}

  void Connect(const std::string& host, const std::string& port) {
    asio::ip::tcp::resolver::results_type endpoints;
    Check(ResolveBefore(host, port, deadline_, endpoints), "resolve");
    Check(Run([&](Done done) {
            asio::async_connect(socket_, endpoints,
                                [done](const error_code& e, const asio::ip::tcp::endpoint&) { done(e, 0); });
          }),
          "connect");
  }

  void Write(const std::string& message) {
    Check(Run([&](Done done) { asio::async_write(socket_, asio::buffer(message), done); }), "write");
  }

  // Reads the status line and fails unless it is a well-formed "HTTP/"
  // line with the status 200; the log tells which.
  void ReadStatus(asio::streambuf& response) {
    Check(Run([&](Done done) { asio::async_read_until(socket_, response, "\r\n", done); }), "read_until");
    std::istream in(&response);
    std::string statusLine;
    std::getline(in, statusLine);
    if (!statusLine.empty() && statusLine.back() == '\r') statusLine.pop_back();
    size_t blank = statusLine.find(' ');
    std::string version = statusLine.substr(0, blank);
    std::string rest = blank == std::string::npos ? std::string() : statusLine.substr(blank + 1);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    bool wellFormed = blank != std::string::npos && digits > 0 && digits <= 9 &&
                      (digits == rest.size() || rest[digits] == ' ');
    if (!wellFormed || version.compare(0, 5, "HTTP/") != 0) {
      logLine("Invalid response");
      throw CallFailure{Unexplained(), true};
    }
    unsigned statusCode = static_cast<unsigned>(std::stoul(rest.substr(0, digits)));
    if (statusCode != 200) {
      *mylogStream << "Response returned with status code " << statusCode << std::endl;
      throw CallFailure{Unexplained(), true};
    }
  }

  // Reads to the end of the headers and logs each header line as received,
  // then one empty line.
  void ReadHeaders(asio::streambuf& response) {
    Check(Run([&](Done done) { asio::async_read_until(socket_, response, "\r\n\r\n", done); }), "read_until");
    std::istream in(&response);
    std::string header;
    while (std::getline(in, header) && header != "\r") *mylogStream << header << std::endl;
    *mylogStream << std::endl;
  }

  // What is buffered after the headers plus everything up to the end of the
  // stream, at most maxBytes.
  std::string ReadBody(asio::streambuf& response, size_t maxBytes) {
    std::string body(asio::buffers_begin(response.data()), asio::buffers_end(response.data()));
    response.consume(response.size());
    char chunk[65536];
    for (;;) {
      size_t got = 0;
      error_code ec = Run([&](Done done) {
        socket_.async_read_some(asio::buffer(chunk), [&got, done](const error_code& e, size_t n) {
          got = n;
          done(e, n);
        });
      });
      body.append(chunk, got);
      if (body.size() > maxBytes) throw CallFailure{"body too large", true};
      if (ec == asio::error::eof) return body;
      if (ec) throw CallFailure{ec.message(), false};
    }
  }

 private:
  using Done = std::function<void(const error_code&, size_t)>;

  error_code Run(const std::function<void(Done)>& start) {
    return RunStep(io_, deadline_, start, [this] {
      error_code ignored;
      socket_.close(ignored);
    });
  }

  Clock::time_point deadline_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// The parsed answer, or its items whose "text" begins with current.
json Filter(json parsed, const std::string& current) {
  if (current.empty()) return parsed;
  json result = json::array();
  for (const json& item : parsed) {
    const std::string& text = item.at("text").get_ref<const std::string&>();
    if (startswith(text, current)) result.push_back(item);
  }
  return result;
}

}  // namespace

json HttpAnalyzerExecutor::Execute(json& request, bool /*log*/, unsigned long long /*timeoutMs*/) {
  if (IsStatusPoll(request)) return {{"status", 2}};
  std::string host, port;
  if (!SplitHostPort(url, host, port)) return {{"err", "host is empty"}};

  // The caller's timeoutMs bounds only how long the caller waits for this
  // call. The network call itself runs on to an answer or to our own
  // ceiling, so a slow answer still clears `failed` for the next call.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CappedWaitMs(maxWaitMs_));
  CallFailure failure;
  try {
    const Query query = ReadQuery(request);
    Exchange exchange(deadline);
    exchange.Connect(host, port);
    exchange.Write(RequestText(query, host, port));
    // Headers and body together may not exceed the cap (plus room for the
    // headers), so a service cannot make us buffer without end.
    asio::streambuf response(maxBodyBytes_ + 65536);
    exchange.ReadStatus(response);
    exchange.ReadHeaders(response);
    json result = Filter(json::parse(exchange.ReadBody(response, maxBodyBytes_)), query.current);
    failed = false;
    return {{"result", std::move(result)}, {"status", 2}};
  } catch (const CallFailure& f) {
    failure = f;
  } catch (const std::exception& e) {
    failure = {e.what(), true};
  } catch (...) {
    failure = {"unknown error", false};
  }
  failed = true;
  if (failure.logged) *mylogStream << "Exception: " << failure.text << std::endl;
  return {{"err", failure.text}};
}
