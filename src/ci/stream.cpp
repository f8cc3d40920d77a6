/*
 * Serves memory as a byte stream and drains a stream piece by piece, either into a sink or into a
 * string of bounded size; a read of zero bytes ends both loops.
 */
#include "ci/stream.hpp"

#include <algorithm>
#include <cstring>

namespace vq::ci {

Result<size_t> StringSource::Read(char* buffer, size_t size) {
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

Result<int64_t> CopyStream(Source& from, Sink& to) {
    char buffer[65536];
    int64_t total = 0;
    while (true) {
        size_t n = TRY(from.Read(buffer, sizeof buffer));
        if (n == 0) return total;
        TRY(to.Write(std::string_view(buffer, n)));
        total += static_cast<int64_t>(n);
    }
}

Result<std::string> ReadUpTo(Source& from, size_t max) {
    std::string out;
    char buffer[4096];
    while (out.size() < max) {
        // Asking for no more than is still missing leaves whatever lies past `max` unread in
        // `from`.
        size_t n = TRY(from.Read(buffer, std::min(sizeof buffer, max - out.size())));
        if (n == 0) break;
        out.append(buffer, n);
    }
    return out;
}

}  // namespace vq::ci
