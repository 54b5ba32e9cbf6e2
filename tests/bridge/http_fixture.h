#pragma once
// A tiny HTTP service on 127.0.0.1 for the tests of the HTTP analyser
// executor. It records each request's bytes and answers by its mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bridge_test {

class HttpFixture {
 public:
  enum class Mode { kJson200, k404, kNotJson, kHang, kBigBody, kBadStatusLine };

  // Listens on `port`, or on a free port when it is 0; port() is 0 when the
  // port could not be bound.
  explicit HttpFixture(Mode mode, std::string body = "[]", int port = 0) : mode_(mode), body_(std::move(body)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(listen_);
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      addr.sin_port = 0;
      ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      bindFailed_ = true;
    }
    ::listen(listen_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Serve(); });
  }

  ~HttpFixture() {
    if (stop_[1] >= 0) {
      ssize_t n = ::write(stop_[1], "x", 1);
      (void)n;
    }
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return bindFailed_ ? 0 : port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  // The number of answers written in full and closed.
  int answered() const { return answered_; }

  // Makes the n-th request (from 0) wait delaysMs[n] before its answer;
  // requests beyond the list answer at once. Call before the first request.
  void SetDelays(std::vector<int> delaysMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    delaysMs_ = std::move(delaysMs);
  }

  // The bytes of every request received so far, in order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0) return false;
    return !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP));
  }

  // Sleeps `ms` unless the fixture is being stopped; false when stopped.
  bool Pause(int ms) {
    pollfd stop = {stop_[0], POLLIN, 0};
    return ::poll(&stop, 1, ms) == 0;
  }

  // Reads one request: the head up to the blank line and Content-Length
  // bytes of body.
  std::string ReadRequest(int fd) {
    std::string data;
    char buf[4096];
    size_t need = std::string::npos;
    while (data.size() < need) {
      if (!WaitReadable(fd)) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        size_t cl = data.find("Content-Length: ");
        size_t length = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
        need = end + 4 + length;
      }
    }
    return data;
  }

  void WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void Serve() {
    for (;;) {
      if (!WaitReadable(listen_)) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::string request = ReadRequest(fd);
      int delayMs = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (requests_.size() < delaysMs_.size()) delayMs = delaysMs_[requests_.size()];
        requests_.push_back(request);
      }
      if (delayMs > 0 && !Pause(delayMs)) {
        ::close(fd);
        return;
      }
      std::string head = "Content-Type: application/json\r\nX-Test: 1\r\n\r\n";
      switch (mode_) {
        case Mode::kJson200:
          WriteAll(fd, "HTTP/1.0 200 OK\r\n" + head + body_);
          break;
        case Mode::k404:
          WriteAll(fd, "HTTP/1.0 404 Not Found\r\n" + head + "[]");
          break;
        case Mode::kNotJson:
          WriteAll(fd, "HTTP/1.0 200 OK\r\n" + head + "not json");
          break;
        case Mode::kBigBody:
          WriteAll(fd, "HTTP/1.0 200 OK\r\n" + head + "[" + std::string(1 << 20, ' ') + "]");
          break;
        case Mode::kBadStatusLine:
          WriteAll(fd, "HTP/1.0 200 OK\r\n" + head + "[]");
          break;
        case Mode::kHang:
          open_.push_back(fd);  // keep it open, answer nothing
          continue;
      }
      ::close(fd);
      ++answered_;
    }
  }

  Mode mode_;
  std::string body_;
  int listen_ = -1;
  int port_ = 0;
  bool bindFailed_ = false;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::atomic<int> answered_{0};
  std::vector<int> open_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> delaysMs_;
  std::thread thread_;
};

}  // namespace bridge_test
