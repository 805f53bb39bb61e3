// The log stores found per cluster and the port forwards to in-cluster stores; both tables
// start empty.
#pragma once

namespace velor::logstore {

class LogStores {
public:
    LogStores() = default;
    LogStores(const LogStores&) = delete;
    LogStores& operator=(const LogStores&) = delete;
};

} // namespace velor::logstore
