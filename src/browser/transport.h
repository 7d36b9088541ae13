#pragma once
// One DevTools message channel: whole JSON texts in, whole JSON texts out.
#include <memory>
#include <optional>
#include <string>

namespace korv::browser {

class Transport {
 public:
  virtual ~Transport() = default;
  // Called with the connection's send lock held, so never from two threads at once.
  virtual void send(const std::string& message) = 0;
  // Blocks until a whole message arrives; nullopt once the channel has ended.
  virtual std::optional<std::string> receive() = 0;
  // Ends the channel and wakes a blocked receive. Safe from any thread, more than once.
  virtual void close() = 0;
};

// Chrome's --remote-debugging-pipe framing: each message ends with a NUL byte. Takes ownership of
// both descriptors.
std::unique_ptr<Transport> make_pipe_transport(int write_fd, int read_fd);

}  // namespace korv::browser
