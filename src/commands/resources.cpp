// Command bodies: One-off lists and discovery.
#include "commands/register.hpp"

namespace velor::commands {

void register_resource_bodies(Dispatcher&) {}

} // namespace velor::commands
