// Whether the user's cluster credentials may create every kind of object a stack needs, asked
// one SelfSubjectAccessReview at a time.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "observability/choices.hpp"

namespace velor::observability {

struct RightCheck {
    std::string what;
    bool allowed = false;
};

// In table order; the first failed review ends the check with the classified error.
boost::asio::awaitable<Result<std::vector<RightCheck>>>
check_install_rights(const kube::KubeClient& client, Stack stack);

} // namespace velor::observability
