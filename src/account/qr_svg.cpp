/*
 * Turns text into a QR symbol with libqrencode and draws that symbol as an SVG string. encode_qr
 * copies the module colours into a QrMatrix. render_qr_svg sizes each module with qr_module_pixels
 * and emits one square subpath per dark module, shifted by the quiet zone.
 */
#include "account/qr_svg.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace velor::account {

namespace {

constexpr int quiet_zone = 4;
constexpr int min_pixels = 220;

AppError qr_error(std::string detail) {
    return AppError::make(ErrorCode::internal, "The QR code could not be made.")
        .with_detail(std::move(detail));
}

} // namespace

Result<QrMatrix> encode_qr(std::string_view text) {
    std::string data(text);
    // QRcode_encodeString reads a C string, so an embedded NUL would silently cut the text; such
    // text is refused here instead.
    if (data.find('\0') != std::string::npos)
        return qr_error("the text contains a NUL character");
    // errno is cleared so that a failure reports libqrencode's own errno, not one left over from
    // earlier calls.
    errno = 0;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code)
        return qr_error(fmt::format("qrencode: {}", errno ? std::strerror(errno) : "failed"));
    QrMatrix matrix;
    matrix.width = code->width;
    matrix.dark.resize(static_cast<std::size_t>(code->width * code->width));
    for (std::size_t i = 0; i < matrix.dark.size(); ++i)
        matrix.dark[i] = (code->data[i] & 1) != 0; // bit 0 is the module's colour
    return matrix;
}

int qr_module_pixels(int width) {
    int across = width + 2 * quiet_zone;
    // Ceiling division. A 21-module symbol is 29 modules across with the quiet zone, giving (220 +
    // 28) / 29 = 8 pixels per module and 232 pixels overall.
    int unit = (min_pixels + across - 1) / across;
    return unit < 1 ? 1 : unit;
}

std::string render_qr_svg(const QrMatrix& matrix) {
    int unit = qr_module_pixels(matrix.width);
    int size = (matrix.width + 2 * quiet_zone) * unit;
    std::string path;
    for (int y = 0; y < matrix.width; ++y) {
        for (int x = 0; x < matrix.width; ++x) {
            // Each dark module adds a closed square one unit wide. At unit 8, module (0,0) becomes
            // "M32,32h8v8h-8z".
            if (matrix.at(x, y))
                path += fmt::format("M{},{}h{}v{}h-{}z", (x + quiet_zone) * unit,
                                    (y + quiet_zone) * unit, unit, unit, unit);
        }
    }
    return fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" "
                       "height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
                       "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
                       "<path fill=\"#000000\" d=\"{1}\"/></svg>",
                       size, path);
}

} // namespace velor::account
