// NUL-framed DevTools messages over the two descriptors Chrome is given with
// --remote-debugging-pipe. A wake pipe lets close() interrupt a reader blocked in poll(), so the
// descriptors are never closed under a thread still reading them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "browser/errors.h"
#include "browser/transport.h"

namespace korv::browser {
namespace {

class PipeTransport : public Transport {
 public:
  PipeTransport(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      wake_[0] = wake_[1] = -1;
    }
  }

  ~PipeTransport() override {
    close();
    std::lock_guard<std::mutex> lock(fd_mutex_);
    for (int fd : {write_fd_, read_fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void send(const std::string& message) override {
    if (closed_) throw BrowserClosedError();
    std::string framed = message;
    framed.push_back('\0');
    size_t done = 0;
    while (done < framed.size()) {
      // MSG_NOSIGNAL keeps a dead Chrome from killing us with SIGPIPE when the channel is a
      // socket; a plain pipe falls back to write().
      ssize_t n = ::send(write_fd_, framed.data() + done, framed.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        n = ::write(write_fd_, framed.data() + done, framed.size() - done);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        throw BrowserClosedError();
      }
      done += static_cast<size_t>(n);
    }
  }

  std::optional<std::string> receive() override {
    while (true) {
      auto end = buffer_.find('\0', scanned_);
      if (end != std::string::npos) {
        std::string message = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return message;
      }
      scanned_ = buffer_.size();
      if (closed_) return std::nullopt;
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents != 0 || closed_) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void close() override {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return;
    if (wake_[1] >= 0) {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    }
    // Chrome treats the end of its command channel as a request to quit.
    ::shutdown(write_fd_, SHUT_WR);
  }

 private:
  int write_fd_;
  int read_fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::mutex fd_mutex_;
  std::string buffer_;
  size_t scanned_ = 0;
};

}  // namespace

std::unique_ptr<Transport> make_pipe_transport(int write_fd, int read_fd) {
  return std::make_unique<PipeTransport>(write_fd, read_fd);
}

}  // namespace korv::browser
