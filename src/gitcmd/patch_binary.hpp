// What the binary hunks of a patch cost git before it can say whether the patch applies. A
// hunk declares the size of its data once inflated ("literal N", "delta N"), and git inflates
// every hunk, forward and reverse, into memory of that size while it reads the patch; a delta
// then builds the file its own header declares. A few hundred kilobytes of deflated zeros can
// declare gigabytes, so a patch is measured by what it declares, from the text alone.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace vq::gitcmd {

// The most a patch's binary hunks may declare in all. A 2 MiB upload carries at most about
// 1.6 MB of deflated data, which pictures and archives (already compressed) inflate about one
// to one; the bound leaves twenty times that for files that do compress, while git's memory
// for a check, about twice what the hunks declare, stays near 64 MiB.
inline constexpr int64_t MaxBinaryPatchBytes = int64_t(32) << 20;

// The bytes git inflates for the patch's binary hunks plus the sizes of the files its deltas
// build; saturates at INT64_MAX. A delta whose header cannot be read counts as INT64_MAX:
// what git would make of it cannot be vouched for.
int64_t BinaryPatchBytes(std::string_view patch);

// Fails, with a text fit for the uploader, when BinaryPatchBytes is above MaxBinaryPatchBytes.
Result<void> CheckBinaryPatchSize(std::string_view patch);

}  // namespace vq::gitcmd
