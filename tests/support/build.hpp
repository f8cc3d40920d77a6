// What kind of build the tests run in.
#pragma once

namespace vq::testing {

// Whether a sanitizer instruments this build, and so the server binary built with it. Resident
// memory then says little about what the code holds: AddressSanitizer keeps freed blocks in a
// quarantine of up to 256 MB and ThreadSanitizer adds shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace vq::testing
