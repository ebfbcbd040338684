// A set of socket inodes for the TCP count: open addressing over a table
// whose size is a power of two, kept at most half full. clear() keeps the
// table, so a reader that reuses one set allocates only while the machine's
// socket count grows; release() gives it back, and reserve(n) sizes it for n
// inodes at once. Inode 0 (a socket without a file) is never stored.
// Not thread-safe; used from the report cycle's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvek::platform::linux_reader {

class InodeSet {
 public:
  void clear() {
    std::fill(slots_.begin(), slots_.end(), 0);
    size_ = 0;
  }

  void release() {
    slots_ = {};
    size_ = 0;
  }

  // Grows the table, once, to hold n inodes without further growth.
  void reserve(size_t n) {
    size_t want = slots_.empty() ? 1024 : slots_.size();
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  void insert(uint64_t inode) {
    if (inode == 0) return;
    if (2 * (size_ + 1) > slots_.size()) grow();
    size_t i = slot(inode);
    while (slots_[i] != 0 && slots_[i] != inode) i = (i + 1) & (slots_.size() - 1);
    if (slots_[i] == 0) {
      slots_[i] = inode;
      ++size_;
    }
  }

  [[nodiscard]] bool contains(uint64_t inode) const {
    if (inode == 0 || slots_.empty()) return false;
    for (size_t i = slot(inode); slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == inode) return true;
    }
    return false;
  }

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  [[nodiscard]] size_t slot(uint64_t inode) const {
    // Fibonacci hashing: inodes are often consecutive, the product spreads them.
    return static_cast<size_t>((inode * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }

  void grow() { rehash(slots_.empty() ? 1024 : slots_.size() * 2); }

  void rehash(size_t slots) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(slots, 0);
    size_ = 0;
    for (uint64_t v : old) {
      if (v != 0) insert(v);
    }
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace orvek::platform::linux_reader
