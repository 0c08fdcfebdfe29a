// A TolerantStdio over pipes, and reading what it wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stdio/tolerant_stdio_internal.hpp"

namespace vossik::mcp_server::testing {

class PipeTransport {
 public:
  PipeTransport() {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    in_read_ = in[0];
    in_write_ = in[1];
    out_read_ = out[0];
    out_write_ = out[1];
    ::fcntl(out_read_, F_SETFL, O_NONBLOCK);
    transport_ = std::make_unique<TolerantStdio>(in_read_, out_write_);
  }
  ~PipeTransport() {
    transport_.reset();
    for (int fd : {in_read_, in_write_, out_read_, out_write_})
      if (fd >= 0) ::close(fd);
  }

  TolerantStdio& transport() { return *transport_; }

  // Feeds bytes on a thread of its own (the pipe holds only 64 KiB), then
  // closes the input when `close_after`.
  void feed(std::string bytes, bool close_after = true) {
    feeder_ = std::thread([this, bytes = std::move(bytes), close_after] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(in_write_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (close_after) {
        ::close(in_write_);
        in_write_ = -1;
      }
    });
  }
  void close_input() {
    join_feeder();
    if (in_write_ >= 0) {
      ::close(in_write_);
      in_write_ = -1;
    }
  }
  void join_feeder() {
    if (feeder_.joinable()) feeder_.join();
  }

  // The next output line, waiting for it (up to a generous limit: an empty
  // text means none came).
  std::string next_output_line() {
    for (;;) {
      auto lf = carry_.find('\n');
      if (lf != std::string::npos) {
        std::string line = carry_.substr(0, lf);
        carry_.erase(0, lf + 1);
        return line;
      }
      pollfd p{out_read_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return {};
      char buf[4096];
      ssize_t n = ::read(out_read_, buf, sizeof buf);
      if (n <= 0) return {};
      carry_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Everything written so far, once the error replies have gone out; each
  // element is one line without its LF.
  std::vector<std::string> output_lines() {
    transport_->error_replies().wait_idle(std::chrono::seconds(30));
    std::string bytes = std::move(carry_);
    carry_.clear();
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out_read_, buf, sizeof buf);
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') {
        lines.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    }
    if (start < bytes.size()) lines.push_back(bytes.substr(start) + "<no LF>");
    return lines;
  }

 private:
  int in_read_ = -1;
  int in_write_ = -1;
  int out_read_ = -1;
  int out_write_ = -1;
  std::unique_ptr<TolerantStdio> transport_;
  std::thread feeder_;
  std::string carry_;  // read but not yet handed out
};

}  // namespace vossik::mcp_server::testing
