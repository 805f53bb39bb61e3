#include "audit/change_hash.hpp"

#include "common/json_write.hpp"
#include "common/sha256.hpp"

namespace velor::audit {

namespace {

bool is_secret_body(const nlohmann::json& value) {
    auto kind = value.find("kind");
    return kind != value.end() && kind->is_string() &&
           kind->get_ref<const std::string&>() == "Secret";
}

bool is_secret_values(const nlohmann::json& body, const std::string& key,
                      const nlohmann::json& member) {
    return (key == "data" || key == "stringData") && member.is_object() && is_secret_body(body);
}

void mask_in_place(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& element : value)
            mask_in_place(element);
        return;
    }
    if (!value.is_object())
        return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!is_secret_values(value, it.key(), *it)) {
            mask_in_place(*it);
            continue;
        }
        for (auto item = it->begin(); item != it->end(); ++item)
            item.value() = item.key();
    }
}

} // namespace

nlohmann::json mask_secret_values(const nlohmann::json& change) {
    nlohmann::json copy = change;
    mask_in_place(copy);
    return copy;
}

std::string change_hash(const nlohmann::json& change) {
    // nlohmann::json keeps object members in a std::map, so the text has its keys in ascending
    // byte order at every level; invalid UTF-8 is replaced rather than refused.
    return common::sha256_hex(common::write_compact(mask_secret_values(change)));
}

} // namespace velor::audit
