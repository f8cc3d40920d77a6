// Multipart form parsing as handlers use it: a small memory budget, so larger files go
// through temporary files, which must be gone when the request ends.
#include <cstdint>
#include <string>

#include "http/request.hpp"
#include "http/respond.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    auto request = vq::http::Request::Make("POST", "/upload?x=1", std::move(body));
    request->header.Set("Content-Type", "multipart/form-data; boundary=fuzz");
    if (size > 0 && data[0] % 2 == 0) request->SetBodyLimit(static_cast<int64_t>(size / 2));
    (void)vq::http::parseUploadForm(*request, 64);
    for (const auto& [name, values] : request->Form()) (void)request->Files(name);
    return 0;
}
