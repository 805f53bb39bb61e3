#include "kube/list_body.hpp"

namespace velor::kube {

using nlohmann::json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

} // namespace

std::optional<std::string> ListBodyScanner::feed(std::string_view chunk) {
    capture_from_ = capturing() ? 0 : std::string_view::npos;
    for (std::size_t i = 0; i < chunk.size() && !stopped_; ++i) {
        if (in_string_ && !escaped_ && !in_key_) {
            // Inside a value's text only a quote or a backslash matters.
            i = chunk.find_first_of("\"\\", i);
            if (i == std::string_view::npos)
                break;
        }
        if (auto failure = step(chunk, i))
            return failure;
    }
    if (capturing() && !stopped_)
        capture_.append(chunk.substr(capture_from_));
    return std::nullopt;
}

void ListBodyScanner::begin_capture(Capture kind, std::size_t at) {
    capture_kind_ = kind;
    capture_.clear();
    capture_from_ = at;
    capture_depth_ = depth_;
}

std::optional<std::string> ListBodyScanner::end_capture(std::string_view chunk,
                                                        std::size_t at) {
    capture_.append(chunk.substr(capture_from_, at + 1 - capture_from_));
    const auto kind = capture_kind_;
    capture_kind_ = Capture::none;
    auto value = json::parse(capture_, nullptr, false);
    capture_.clear();
    if (value.is_discarded())
        return std::string(kind == Capture::item ? "a list item is not valid JSON"
                                                 : "the list metadata is not valid JSON");
    if (kind == Capture::item) {
        if (!sink_(std::move(value)))
            stopped_ = true;
    } else {
        read_metadata(value);
    }
    return std::nullopt;
}

void ListBodyScanner::read_metadata(const json& metadata) {
    if (!metadata.is_object())
        return;
    if (auto it = metadata.find("continue"); it != metadata.end() && it->is_string())
        info_.continue_token = it->get<std::string>();
    if (auto it = metadata.find("remainingItemCount");
        it != metadata.end() && it->is_number_integer())
        info_.remaining_items = it->get<std::int64_t>();
    if (auto it = metadata.find("resourceVersion"); it != metadata.end() && it->is_string())
        info_.resource_version = it->get<std::string>();
}

std::optional<std::string> ListBodyScanner::step(std::string_view chunk, std::size_t i) {
    const char c = chunk[i];
    if (in_string_) {
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            in_string_ = false;
        else if (in_key_)
            key_ += c;
        if (!in_string_ && in_key_)
            in_key_ = false;
        return std::nullopt;
    }
    if (is_space(c))
        return std::nullopt;
    if (finished_)
        return std::string("the list answer has text after its end");
    if (depth_ == 0) {
        if (c != '{')
            return std::string("the list answer is not a JSON object");
        depth_ = 1;
        key_expected_ = true;
        return std::nullopt;
    }
    // A value starting: in the items array, or as a member of the top-level object.
    if (depth_ == 2 && in_items_ && !capturing() && c != ',' && c != ']') {
        if (c != '{')
            return std::string("a list item is not a JSON object");
        begin_capture(Capture::item, i);
    } else if (depth_ == 1 && value_pending_) {
        value_pending_ = false;
        if (key_ == "items" && c == '[')
            in_items_ = true;
        else if (key_ == "metadata" && c == '{')
            begin_capture(Capture::metadata, i);
    }
    switch (c) {
    case '"':
        in_string_ = true;
        if (depth_ == 1 && key_expected_) {
            in_key_ = true;
            key_expected_ = false;
            key_.clear();
        }
        break;
    case ':':
        if (depth_ == 1)
            value_pending_ = true;
        break;
    case ',':
        if (depth_ == 1)
            key_expected_ = true;
        break;
    case '{':
    case '[':
        ++depth_;
        break;
    case '}':
    case ']':
        if (depth_ == 2 && in_items_ && c == ']')
            in_items_ = false;
        --depth_;
        if (capturing() && depth_ == capture_depth_)
            return end_capture(chunk, i);
        if (depth_ == 0)
            finished_ = true;
        break;
    default:
        break;
    }
    return std::nullopt;
}

} // namespace velor::kube
