/*
 * Relays bytes through a heap buffer: fill reads one chunk to its start, and drain sends the
 * unsent rest, moving an offset forward as the count falls to zero.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/relay_pipe.h"
#include "platform/sockets.h"

namespace halvane {

bool RelayPipe::open(std::size_t capacity) {
  buffer_ = std::make_unique<char[]>(capacity);
  capacity_ = capacity;
  filled_ = 0;
  offset_ = 0;
  return true;
}

ssize_t RelayPipe::fill(int from) {
  ssize_t n = ::read(from, buffer_.get(), capacity_);
  if (n > 0) {
    filled_ = static_cast<std::size_t>(n);
    offset_ = 0;
  }
  return n;
}

ssize_t RelayPipe::drain(int to) {
  ssize_t n = ::send(to, buffer_.get() + offset_, filled_, kSendNoSignal);
  if (n > 0) {
    // A send that takes 300 of 1000 bytes leaves 700 to go at offset 300.
    filled_ -= static_cast<std::size_t>(n);
    offset_ += static_cast<std::size_t>(n);
  }
  return n;
}

}  // namespace halvane
