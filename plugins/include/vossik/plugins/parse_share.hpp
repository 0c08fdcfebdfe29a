// How many bytes of source are parsed at once across the process. A parse
// holds memory in proportion to its file's size (within its budget), so
// parses take a share of a fixed number of source bytes first: peak memory
// then follows that number, not how many large files a tree holds. Large
// files wait for their share instead of all starting together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vossik::plugins {

// Source bytes parsed at once across the process. A tree takes about a
// hundred times its source while it is built (196 MB for 2 MiB of sympy's
// `rubi` rules), and a directory of large files fills the share: with 2 MiB
// (the default size limit of one file) such a directory raises the resident
// size of a first index by about 250 MB within a second. With 1 MiB a first
// index of the mixed corpus peaks at 646 MB against 687 MB, and is no
// slower.
// A larger file is parsed alone.
inline constexpr std::size_t kParseShareBytes = std::size_t{1} << 20;

// Hands out shares of a number of bytes in the order they were asked for. A
// share is granted when it fits beside those held, or when none is held (a
// request larger than the whole then runs alone).
class ByteGate {
 public:
  explicit ByteGate(std::size_t capacity) : capacity_(capacity) {}
  ByteGate(const ByteGate&) = delete;
  ByteGate& operator=(const ByteGate&) = delete;

  // A granted share, given back when destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept : gate_(other.gate_), bytes_(other.bytes_) { other.gate_ = nullptr; }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    Share& operator=(Share&&) = delete;
    ~Share();

   private:
    friend class ByteGate;
    Share(ByteGate* gate, std::size_t bytes) : gate_(gate), bytes_(bytes) {}
    ByteGate* gate_;
    std::size_t bytes_;
  };

  // Waits until `bytes` may be held.
  Share acquire(std::size_t bytes);
  // Bytes held right now.
  std::size_t held() const;
  // Requests waiting for their share right now.
  std::size_t waiting() const;

 private:
  void release(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t held_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The process's gate for parses, of kParseShareBytes.
ByteGate& parse_gate();

// Sources from this size on give their parse memory back to the system when
// done (a parse may hold up to 512 bytes per source byte).
inline constexpr std::size_t kReleaseHeapFromBytes = std::size_t{256} << 10;

// A parse's share of the process's gate, held while its tree lives. A large
// parse hands the heap's free memory back before its share goes to the next
// one: the allocator keeps freed memory in the arena of the thread that used
// it, so without this each pool thread's large parse would stay resident.
class ParseShare {
 public:
  explicit ParseShare(std::size_t source_bytes);
  ParseShare(const ParseShare&) = delete;
  ParseShare& operator=(const ParseShare&) = delete;
  ~ParseShare();

 private:
  std::size_t bytes_;
  ByteGate::Share share_;
};

}  // namespace vossik::plugins
