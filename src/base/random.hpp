#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// Bytes from the operating system's cryptographically secure source. A failure of that
// source is not recoverable, so it ends the process.
std::vector<uint8_t> RandomBytes(size_t n);
void FillRandom(void* out, size_t n);
// Lower-case hexadecimal text of `n` random bytes.
std::string RandomHex(size_t n);

}  // namespace vq
