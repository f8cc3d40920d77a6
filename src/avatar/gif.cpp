// GIF through giflib: the first image of the file, which may cover only part of the logical
// screen; pixels outside it are not part of the picture.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "avatar/internal.hpp"

namespace vq::avatar {

namespace {

// A read position over bytes it does not own. giflib keeps a pointer to it for as long as the file
// is open, so a Reader must be declared before its GifFile and thus be destroyed after it.
struct Reader {
    std::string_view data;
    size_t offset = 0;
    const Context* ctx = nullptr;  // set for a decode
};

// Every record and block comes through here: a decode whose context has ended reads nothing
// more, which fails it.
int readBytes(GifFileType* gif, GifByteType* out, int length) {
    // Must precede the cast to size_t below, which would turn a negative length into a huge one.
    if (length <= 0) return 0;
    auto* reader = static_cast<Reader*>(gif->UserData);
    if (reader->ctx != nullptr && reader->ctx->Done()) return 0;
    // Near the end of the data this gives a short count, which giflib treats as a failed read. The
    // offset never passes the size, so the subtraction cannot wrap.
    size_t count = std::min(size_t(length), reader->data.size() - reader->offset);
    std::memcpy(out, reader->data.data() + reader->offset, count);
    reader->offset += count;
    return int(count);
}

// Closes the giflib handle on every way out of a function, early failures included. Pass it by
// reference: a copy would close the same handle twice.
struct GifFile {
    GifFileType* gif = nullptr;
    ~GifFile() {
        if (gif != nullptr) DGifCloseFile(gif, nullptr);
    }
};

Error gifError(int code) {
    const char* text = GifErrorString(code);
    return Errorf("gif: {}", text != nullptr ? text : "unknown error");
}

// DGifOpen already reads the signature and the logical screen descriptor, so SWidth and SHeight
// are usable once this succeeds. On failure the handle stays null and the destructor does nothing.
Result<void> open(GifFile& file, Reader& reader) {
    int code = 0;
    file.gif = DGifOpen(&reader, readBytes, &code);
    if (file.gif == nullptr) return Fail(gifError(code));
    return {};
}

}  // namespace

Result<Dimensions> gifConfig(std::string_view data) {
    Reader reader{data};
    GifFile file;
    TRY(open(file, reader));
    return Dimensions{file.gif->SWidth, file.gif->SHeight};
}

Result<Image> gifDecode(const Context& ctx, std::string_view data) {
    Reader reader{data, 0, &ctx};
    GifFile file;
    TRY(open(file, reader));
    GifFileType* gif = file.gif;
    TRY(checkDimensions({gif->SWidth, gif->SHeight}));
    // No pixel can equal -1, since indices are unsigned bytes, so it means that no colour is
    // transparent.
    int transparent = -1;
    // Walks the records up to the first image descriptor, picking up the transparent index from
    // extensions on the way. The loop is left with giflib positioned at that image's pixel data.
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return Fail(gifError(gif->Error));
        if (record == TERMINATE_RECORD_TYPE) return Fail("gif: no image in the file");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
                return Fail(gifError(gif->Error));
            }
            // The graphic control block's first flag bit says whether byte 4 is the index
            // of the transparent colour.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 &&
                (block[1] & 1) != 0) {
                // block[0] is the length of the sub-block, so its data starts at block[1]: flags,
                // two bytes of delay, then the index in block[4]. Hence the test for a length of
                // at least 4.
                transparent = block[4];
            }
            // The remaining sub-blocks have to be consumed before the next record type can be
            // read; block becomes null at the end of the extension.
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
                    return Fail(gifError(gif->Error));
                }
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return Fail(gifError(gif->Error));
        break;
    }

    const GifImageDesc& frame = gif->Image;
    // Keeping the frame inside the screen, which has passed checkDimensions, also limits the
    // allocation below. The sums are 64-bit so they cannot overflow.
    if (frame.Left < 0 || frame.Top < 0 || frame.Width < 1 || frame.Height < 1 ||
        int64_t(frame.Left) + frame.Width > gif->SWidth ||
        int64_t(frame.Top) + frame.Height > gif->SHeight) {
        return Fail("gif: frame bounds larger than image bounds");
    }
    // The frame's own colour table takes precedence over the one shared by the whole file.
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr) return Fail("gif: no color table");

    // Indices are collected at their final row first, because an interlaced file delivers rows out
    // of order.
    std::vector<GifPixelType> indices(size_t(frame.Width) * size_t(frame.Height));
    auto readRow = [&](int row) -> Result<void> {
        if (ctx.Done()) return Fail(ctx.Err());
        if (DGifGetLine(gif, &indices[size_t(row) * size_t(frame.Width)], frame.Width) ==
            GIF_ERROR) {
            return Fail(gifError(gif->Error));
        }
        return {};
    };
    if (frame.Interlace) {
        // Four passes: every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd
        // from 1.
        constexpr int starts[] = {0, 4, 2, 1};
        constexpr int steps[] = {8, 8, 4, 2};
        // With a height of 10 the passes read rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7
        // and 9, so each row is filled once.
        for (int pass = 0; pass < 4; ++pass) {
            for (int row = starts[pass]; row < frame.Height; row += steps[pass]) {
                TRY(readRow(row));
            }
        }
    } else {
        for (int row = 0; row < frame.Height; ++row) TRY(readRow(row));
    }

    Image image(frame.Width, frame.Height);
    uint8_t* out = image.pixels.data();
    for (GifPixelType index : indices) {
        // Tested before the range check, so a transparent index beyond the colour table is
        // accepted.
        if (index == transparent) {
            out[0] = out[1] = out[2] = out[3] = 0;
        } else if (index >= colours->ColorCount) {
            return Fail("gif: invalid pixel value");
        } else {
            const GifColorType& colour = colours->Colors[index];
            out[0] = colour.Red;
            out[1] = colour.Green;
            out[2] = colour.Blue;
            out[3] = 255;
        }
        out += 4;
    }
    return image;
}

}  // namespace vq::avatar
