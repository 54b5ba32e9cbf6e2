#include "bridge/HttpAnalyzerExecutor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <exception>
#include <functional>
#include <iostream>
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

// A failure of one of the network steps; its text is the step's name, ": "
// and the system's message (the message alone for the body read).
struct NetworkError {
  std::string text;
};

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

json HttpAnalyzerExecutor::Execute(json& request, bool log, unsigned long long timeoutMs) {
  if (request.is_object() && request.contains("code") && request["code"].is_string() &&
      request["code"].get_ref<const std::string&>() == "status") {
    return {{"status", 2}};
  }
  std::string hostPort = startswith(url, "http://") ? url.substr(7) : url;
  if (hostPort.empty()) return {{"err", "host is empty"}};
  if (hostPort.back() == '/') hostPort.pop_back();
  std::string host = hostPort, port = "7999";
  size_t colon = hostPort.find(':');
  if (colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }

  // The caller's timeoutMs bounds only how long the caller waits for this
  // call. The network call itself runs on to an answer or to our own
  // ceiling, so a slow answer still clears `failed` for the next call.
  (void)log;
  (void)timeoutMs;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(maxWaitMs_);

  try {
    const std::string language = Member(request, "language");
    const std::string file = Member(request, "file");
    const std::string project = Member(request, "project");
    const std::string current = Member(request, "current");
    const std::string code = Member(request, "code");
    const std::string target = "/getChoices?lang=" + url_encode(language) + "&path=" + url_encode(file) +
                               "&projID=" + url_encode(project);

    asio::ip::tcp::resolver::results_type endpoints;
    error_code ec = ResolveBefore(host, port, deadline, endpoints);
    if (ec) throw NetworkError{"resolve: " + ec.message()};

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    auto closeSocket = [&] {
      error_code ignored;
      socket.close(ignored);
    };

    ec = RunStep(
        io, deadline,
        [&](std::function<void(const error_code&, size_t)> done) {
          asio::async_connect(socket, endpoints,
                              [done](const error_code& e, const asio::ip::tcp::endpoint&) { done(e, 0); });
        },
        closeSocket);
    if (ec) throw NetworkError{"connect: " + ec.message()};

    std::string message = "POST " + target + " HTTP/1.0\r\n";
    message += "Host: " + host + ":" + port + "\r\n";
    message += "Accept: */*\r\n";
    message += "Content-Length: " + std::to_string(code.size()) + "\r\n";
    message += "Content-Type: text/plain\r\n";
    message += "Connection: close\r\n\r\n";
    message += code;
    ec = RunStep(
        io, deadline,
        [&](std::function<void(const error_code&, size_t)> done) {
          asio::async_write(socket, asio::buffer(message), done);
        },
        closeSocket);
    if (ec) throw NetworkError{"write: " + ec.message()};

    // Headers and body together may not exceed the cap (plus room for the
    // headers), so a service cannot make us buffer without end.
    asio::streambuf response(maxBodyBytes_ + 65536);
    ec = RunStep(
        io, deadline,
        [&](std::function<void(const error_code&, size_t)> done) {
          asio::async_read_until(socket, response, "\r\n", done);
        },
        closeSocket);
    if (ec) throw NetworkError{"read_until: " + ec.message()};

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
      throw std::exception();
    }
    unsigned statusCode = static_cast<unsigned>(std::stoul(rest.substr(0, digits)));
    if (statusCode != 200) {
      *mylogStream << "Response returned with status code " << statusCode << std::endl;
      throw std::exception();
    }

    ec = RunStep(
        io, deadline,
        [&](std::function<void(const error_code&, size_t)> done) {
          asio::async_read_until(socket, response, "\r\n\r\n", done);
        },
        closeSocket);
    if (ec) throw NetworkError{"read_until: " + ec.message()};
    std::string header;
    while (std::getline(in, header) && header != "\r") std::cerr << header << "\n";
    std::cerr << "\n";

    std::string body(asio::buffers_begin(response.data()), asio::buffers_end(response.data()));
    response.consume(response.size());
    char chunk[65536];
    for (;;) {
      size_t got = 0;
      ec = RunStep(
          io, deadline,
          [&](std::function<void(const error_code&, size_t)> done) {
            socket.async_read_some(asio::buffer(chunk), [&got, done](const error_code& e, size_t n) {
              got = n;
              done(e, n);
            });
          },
          closeSocket);
      body.append(chunk, got);
      if (body.size() > maxBodyBytes_) throw std::length_error("body too large");
      if (ec == asio::error::eof) break;
      if (ec) throw NetworkError{ec.message()};
    }

    json parsed = json::parse(body);
    json result;
    if (current.empty()) {
      result = std::move(parsed);
    } else {
      result = json::array();
      for (const json& item : parsed) {
        const std::string& text = item.at("text").get_ref<const std::string&>();
        if (startswith(text, current)) result.push_back(item);
      }
    }
    failed = false;
    return {{"result", result}, {"status", 2}};
  } catch (const NetworkError& e) {
    failed = true;
    return {{"err", e.text}};
  } catch (const std::exception& e) {
    failed = true;
    std::cerr << "Exception: " << e.what() << "\n";
    return {{"err", e.what()}};
  } catch (...) {
    failed = true;
    return {{"err", "unknown error"}};
  }
}
