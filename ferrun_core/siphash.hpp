// SipHash-1-3 over a byte stream: a keyed 64-bit hash for hash maps and for identifiers
// that must not be guessable from their inputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrun_core {

// Mixes input into four state words seeded from the two keys, eight bytes at a time. Bytes gather
// in a tail word until it is full, so splitting the input over several writes does not change the
// hash. Finishing alters the state, so it comes once, after the last write.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i) {
      tail_ |= std::uint64_t{p[i]} << (8 * (total_ % 8));
      total_ += 1;
      if (total_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  void write_u64(std::uint64_t v) {
    unsigned char b[8];
    // Lowest byte first on any host, so the hash does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(b, 8);
  }
  std::uint64_t finish() {
    // The top byte takes the length modulo 256 (300 gives 44); the tail holds at most seven bytes,
    // so they never overlap.
    compress(tail_ | (total_ << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13) ^ v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17) ^ v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace ferrun_core
