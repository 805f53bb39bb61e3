// The owner of notes.json; nothing is read at start.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace velor {

class NotesStore {
public:
    explicit NotesStore(std::filesystem::path file) : file_(std::move(file)) {}
    NotesStore(const NotesStore&) = delete;
    NotesStore& operator=(const NotesStore&) = delete;

    // notes.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while the file is read or written.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
};

} // namespace velor
