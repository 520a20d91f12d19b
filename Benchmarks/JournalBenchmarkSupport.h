#pragma once

// Journals for the benchmarks: a private temporary directory and a journal filled in bulk.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "SorvantiJournal/EventJournal.h"
#include "SorvantiSupport/Sqlite.h"

namespace sorvanti::bench {

// A fresh directory under the temporary directory, removed with everything in it.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "journal-bench") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Creates the journal at `directory` and stores `count` events made by `eventNumber` in one
// transaction without durable commits, then closes it.
inline void fillJournal(const std::filesystem::path& directory, const JournalIdentity& owner,
                        const JournalLimits& limits, std::int64_t count,
                        const std::function<JournalEvent(std::uint64_t)>& eventNumber) {
    { EventJournal journal(directory, owner, limits); }
    auto db = SqliteConnection::open((directory / "events.sqlite").string(), SqliteConnection::Mode::readWriteCreate);
    db.exec("PRAGMA synchronous=OFF; BEGIN");
    auto insert = db.prepare("INSERT INTO events(id,body) VALUES(?,?)");
    for (std::int64_t i = 0; i < count; ++i) {
        const auto event = eventNumber(static_cast<std::uint64_t>(i));
        insert.reset();
        insert.bindText(1, event.id.uppercaseString());
        insert.bindBlob(2, event.encoded());
        insert.run();
    }
    db.exec("COMMIT");
}

}  // namespace sorvanti::bench
