/*
 * Dumps plain and insertion-ordered JSON through one template, in compact form (indent -1) or
 * pretty form (indent 2), with non-ASCII kept as is and invalid UTF-8 replaced rather than thrown
 * on.
 */
#include "common/json_write.hpp"

namespace velor::common {

namespace {

template <class Json> std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string write_compact(const nlohmann::json& value) {
    return dump(value, -1);
}
std::string write_compact(const OrderedJson& value) {
    return dump(value, -1);
}
std::string write_pretty(const nlohmann::json& value) {
    return dump(value, 2);
}
std::string write_pretty(const OrderedJson& value) {
    return dump(value, 2);
}

} // namespace velor::common
