#include "commands/register.hpp"

namespace velor::commands {

void register_bodies(Dispatcher& dispatcher) {
    register_app_bodies(dispatcher);
}

} // namespace velor::commands
