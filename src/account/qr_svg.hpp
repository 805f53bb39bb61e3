// QR codes for the authenticator address: the symbol from libqrencode, drawn as SVG here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velor::account {

struct QrMatrix {
    int width = 0;          // modules across the symbol, without the quiet zone
    std::vector<bool> dark; // row-major, width * width
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

// Level M, the smallest normal version that holds the text, modes chosen for the shortest
// data, mask by the penalty rule (all done by libqrencode).
Result<QrMatrix> encode_qr(std::string_view text);

// One SVG document: a 4-module quiet zone, square modules of the smallest whole size that
// makes the image at least 220 pixels across, a white background and one black path.
std::string render_qr_svg(const QrMatrix& matrix);

// The module size render_qr_svg uses for a symbol `width` modules across.
int qr_module_pixels(int width);

} // namespace velor::account
