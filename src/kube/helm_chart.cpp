/*
 * Writes a stored Helm chart, as JSON, out to a folder: Chart.yaml from its metadata, values.yaml,
 * the base64 templates and files, and values.schema.json. write_release_chart creates the folder
 * owner-only first, and every file goes through common::write_file_atomic. The first failing step
 * returns its error, and files already written stay. Each chart file name passes
 * is_safe_chart_file_name before a path is built from it.
 */
#include "kube/helm_chart.hpp"

#include <vector>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/yaml.hpp"

namespace velor::kube {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Status write_bytes(const fs::path& path, std::string_view bytes) {
    return common::write_file_atomic(path, bytes);
}

Status write_yaml(const fs::path& path, const json& value) {
    auto text = common::yaml::emit(value);
    if (!text.ok())
        return from_yaml_error(text.reason());
    return write_bytes(path, *text);
}

// Splits on both '/' and '\\' and keeps empty parts, so "a//b" gives "a", "", "b" and an empty
// name gives one empty part; the result is therefore never empty, which parts.front() relies on.
std::vector<std::string_view> name_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// An element that is not an object, or lacks a string name or data, is treated as having an empty
// name and data; the empty name then fails the name check.
Status write_chart_files(const json& chart, const char* list, const fs::path& folder) {
    auto it = chart.find(list);
    if (it == chart.end() || !it->is_array())
        return ok_status();
    for (const auto& element : *it) {
        std::string name, data;
        if (element.is_object()) {
            if (auto n = element.find("name"); n != element.end() && n->is_string())
                name = n->get<std::string>();
            if (auto d = element.find("data"); d != element.end() && d->is_string())
                data = d->get<std::string>();
        }
        auto decoded = common::base64_decode(data);
        if (!decoded.ok())
            return internal_error("chart file " + name + ": " + decoded.reason());
        if (!is_safe_chart_file_name(name))
            return AppError::make(ErrorCode::invalid_input, "A chart file has an unsafe name.")
                .with_detail(name);
        fs::path target = folder;
        // Empty and "." parts are skipped, so "templates//./a.yaml" is written as
        // folder/templates/a.yaml.
        for (auto part : name_parts(name))
            if (!part.empty() && part != ".")
                target /= std::string(part);
        VELOR_CHECK(write_bytes(target, *decoded));
    }
    return ok_status();
}

} // namespace

bool is_safe_chart_file_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    // Rejects names such as "C:x", which would leave the folder on Windows.
    if (name.size() >= 2 && name[1] == ':')
        return false; // a drive letter
    auto parts = name_parts(name);
    // A leading "." part is rejected, so "./x" fails while "a/./b" passes.
    if (parts.front() == ".")
        return false;
    for (auto part : parts)
        if (part == "..")
            return false;
    return true;
}

Status write_release_chart(const json& chart, const fs::path& folder) {
    VELOR_CHECK(common::create_folders(folder, common::FileAccess::owner_only));
    // A chart that is not an object still gets a Chart.yaml, written from null, and nothing else.
    const json metadata =
        chart.is_object() && chart.contains("metadata") ? chart["metadata"] : json(nullptr);
    VELOR_CHECK(write_yaml(folder / "Chart.yaml", metadata));
    if (!chart.is_object())
        return ok_status();
    if (auto values = chart.find("values"); values != chart.end() && !values->is_null())
        VELOR_CHECK(write_yaml(folder / "values.yaml", *values));
    VELOR_CHECK(write_chart_files(chart, "templates", folder));
    VELOR_CHECK(write_chart_files(chart, "files", folder));
    // An empty schema string writes no schema file.
    if (auto schema = chart.find("schema"); schema != chart.end() && schema->is_string() &&
                                            !schema->get_ref<const std::string&>().empty()) {
        auto decoded = common::base64_decode(schema->get<std::string>());
        if (!decoded.ok())
            return internal_error(decoded.reason());
        VELOR_CHECK(write_bytes(folder / "values.schema.json", *decoded));
    }
    return ok_status();
}

} // namespace velor::kube
