#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace halvane {

// Bytes read from one side of an SSH channel (a pipe, a socket, the channel itself) and not
// yet taken by the other: at most one chunk, more only for a message the program writes
// itself. The memory comes on first use, so idle channels and connections cost nothing.
class StreamChunk {
 public:
  explicit StreamChunk(std::size_t chunkBytes) noexcept : chunkBytes_(chunkBytes) {}

  bool empty() const noexcept { return begin_ == end_; }
  std::size_t size() const noexcept { return end_ - begin_; }
  const char* data() const noexcept { return buf_.get() + begin_; }
  std::size_t chunkBytes() const noexcept { return chunkBytes_; }
  // Room for one read of chunkBytes(); only while empty.
  char* space();
  void filled(std::size_t n) noexcept {
    begin_ = 0;
    end_ = n;
  }
  void consume(std::size_t n) noexcept;
  // The whole text, even when it is longer than a chunk.
  void assign(const std::string& text);
  void clear() noexcept { begin_ = end_ = 0; }

 private:
  // Left uninitialised: zeroing would make every byte resident at once, although a short
  // command's output or a short reply touches only a page or two of it.
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t chunkBytes_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace halvane
