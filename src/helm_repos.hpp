// The cache of Helm repository indexes, shared by the chart commands; it starts empty.
#pragma once

namespace velor {

class HelmRepos {
public:
    HelmRepos() = default;
    HelmRepos(const HelmRepos&) = delete;
    HelmRepos& operator=(const HelmRepos&) = delete;
};

} // namespace velor
