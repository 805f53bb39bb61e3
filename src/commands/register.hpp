// Where the command bodies of each area are registered with the dispatcher. Each area adds
// its function here and calls it from register_bodies.
#pragma once

namespace velor {
class Dispatcher;
}

namespace velor::commands {

// Every body built so far.
void register_bodies(Dispatcher& dispatcher);

// app_info, app_open_repository.
void register_app_bodies(Dispatcher& dispatcher);

} // namespace velor::commands
