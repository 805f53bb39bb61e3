// Where the sessions of the page (exec sessions, node shells, port forwards, terminals) join
// the program's hooks: the page-reload and exit steps, and the cluster hooks that take a
// cluster's node shells, remove their pods and clear its remembered forwards.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clusters/hooks.hpp"

namespace velor {

class App;

// Registers every step; called once by the set-up.
void install_session_steps(const std::shared_ptr<App>& app);

// Deletes each pod in turn with the cluster's standard client, logging each outcome.
boost::asio::awaitable<void> remove_node_shell_pods(std::vector<clusters::NodeShellPod> pods,
                                                    clusters::ClusterAccessStates states);

} // namespace velor
