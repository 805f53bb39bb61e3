// Children started with posix_spawn get standard input, output and error and nothing else of
// this program: sockets, pipes and files it holds stay here, whatever flags they were opened
// with.
#pragma once

#include <spawn.h>

namespace velor::common {

// Appended after the child's own dup2 and open actions.
inline void close_descriptors_above_stderr(posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

} // namespace velor::common
