// Little-endian integers in byte strings, for the binary formats of the
// plug-in code (package container, signature file, worker frames): append
// them to an output buffer, and read them back through a cursor that never
// reads past the end.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vossik::platform {

template <std::unsigned_integral T>
void append_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i))));
}

// The integer stored at `bytes[0..sizeof(T))`; the caller checked the size.
template <std::unsigned_integral T>
T load_le(const char* bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<std::uint8_t>(bytes[i])) << (8 * i);
  return value;
}

// Reads forward through a byte string; every read that would run past the
// end fails (nullopt) and leaves the position where it was.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  template <std::unsigned_integral T>
  std::optional<T> read_le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    const T value = load_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return value;
  }

  std::optional<std::string_view> read_bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    const std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace vossik::platform
