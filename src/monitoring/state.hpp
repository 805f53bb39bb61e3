// The Prometheus services found per cluster; the table starts empty.
#pragma once

namespace velor::monitoring {

class Monitoring {
public:
    Monitoring() = default;
    Monitoring(const Monitoring&) = delete;
    Monitoring& operator=(const Monitoring&) = delete;
};

} // namespace velor::monitoring
