/*
 * Reads a kubeconfig from pasted text or from a chosen file, inspects it, and keeps the inspection
 * in a session table under a fresh random id. Later steps look the session up instead of reading
 * the source again. A file source must be a regular file within the size limit and valid UTF-8,
 * and it carries its folder so that relative references resolve. Opening a session drops expired
 * ones while holding the table lock, and lookups expect the caller to hold that lock.
 */
#include "kubeconfig/import_sessions.hpp"

#include <array>
#include <system_error>

#include "clusters/fields.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"

namespace velor::kubeconfig {

namespace {

namespace fs = std::filesystem;

// The position in this array is the kind: index 0 is pasted and index 1 is file.
constexpr std::array<std::string_view, 2> source_kinds{"pasted", "file"};

struct SourceText {
    std::string text;
    std::optional<fs::path> folder;
    std::optional<fs::path> path;
    std::string label;
};

// A file's last component when it is a plain name (not a root, "." or ".."); else empty.
std::string source_label_of(const fs::path& path) {
    // For /home/a/config the label is config. A path that ends in a separator has an empty
    // filename and gets no label. Names that are not UTF-8 are decoded lossily.
    auto name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return {};
    return common::decode_utf8_lossy(name.string());
}

Result<SourceText> read_source(const ImportSource& source) {
    // Pasted text has neither a folder nor a path, so inspection applies the pasted-text rules to
    // it.
    if (source.kind == ImportSource::Kind::pasted)
        return SourceText{source.value, std::nullopt, std::nullopt, "pasted"};
    fs::path path(source.value);
    std::error_code ec;
    // status follows links. A missing file or a permission error comes back as an I/O error.
    auto status = fs::status(path, ec);
    if (ec)
        return from_io_error(ec);
    if (!fs::is_regular_file(status))
        return AppError::make(ErrorCode::invalid_input, "Please choose a file.")
            .with_detail(source.value);
    auto size = fs::file_size(path, ec);
    if (ec)
        return from_io_error(ec);
    // The size is checked before reading, and read_file is also given the same limit.
    if (size > kubeconfig_max_bytes)
        return AppError::make(ErrorCode::kubeconfig_invalid,
                              "This file is too large to be a kubeconfig.");
    VELOR_TRY(auto text, common::read_file(path, kubeconfig_max_bytes));
    if (!common::is_valid_utf8(text))
        return from_io_error("stream did not contain valid UTF-8");
    // The folder that holds the file, also for a bare relative name, so that a chosen file is
    // never judged by the pasted-text rules.
    auto folder = fs::absolute(path, ec).parent_path();
    // The folder is the absolute parent of the path. A bare name such as config still gets the
    // current directory, so a chosen file always has a folder.
    return SourceText{std::move(text), folder, path, source_label_of(path)};
}

// Must be called with the lock held. A session is dropped once its age reaches session_max_age. A
// creation time later than now counts as age zero, so a clock that steps back keeps the session
// and the subtraction never goes below zero.
void drop_expired_sessions(ImportSessions& sessions) {
    auto now = sessions.clock().now();
    std::erase_if(sessions.table(), [&](const auto& entry) {
        auto age = now > entry.second.created ? now - entry.second.created : runtime::Duration{};
        return age >= session_max_age;
    });
}

} // namespace

// The kind is read first. Only when it is one of the two words is the matching member read: text
// for pasted, path for file. A failure of either read is returned as the reader's failure.
common::Outcome<ImportSource> read_import_source(const nlohmann::json& value) {
    clusters::FieldReader in(value, "ImportSource");
    std::size_t kind = 0;
    ImportSource source;
    if (in.word("kind", source_kinds, kind)) {
        source.kind = kind == 0 ? ImportSource::Kind::pasted : ImportSource::Kind::file;
        in.text(kind == 0 ? "text" : "path", source.value);
    }
    if (!in.ok())
        return common::Failure{*in.failure()};
    return source;
}

ImportSessions::ImportSessions() : ImportSessions(runtime::system_clock(), runtime::os_random()) {}

ImportSessions::ImportSessions(runtime::Clock& clock, runtime::RandomSource& random)
    : clock_(&clock), random_(&random) {}

// The transparent comparator finds the exact id without building a string. The pointer is valid
// only while the session stays in the table, which the held lock protects from other callers.
Result<ImportSession*> find_import_session(ImportSessions& sessions, std::string_view id) {
    auto it = sessions.table().find(id);
    if (it == sessions.table().end())
        return AppError::make(ErrorCode::not_found, "The import session expired.")
            .with_hint("Paste or choose the kubeconfig again.");
    return &it->second;
}

Result<const UsableContext*> find_session_context(const ImportSession& session,
                                                  std::string_view name) {
    for (const auto& usable : session.inspection.usable) {
        if (usable.summary.name == name)
            return &usable;
    }
    return AppError::make(ErrorCode::not_found, "This context is not in the kubeconfig.")
        .with_detail(std::string(name));
}

// Reading and inspection run before the lock is taken, so a slow file or parse does not hold up
// other callers. The source text is wiped once it has been inspected, whether or not inspection
// succeeded. The reply is built before the inspection is moved into the table.
Result<std::string> open_import_session(ImportSessions& sessions, const ImportSource& source) {
    VELOR_TRY(auto read, read_source(source));
    auto inspection = inspect_kubeconfig(read.text, read.folder);
    wipe(read.text);
    if (!inspection.ok())
        return std::move(inspection).error();
    // If the random source fails, the call ends without storing anything.
    VELOR_TRY(auto id, sessions.random().uuid_v4());
    common::OrderedObject out;
    out.add("sessionId", id)
        .add("summary", summary_json(*inspection))
        .add("sourceLabel", read.label);
    std::lock_guard lock(sessions.lock());
    drop_expired_sessions(sessions);
    // insert_or_assign replaces any session that already has this id.
    sessions.table().insert_or_assign(
        id, ImportSession{std::move(inspection).value(), read.path, sessions.clock().now()});
    return common::write_compact(out.value());
}

// An unknown or already swept id is ignored.
void discard_import_session(ImportSessions& sessions, std::string_view id) {
    std::lock_guard lock(sessions.lock());
    if (auto it = sessions.table().find(id); it != sessions.table().end())
        sessions.table().erase(it);
}

} // namespace velor::kubeconfig
