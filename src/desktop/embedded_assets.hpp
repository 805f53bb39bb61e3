// The front end's build output, compiled into the program by the asset packer.
#pragma once

#include "context/assets.hpp"

namespace velor::desktop {

context::AssetSet embedded_assets();

} // namespace velor::desktop
