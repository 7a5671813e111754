// SHA-256 through OpenSSL, which Debian keeps up to date.
#include <openssl/evp.h>

#include "core/text.h"
#include "platform/platform.h"

namespace vk {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return lowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace vk
