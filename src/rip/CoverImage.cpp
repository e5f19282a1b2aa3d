/*
 * Accepts cover art only after decoding the whole picture row by row and discarding the pixels.
 * inspect picks a decoder from the leading bytes and gets back the dimensions, or false when
 * libjpeg or libpng reports an error. Both libraries report errors through a callback that must
 * not return, so each decoder sets a jump point first and frees the library's state there.
 * readFile stands apart: it fetches bytes that a caller can then pass to inspect.
 */
#include "rip/CoverImage.h"

#include "common/SafeFile.h"

#include <QFile>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace tavro::CoverImage {

namespace {

// ---- JPEG ----

struct JpegErrors {
    // Must stay the first member: libjpeg only knows the address of manager, and jpegFail casts
    // that address back to the whole struct to reach jump.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jpegFail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors *>(info->err)->jump, 1);
}

// Level -1 is a warning (corrupt data, a premature end of the file): an error here.
// Other levels are trace messages and are ignored.
void jpegMessage(j_common_ptr info, int level) {
    if (level < 0)
        jpegFail(info);
}

// Only plain C objects live in this frame, so the long jump skips no destructor.
bool jpegComplete(const unsigned char *data, unsigned long size, quint32 *width, quint32 *height) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFail;
    errors.manager.emit_message = jpegMessage;
    // Set before jpeg_create_decompress, because creation itself can fail and jpegFail would then
    // jump through an unset buffer.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // Bounds the whole-image buffers of progressive files; beyond this libjpeg fails instead of
    // allocating (no backing store is configured).
    info.mem->max_memory_to_use = 512L * 1024 * 1024;
    jpeg_mem_src(&info, data, size);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Only completeness matters, not pixel quality.
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    info.do_block_smoothing = FALSE;
    jpeg_start_decompress(&info);
    // Allocated after jpeg_start_decompress, which works out the output size: 600 pixels of 3
    // components need 1800 samples. The JPOOL_IMAGE memory belongs to info, so the failure path
    // has no row to free.
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, row, 1);
    // Reads on to the end marker, so a file cut off after its last row still raises a warning and
    // fails.
    jpeg_finish_decompress(&info);
    *width = info.image_width;
    *height = info.image_height;
    jpeg_destroy_decompress(&info);
    return true;
}

// ---- PNG ----

struct PngInput {
    const unsigned char *data = nullptr;
    size_t size = 0;
    size_t position = 0;
    std::vector<png_byte> row;
};

void pngRead(png_structp png, png_bytep out, size_t count) {
    auto *input = static_cast<PngInput *>(png_get_io_ptr(png));
    // position never exceeds size, so the subtraction cannot wrap. With size 100 and position 96,
    // a request for 8 bytes exceeds the 4 left and fails before anything is copied.
    if (count > input->size - input->position)
        png_error(png, "unexpected end of file");
    std::memcpy(out, input->data + input->position, count);
    input->position += count;
}

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

bool pngComplete(const unsigned char *data, size_t size, quint32 *width, quint32 *height) {
    // Heap state: the long jump must not leave a modified automatic object behind.
    const std::unique_ptr<PngInput> input(new PngInput{data, size, 0, {}});
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Has to precede the first read call, since pngError jumps here from any of them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, input.get(), pngRead);
    png_read_info(png, info);
    // Must come before png_read_update_info. It returns 7 for an interlaced image and 1 otherwise,
    // and each pass covers all rows: 500 interlaced rows take 3500 png_read_row calls.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 rows = png_get_image_height(png, info);
    input->row.resize(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < rows; ++y)
            png_read_row(png, input->row.data(), nullptr);
    // Reads the chunks after the pixels, so data that stops before IEND runs into the end-of-file
    // error in pngRead.
    png_read_end(png, nullptr);
    *width = png_get_image_width(png, info);
    *height = rows;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

std::optional<Info> inspect(const QByteArray &bytes) {
    static const unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto size = size_t(bytes.size());
    quint32 width = 0;
    quint32 height = 0;
    Info info;
    // The size test comes first, so an empty or very short array is not indexed.
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        if (!jpegComplete(data, static_cast<unsigned long>(size), &width, &height))
            return std::nullopt;
        info.mediaType = "image/jpeg";
        info.suffix = QStringLiteral("jpg");
    } else if (size >= 8 && std::memcmp(data, pngSignature, 8) == 0) {
        if (!pngComplete(data, size, &width, &height))
            return std::nullopt;
        info.mediaType = "image/png";
        info.suffix = QStringLiteral("png");
    } else {
        return std::nullopt;
    }
    if (width == 0 || height == 0)
        return std::nullopt;
    info.width = width;
    info.height = height;
    return info;
}

std::optional<QByteArray> readFile(const QString &path) {
    try {
        // O_NONBLOCK keeps open from hanging on a named pipe that has no writer.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return std::nullopt;
        FileDescriptor file(fd);
        QByteArray bytes = SafeFile::readBoundedFrom(file.get(), maxFileSize);
        if (bytes.isEmpty())
            return std::nullopt;
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace tavro::CoverImage
