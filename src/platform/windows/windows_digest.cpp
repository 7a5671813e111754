// SHA-256 through CNG, the system's own.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "core/text.h"
#include "platform/platform.h"

namespace vk {

std::string sha256Hex(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return "";
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  bool done = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  // BCryptHashData takes a ULONG: a file past 4 GiB goes in parts.
  for (std::string_view rest = bytes; done && !rest.empty();) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(rest.size(), 1u << 30));
    done = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), n, 0) == 0;
    rest.remove_prefix(n);
  }
  done = done && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return done ? lowerHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) : "";
}

}  // namespace vk
