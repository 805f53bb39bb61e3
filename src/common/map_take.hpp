// Taking entries out of a keyed table, for tables that end what they took after releasing
// their lock (sessions, forwards, terminals). The caller holds the table's lock.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace velor::common {

// The entry under `key`, taken out; nothing when there is none.
template <class Map, class Key>
std::optional<typename Map::mapped_type> take_entry(Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end())
        return std::nullopt;
    std::optional<typename Map::mapped_type> taken(std::move(it->second));
    map.erase(it);
    return taken;
}

// Every entry whose value `matches`, taken out in key order.
template <class Map, class Matches>
std::vector<typename Map::mapped_type> take_entries_if(Map& map, Matches matches) {
    std::vector<typename Map::mapped_type> taken;
    for (auto it = map.begin(); it != map.end();) {
        if (matches(it->second)) {
            taken.push_back(std::move(it->second));
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

} // namespace velor::common
