#include "SorvantiJournal/EventJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "SorvantiJournal/JournalDatabaseFormat.h"

namespace sorvanti {

namespace {

[[noreturn]] void fail(JournalError::Case errorCase) { throw JournalError(errorCase); }

[[noreturn]] void throwErrno(const char* call) {
    throw std::system_error(errno, std::generic_category(), call);
}

enum class Kind { directory, regular };

// The path itself (no link followed) must be of the kind, owned by the real user, and have no
// permission bits for group or others. Never changes anything.
void requirePrivate(const std::filesystem::path& path, Kind kind) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) fail(JournalError::Case::unsafePath);
    const bool kindMatches = kind == Kind::directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    if (!kindMatches || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) {
        fail(JournalError::Case::unsafePath);
    }
}

// mkdir -p with 0700 for every created level. File-system failures pass through.
void createDirectories(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir");
    }
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

enum class Header { fresh, journal };

// Checks the database header before SQLite ever opens the file.
Header readHeader(const std::filesystem::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) throwErrno("open");
    std::array<std::uint8_t, 100> header{};
    std::size_t filled = 0;
    while (filled < header.size()) {
        const ssize_t got = ::read(file.get(), header.data() + filled, header.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno("read");
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled == 0) return Header::fresh;
    static constexpr char magic[16] = "SQLite format 3";
    const bool magicMatches = std::equal(header.begin(), header.begin() + 16,
                                         reinterpret_cast<const std::uint8_t*>(magic));
    const std::uint32_t applicationID = (std::uint32_t{header[68]} << 24) | (std::uint32_t{header[69]} << 16) |
                                        (std::uint32_t{header[70]} << 8) | std::uint32_t{header[71]};
    if (filled != header.size() || !magicMatches || applicationID != journalApplicationID) {
        fail(JournalError::Case::invalidDatabase);
    }
    return Header::journal;
}

}  // namespace

JournalError journalErrorOf(const SqliteError& error) {
    switch (error.errorCase()) {
    case SqliteError::Case::failure:
        if (error.resultCode() == sqliteFull) return JournalError(JournalError::Case::capacityReached);
        if (error.resultCode() == 0) return JournalError(JournalError::Case::invalidDatabase);
        return JournalError::makeStorage(error.resultCode());
    case SqliteError::Case::emptyStatement:
    case SqliteError::Case::noRow: return JournalError(JournalError::Case::invalidDatabase);
    }
    return JournalError::makeStorage(error.resultCode());
}

std::optional<std::int64_t> EventJournal::systemFreeSpace(const std::filesystem::path& directory) {
    struct statvfs status {};
    if (::statvfs(directory.c_str(), &status) != 0) throwErrno("statvfs");
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(status.f_bavail),
                               static_cast<unsigned long long>(status.f_frsize), &bytes) ||
        bytes > static_cast<unsigned long long>(INT64_MAX)) {
        return INT64_MAX;
    }
    return static_cast<std::int64_t>(bytes);
}

EventJournal::EventJournal(const std::filesystem::path& directory, JournalIdentity identity,
                           JournalLimits limits, FreeSpaceProbe freeSpace)
    : identity_(std::move(identity)), limits_(limits), directory_(directory), freeSpace_(std::move(freeSpace)) {
    try {
        if (!JournalIdentity::validID(identity_.hotelID) || !JournalIdentity::validID(identity_.deviceID)) {
            fail(JournalError::Case::invalidEvent);
        }
        if (directory_.empty()) fail(JournalError::Case::unsafePath);
        struct stat status {};
        if (::lstat(directory_.c_str(), &status) != 0) {
            if (errno != ENOENT) fail(JournalError::Case::unsafePath);
            createDirectories(directory_);
        }
        requirePrivate(directory_, Kind::directory);

        const auto lockPath = directory_ / "journal.lock";
        const int lockFD = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lockFD < 0) fail(JournalError::Case::unsafePath);
        lockFD_ = lockFD;
        requirePrivate(lockPath, Kind::regular);
        if (::flock(lockFD_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) fail(JournalError::Case::alreadyOpen);
            fail(JournalError::Case::unsafePath);
        }

        char resolved[PATH_MAX];
        if (::realpath(directory_.c_str(), resolved) == nullptr) fail(JournalError::Case::unsafePath);
        const std::string databasePath = std::string(resolved) + "/events.sqlite";

        const int created = ::open(databasePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (created >= 0) {
            ::close(created);
        } else if (errno != EEXIST) {
            fail(JournalError::Case::unsafePath);
        }
        requirePrivate(databasePath, Kind::regular);
        const Header header = readHeader(databasePath);

        try {
            database_ = SqliteConnection::open(databasePath, SqliteConnection::Mode::readWriteCreate);
            auto& db = *database_;
            db.setBusyTimeout(200);
            db.setLengthLimit(16384);
            db.setSqlLengthLimit(32768);
            db.exec("PRAGMA trusted_schema=OFF; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-1024; PRAGMA mmap_size=0");
            if (header == Header::fresh) {
                configureStorage();
                createLayout();
            } else {
                checkExistingLayout();
                configureStorage();
            }
            if (db.queryText("PRAGMA quick_check(1)") != "ok") fail(JournalError::Case::invalidDatabase);
            const auto counters = statistics();
            retainedTotals_ = Totals{counters.count, counters.encodedBytes};
        } catch (const SqliteError& error) {
            throw journalErrorOf(error);
        }
    } catch (...) {
        close();
        throw;
    }
}

EventJournal::~EventJournal() { close(); }

void EventJournal::close() noexcept {
    retainedTotals_.reset();
    if (database_) {
        database_->close();
        database_.reset();
    }
    if (lockFD_ >= 0) {
        ::flock(lockFD_, LOCK_UN);
        ::close(lockFD_);
        lockFD_ = -1;
    }
}

SqliteConnection& EventJournal::connection() {
    if (!database_) fail(JournalError::Case::closed);
    return *database_;
}

void EventJournal::configureStorage() {
    auto& db = connection();
    db.exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=EXTRA; PRAGMA fullfsync=ON");
    if (db.queryText("PRAGMA journal_mode") != "delete" || db.queryInt64("PRAGMA synchronous") != 3 ||
        db.queryInt64("PRAGMA fullfsync") != 1) {
        fail(JournalError::Case::invalidDatabase);
    }
    if (db.queryInt64("PRAGMA page_size") != journalPageSize) fail(JournalError::Case::invalidDatabase);
    const std::int64_t pages = limits_.maximumDatabaseBytes() / journalPageSize;
    if (db.queryInt64("PRAGMA page_count") > pages) fail(JournalError::Case::capacityReached);
    // The number comes from validated limits, never from outside text.
    if (db.queryInt64("PRAGMA max_page_count=" + std::to_string(pages)) != pages) {
        fail(JournalError::Case::invalidDatabase);
    }
}

void EventJournal::createLayout() {
    auto& db = connection();
    db.exec("BEGIN IMMEDIATE");
    try {
        db.exec(journalLayoutScript);
        auto insert = db.prepare("INSERT INTO identity VALUES(1,?,?)");
        insert.bindText(1, identity_.hotelID);
        insert.bindText(2, identity_.deviceID);
        insert.run();
        db.exec("COMMIT");
    } catch (...) {
        try {
            db.exec("ROLLBACK");
        } catch (const SqliteError&) {
        }
        throw;
    }
}

void EventJournal::checkExistingLayout() {
    auto& db = connection();
    if (db.queryInt64("PRAGMA application_id") != journalApplicationID) fail(JournalError::Case::invalidDatabase);
    const auto version = db.queryInt64("PRAGMA user_version");
    if (version != 1 && version != 2) fail(JournalError::Case::invalidDatabase);
    compressedSchema_ = version == 2;
    if (compressedSchema_) {
        try {
            db.prepare("SELECT body_codec,body_length,body_sha256,archive_receipt FROM events LIMIT 0");
            db.prepare("SELECT receipt_id,manifest FROM archive_receipts LIMIT 0");
        } catch (const SqliteError&) {
            fail(JournalError::Case::invalidDatabase);
        }
    }
    auto owner = db.prepare("SELECT hotel,device FROM identity WHERE singleton=1");
    if (!owner.step() || owner.columnText(0) != identity_.hotelID || owner.columnText(1) != identity_.deviceID) {
        fail(JournalError::Case::wrongIdentity);
    }
}

JournalStatistics EventJournal::statistics() {
    auto& db = connection();
    try {
        JournalStatistics result;
        auto counters = db.prepare(
            "SELECT count(*),COALESCE(sum(1-acknowledged),0),COALESCE(sum(length(body)),0) FROM events");
        if (!counters.step()) fail(JournalError::Case::invalidDatabase);
        result.count = counters.columnInt64(0);
        result.pending = counters.columnInt64(1);
        result.encodedBytes = counters.columnInt64(2);
        const auto pages = db.queryInt64("PRAGMA page_count");
        const auto pageSize = db.queryInt64("PRAGMA page_size");
        if (__builtin_mul_overflow(pages, pageSize, &result.databaseBytes)) fail(JournalError::Case::invalidDatabase);
        return result;
    } catch (const SqliteError& error) {
        throw journalErrorOf(error);
    }
}

}  // namespace sorvanti
