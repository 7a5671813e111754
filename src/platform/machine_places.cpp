#include "platform/machine_places.h"

#include <cstring>

namespace vk {

namespace {

// The finaliser of MurmurHash3: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::uint64_t placeDigest(std::string_view bytes) {
  // Eight bytes a step: a certificate bundle or a package list is hashed
  // at memory speed.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (bytes.size() * 0x100000001b3ULL);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ mix(word)) * 0x9fb21c651e98df25ULL;
  }
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i + k < bytes.size(); ++k)
    tail |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  return mix(h ^ mix(tail ^ 0x2545f4914f6cdd1dULL));
}

}  // namespace vk
