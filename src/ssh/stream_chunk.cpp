/*
 * Holds unread bytes as the range [begin_, end_) of one reused buffer: space(), then filled(n),
 * then consume(n) until empty.
 */
#include "ssh/stream_chunk.h"

#include <algorithm>

namespace halvane {

char* StreamChunk::space() {
  if (capacity_ < chunkBytes_) {
    buf_ = std::make_unique_for_overwrite<char[]>(chunkBytes_);
    capacity_ = chunkBytes_;
  }
  begin_ = end_ = 0;
  return buf_.get();
}

void StreamChunk::consume(std::size_t n) noexcept {
  begin_ += n;
  // After filled(10), consume(4) leaves 6 bytes; consume(6) then rewinds both offsets to 0.
  if (begin_ >= end_) begin_ = end_ = 0;
}

void StreamChunk::assign(const std::string& text) {
  if (capacity_ < text.size()) {
    buf_ = std::make_unique_for_overwrite<char[]>(text.size());
    capacity_ = text.size();
  }
  std::copy(text.begin(), text.end(), buf_.get());
  filled(text.size());
}

}  // namespace halvane
