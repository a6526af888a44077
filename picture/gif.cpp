// GIF through giflib, line by line. The picture is the first image of the
// file at its own size, in the colours of its colour table; transparency is
// ignored. The rest of the file is read too, each later image decoded and
// dropped line by line and held within the file's screen, so that a file
// cut short or damaged after its first image (the frames of an animated
// GIF) is refused as well.
#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoders.h"

namespace ondel::detail {
namespace {

struct Reader {
    Bytes file;
    size_t offset = 0;
    bool AtEnd() const { return offset >= file.size(); }
};

int ReadBytes(GifFileType* gif, GifByteType* data, int length) {
    auto& r = *static_cast<Reader*>(gif->UserData);
    const size_t n = std::min(r.file.size() - r.offset, static_cast<size_t>(std::max(length, 0)));
    std::memcpy(data, r.file.data() + r.offset, n);
    r.offset += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// giflib fails some reads at the end of the file without an error code.
// Its "EOF too soon" is also an image's data that ends (an end code) before
// its last pixel, with the file going on.
[[noreturn]] void Fail(int error, const Reader& reader) {
    if (error == D_GIF_ERR_READ_FAILED || reader.AtEnd())
        throw PictureError("truncated GIF: the file ends before its trailer");
    if (error == D_GIF_ERR_EOF_TOO_SOON) throw PictureError("damaged GIF: an image's data ends before its last pixel");
    const char* said = error != 0 ? GifErrorString(error) : nullptr;
    throw PictureError(std::string("damaged GIF: ") + (said != nullptr ? said : "the decoder gave no reason"));
}

void Check(GifFileType* gif, int result) {
    if (result == GIF_ERROR) Fail(gif->Error, *static_cast<const Reader*>(gif->UserData));
}

// The size of an extension's first data block, where the format fixes it.
int ExtensionBlockSize(int label) {
    switch (label) {
        case GRAPHICS_EXT_FUNC_CODE: return 4;
        case APPLICATION_EXT_FUNC_CODE: return 11;
        case PLAINTEXT_EXT_FUNC_CODE: return 12;
        default: return -1;  // comments and others: any
    }
}

// Decodes the image whose descriptor was just read into `p`.
void DecodeImage(GifFileType* gif, Picture& p) {
    const ColorMapObject* colours = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
    if (colours == nullptr) throw PictureError("damaged GIF: its image has no colour table");
    const size_t W = static_cast<size_t>(p.Width), H = static_cast<size_t>(p.Height);
    std::vector<GifPixelType> line(W);
    std::vector<int32_t> palette;
    for (int i = 0; i < colours->ColorCount; ++i) {
        const GifColorType& c = colours->Colors[i];
        palette.push_back(Rgb(c.Red, c.Green, c.Blue));
    }
    const auto store = [&](int32_t* row) {
        for (size_t x = 0; x < W; ++x) {
            if (line[x] >= palette.size())
                throw PictureError("damaged GIF: a pixel uses a colour missing from its colour table");
            row[x] = palette[line[x]];
        }
    };
    if (!gif->Image.Interlace) {
        p.Pixels.reserve(W * H);  // address space only, until rows arrive
        for (size_t y = 0; y < H; ++y) {
            Check(gif, DGifGetLine(gif, line.data(), static_cast<int>(W)));
            p.Pixels.resize(p.Pixels.size() + W);
            store(p.Pixels.data() + y * W);
        }
        return;
    }
    // Interlaced: every 8th row from row 0, every 8th from 4, every 4th
    // from 2, then every 2nd from 1.
    p.Pixels.resize(W * H);
    for (const auto& [first, step] : {std::pair<size_t, size_t>{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (size_t y = first; y < H; y += step) {
            Check(gif, DGifGetLine(gif, line.data(), static_cast<int>(W)));
            store(p.Pixels.data() + y * W);
        }
    }
}

// Decodes a later image, whose descriptor was just read, one line at a
// time, each checked and dropped: the image must lie within the screen and
// its data hold all its pixels, in colours of its table.
void CheckLaterImage(GifFileType* gif, int n) {
    const GifImageDesc& d = gif->Image;
    if (d.Left < 0 || d.Top < 0 || d.Width < 1 || d.Height < 1 || d.Left + d.Width > gif->SWidth ||
        d.Top + d.Height > gif->SHeight)
        throw PictureError("damaged GIF: its image " + std::to_string(n) + ", " + std::to_string(d.Width) + "x" +
                           std::to_string(d.Height) + " at " + std::to_string(d.Left) + "," + std::to_string(d.Top) +
                           ", lies outside its screen of " + std::to_string(gif->SWidth) + "x" +
                           std::to_string(gif->SHeight));
    const ColorMapObject* colours = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (colours == nullptr) throw PictureError("damaged GIF: its image " + std::to_string(n) + " has no colour table");
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    for (int y = 0; y < d.Height; ++y) {
        Check(gif, DGifGetLine(gif, line.data(), d.Width));
        for (GifPixelType index : line)
            if (index >= colours->ColorCount)
                throw PictureError("damaged GIF: a pixel of its image " + std::to_string(n) +
                                   " uses a colour missing from its colour table");
    }
}

}  // namespace

Picture DecodeGif(const DecodeRequest& request) {
    Reader reader{request.File};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadBytes, &error));
    if (!gif) Fail(error, reader);

    Picture p;
    bool first = true;
    int images = 0;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        Check(gif.get(), DGifGetRecordType(gif.get(), &type));
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            Check(gif.get(), DGifGetExtension(gif.get(), &code, &block));
            const int size = ExtensionBlockSize(code);
            if (size >= 0 && (block == nullptr || block[0] != size))
                throw PictureError("damaged GIF: an extension block of " + std::to_string(block != nullptr ? block[0] : 0) +
                                   " bytes where its kind has " + std::to_string(size));
            int blocks = 0;
            while (block != nullptr) {
                Check(gif.get(), DGifGetExtensionNext(gif.get(), &block));
                blocks += block != nullptr;
            }
            // A graphic control extension is one block; the others go on.
            if (code == GRAPHICS_EXT_FUNC_CODE && blocks > 0)
                throw PictureError("damaged GIF: a graphic control extension of more than one block");
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) throw PictureError("damaged GIF: unknown record");
        Check(gif.get(), DGifGetImageDesc(gif.get()));
        ++images;
        if (first) {
            first = false;
            CheckPictureSize("GIF", gif->Image.Width, gif->Image.Height, request.MaxPixels);
            p.Width = gif->Image.Width;
            p.Height = gif->Image.Height;
            if (request.HeaderOnly) {
                if (request.DecodingBytes != nullptr) *request.DecodingBytes = int64_t{p.Width} + 256 * 4;  // a line, the colours
                return p;
            }
            DecodeImage(gif.get(), p);
        } else {
            CheckLaterImage(gif.get(), images);
        }
    }
    if (first) throw PictureError("damaged GIF: it holds no image");
    return p;
}

}  // namespace ondel::detail
