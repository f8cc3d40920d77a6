// JPEG through libjpeg-turbo. The library reports errors by a long jump, so every call into it
// happens in one function whose frame owns nothing with a destructor.
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t without including them
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "avatar/internal.hpp"

namespace vq::avatar {

namespace {

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onError(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    errors->manager.format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void onMessage(j_common_ptr info, int level) {
    // A file that ends early is padded with grey by the library and reported only as a warning;
    // a truncated upload must be refused, not stored half grey.
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) onError(info);
}

// The progress monitor, which the library calls for each row of blocks it reads (the scans it
// absorbs before any pixel comes out included) and each row it puts out: it stops a file of
// too many scans, or a decode whose context has ended, by the error jump.
struct JpegProgress {
    jpeg_progress_mgr manager;
    const Context* ctx = nullptr;
};

// No object with a destructor may live in this frame: the jump leaves it without unwinding.
void onProgress(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    const auto* progress = reinterpret_cast<const JpegProgress*>(info->progress);
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
        std::snprintf(errors->message, sizeof errors->message, "more than %d scans", kMaxJpegScans);
        std::longjmp(errors->jump, 1);
    }
    if (progress->ctx->Done()) {
        std::snprintf(errors->message, sizeof errors->message, "stopped");
        std::longjmp(errors->jump, 1);
    }
}

// What one pass over the file wants and gives back. Lives in the caller's frame so that
// nothing in the jumping frame needs cleaning up.
struct JpegJob {
    const unsigned char* data = nullptr;
    size_t size = 0;
    bool headerOnly = false;
    JpegProgress* progress = nullptr;        // set unless headerOnly
    std::vector<uint8_t>* pixels = nullptr;  // filled with RGBA rows unless headerOnly
    unsigned width = 0;
    unsigned height = 0;
    bool tooLarge = false;
    char message[JMSG_LENGTH_MAX] = {};
};

void convertCMYK(const uint8_t* cmyk, uint8_t* rgba, unsigned count, bool inverted) {
    for (unsigned i = 0; i < count; ++i, cmyk += 4, rgba += 4) {
        // Adobe's files store the inks inverted, which is what nearly every CMYK JPEG is.
        unsigned c = inverted ? cmyk[0] : 255u - cmyk[0];
        unsigned m = inverted ? cmyk[1] : 255u - cmyk[1];
        unsigned y = inverted ? cmyk[2] : 255u - cmyk[2];
        unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
        rgba[0] = uint8_t((c * k + 127) / 255);
        rgba[1] = uint8_t((m * k + 127) / 255);
        rgba[2] = uint8_t((y * k + 127) / 255);
        rgba[3] = 255;
    }
}

// False on failure with the library's message in job->message.
bool runJpeg(JpegJob* job) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = onError;
    errors.manager.emit_message = onMessage;
    if (setjmp(errors.jump)) {
        std::snprintf(job->message, sizeof job->message, "%s", errors.message);
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, job->data, static_cast<unsigned long>(job->size));
    jpeg_read_header(&info, TRUE);
    job->width = info.image_width;
    job->height = info.image_height;
    if (job->headerOnly) {
        jpeg_destroy_decompress(&info);
        return true;
    }
    if (!checkDimensions({info.image_width, info.image_height})) {
        job->tooLarge = true;
        jpeg_destroy_decompress(&info);
        return false;
    }
    bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    info.progress = &job->progress->manager;
    jpeg_start_decompress(&info);
    size_t stride = size_t(info.output_width) * 4;
    job->pixels->assign(stride * info.output_height, 0);
    std::vector<uint8_t>& pixels = *job->pixels;
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &pixels[stride * info.output_scanline];
        jpeg_read_scanlines(&info, &row, 1);
    }
    if (cmyk) {
        convertCMYK(pixels.data(), pixels.data(), info.output_width * info.output_height,
                    info.saw_Adobe_marker);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

Result<Dimensions> jpegConfig(std::string_view data) {
    JpegJob job;
    job.data = reinterpret_cast<const unsigned char*>(data.data());
    job.size = data.size();
    job.headerOnly = true;
    if (!runJpeg(&job)) return Fail("jpeg: {}", job.message);
    return Dimensions{job.width, job.height};
}

Result<Image> jpegDecode(const Context& ctx, std::string_view data) {
    Image image;
    JpegProgress progress{};
    progress.manager.progress_monitor = onProgress;
    progress.ctx = &ctx;
    JpegJob job;
    job.data = reinterpret_cast<const unsigned char*>(data.data());
    job.size = data.size();
    job.pixels = &image.pixels;
    job.progress = &progress;
    if (!runJpeg(&job)) {
        if (job.tooLarge) TRY(checkDimensions({job.width, job.height}));
        return Fail("jpeg: {}", job.message);
    }
    image.width = int(job.width);
    image.height = int(job.height);
    return image;
}

}  // namespace vq::avatar
