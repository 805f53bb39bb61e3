// Command bodies: Counts, describe text, pod logs, metrics and node disks.
#include "commands/register.hpp"

namespace velor::commands {

void register_view_bodies(Dispatcher&) {}

} // namespace velor::commands
