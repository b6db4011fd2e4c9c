// Eight bytes at a time: the scanners that look at every byte of a large
// answer (a log page is tens of megabytes) pass over the long runs of
// ordinary bytes a word at a time and find the first byte that matters from
// the word's mask. Each mask marks a byte by its high bit; bits above the
// first marked byte may be wrong, the first one never is, which is all that
// skip_until reads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tovak::byte_scan {

using Word = std::uint64_t;
static_assert(std::endian::native == std::endian::little, "the first byte in memory is the word's lowest");

inline constexpr Word kOnes = 0x0101010101010101ULL;
inline constexpr Word kHighBits = 0x8080808080808080ULL;

inline Word load(const char* at) {
  Word word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Bytes of 0x80 or more: the parts of multi-byte UTF-8 sequences.
constexpr Word high_bytes(Word word) { return word & kHighBits; }

// Bytes below `limit`, for a limit of at most 0x80.
constexpr Word bytes_below(Word word, unsigned char limit) { return (word - kOnes * limit) & ~word & kHighBits; }

constexpr Word bytes_equal(Word word, unsigned char byte) { return bytes_below(word ^ (kOnes * byte), 1); }

// The first position from `at` on whose byte `stops`, or the size of `text`.
// `word_stops` gives the mask of the bytes of a word that stop.
template <typename WordStops, typename ByteStops>
std::size_t skip_until(std::string_view text, std::size_t at, WordStops word_stops, ByteStops stops) {
  for (; at + sizeof(Word) <= text.size(); at += sizeof(Word)) {
    if (const Word found = word_stops(load(text.data() + at)); found != 0) {
      return at + static_cast<std::size_t>(std::countr_zero(found)) / 8;
    }
  }
  while (at < text.size() && !stops(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

}  // namespace tovak::byte_scan
