// gzip-encoded response bodies decoded as they stream.
#pragma once

#include <memory>

#include "net/http_types.hpp"

namespace velor::net {

// Wraps `inner` so that its chunks come out decoded, at most 256 KiB at a time.
std::unique_ptr<BodySource> gunzip_body(std::unique_ptr<BodySource> inner);

} // namespace velor::net
