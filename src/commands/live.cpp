// Command bodies: Live lists and resource windows.
#include "commands/register.hpp"

namespace velor::commands {

void register_live_bodies(Dispatcher&) {}

} // namespace velor::commands
