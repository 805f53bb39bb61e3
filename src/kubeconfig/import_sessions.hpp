// The open kubeconfig import sessions; the table starts empty and fills as files are inspected.
#pragma once

namespace velor::kubeconfig {

class ImportSessions {
public:
    ImportSessions() = default;
    ImportSessions(const ImportSessions&) = delete;
    ImportSessions& operator=(const ImportSessions&) = delete;
};

} // namespace velor::kubeconfig
