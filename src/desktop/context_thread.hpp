// The application context is built on a thread of its own with an 8 MiB stack; the caller
// waits for it. A failure ends the process with exit code 101, as a start-up fault.
#pragma once

#include <functional>

#include "context/app_context.hpp"

namespace velor::desktop {

inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

context::ApplicationContext
build_context_on_thread(const std::function<context::ApplicationContext()>& build);

} // namespace velor::desktop
