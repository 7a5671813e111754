#pragma once
// Whether the tests run under AddressSanitizer or ThreadSanitizer, which
// multiply every allocation's memory and slow the code several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VK_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VK_SANITIZED_BUILD 1
#endif
#endif
#ifndef VK_SANITIZED_BUILD
#define VK_SANITIZED_BUILD 0
#endif

namespace vk::test {
inline constexpr bool sanitizedBuild = VK_SANITIZED_BUILD;
}
