// The program's names: the product name shown to people and used for its folders, the
// application identifier that names the log folder, and the version of this build.
#pragma once

#include <string_view>

#ifndef VELOR_VERSION
#error "VELOR_VERSION must be defined by the build"
#endif

namespace velor::common {

inline constexpr std::string_view product_name = "Velor";
inline constexpr std::string_view app_identifier = "io.velor.desktop";
inline constexpr std::string_view app_version = VELOR_VERSION;

} // namespace velor::common
