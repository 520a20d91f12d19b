/*
 * Opens, checks, measures and closes a journal directory. The constructor goes from identity to
 * directory, lock, database file, header and finally SQLite, so the lock is held before the
 * database is created or read. A fresh database gets its storage settings and then its layout,
 * while an existing one must prove its layout and owner before its settings are touched. The
 * counts taken at the end of opening seed the totals that appends check against the limits. A
 * failure at any step goes through close(), which gives up the connection before the lock.
 */
#include "SorvantiJournal/EventJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "SorvantiJournal/JournalDatabaseFormat.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {

namespace {

[[noreturn]] void fail(JournalError::Case errorCase) { throw JournalError(errorCase); }

enum class Kind { directory, regular };

// The path itself (no link followed) must be of the kind, owned by the real user, and have no
// permission bits for group or others. Never changes anything.
void requirePrivate(const std::filesystem::path& path, Kind kind) {
    // A missing path and a failed status call both end as unsafePath.
    std::optional<posix::FileStatus> status;
    try {
        status = posix::lstatPath(path);
    } catch (const posix::PosixError&) {
        fail(JournalError::Case::unsafePath);
    }
    const auto expected = kind == Kind::directory ? posix::FileType::directory : posix::FileType::regular;
    // The mask keeps the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
    // refused.
    if (!status || status->type != expected || status->owner != ::getuid() || (status->permissions() & 077) != 0) {
        fail(JournalError::Case::unsafePath);
    }
}

// mkdir -p with 0700 for every created level. File-system failures pass through.
void createDirectories(const std::filesystem::path& path) {
    // Grows one component at a time: "/a/b" is tried as "/", "/a" and "/a/b".
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        try {
            posix::createPrivateDirectory(partial);
        } catch (const posix::PosixError& error) {
            // EEXIST is accepted without looking at what is there; the constructor checks only the
            // last level afterwards.
            if (error.errorNumber() != EEXIST) throw;
        }
    }
}

enum class Header { fresh, journal };

// Checks the database header before SQLite ever opens the file. File-system failures pass
// through.
Header readHeader(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    const auto file = posix::openPath(path, O_RDONLY | O_NONBLOCK);
    std::array<std::uint8_t, 100> header{};
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so it repeats until 100 bytes are in or the
    // file ends.
    while (filled < header.size()) {
        const auto got = posix::readSome(file.get(), header.data() + filled, header.size() - filled);
        if (got == 0) break;
        filled += got;
    }
    // Only a file of zero bytes counts as fresh; one of 1 to 99 bytes is refused below as damaged.
    if (filled == 0) return Header::fresh;
    // The 15 characters and the terminating zero make up the 16 bytes compared.
    static constexpr char magic[16] = "SQLite format 3";
    const bool magicMatches = std::equal(header.begin(), header.begin() + 16,
                                         reinterpret_cast<const std::uint8_t*>(magic));
    // The id is stored big-endian at offset 68: bytes 0, 0, 1, 2 read as 258.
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
        // SQLite also reports "full" when the page limit set in configureStorage is reached, so
        // this covers the journal's own limit as well as a full disk.
        if (error.resultCode() == sqliteFull) return JournalError(JournalError::Case::capacityReached);
        if (error.resultCode() == 0) return JournalError(JournalError::Case::invalidDatabase);
        return JournalError::makeStorage(error.resultCode());
    case SqliteError::Case::emptyStatement:
    case SqliteError::Case::noRow: return JournalError(JournalError::Case::invalidDatabase);
    }
    return JournalError::makeStorage(error.resultCode());
}

std::optional<std::int64_t> EventJournal::systemFreeSpace(const std::filesystem::path& directory) {
    const auto bytes = posix::freeSpace(directory);
    // Clamps before the cast, so a huge volume cannot turn into a negative count.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
}

EventJournal::EventJournal(const std::filesystem::path& directory, JournalIdentity identity,
                           JournalLimits limits, FreeSpaceProbe freeSpace)
    : identity_(std::move(identity)), limits_(limits), directory_(directory), freeSpace_(std::move(freeSpace)) {
    try {
        if (!JournalIdentity::validID(identity_.hotelID) || !JournalIdentity::validID(identity_.deviceID)) {
            fail(JournalError::Case::invalidEvent);
        }
        if (directory_.empty()) fail(JournalError::Case::unsafePath);
        std::optional<posix::FileStatus> existing;
        try {
            // lstat also finds a dangling link, which requirePrivate then refuses instead of
            // creating directories through it.
            existing = posix::lstatPath(directory_);
        } catch (const posix::PosixError&) {
            fail(JournalError::Case::unsafePath);
        }
        if (!existing) createDirectories(directory_);
        requirePrivate(directory_, Kind::directory);

        const auto lockPath = directory_ / "journal.lock";
        std::optional<FileLock> lock;
        try {
            lock = FileLock::tryAcquire(lockPath);
        } catch (const posix::PosixError&) {
            fail(JournalError::Case::unsafePath);
        }
        // Checked before the lock result, so a lock file with wrong permissions is reported as
        // unsafePath even while another holder has it.
        requirePrivate(lockPath, Kind::regular);
        if (!lock) fail(JournalError::Case::alreadyOpen);
        lock_ = std::move(lock);

        std::error_code resolveError;
        // SQLite gets an absolute path with links in the parent levels resolved; directory_ keeps
        // the caller's form for free-space queries.
        const auto resolved = std::filesystem::canonical(directory_, resolveError);
        if (resolveError) fail(JournalError::Case::unsafePath);
        const std::string databasePath = resolved.string() + "/events.sqlite";

        try {
            // Created here rather than by SQLite, so the file is private from the start. EEXIST
            // means an earlier journal, which the next check examines.
            posix::createPrivateFile(databasePath);
        } catch (const posix::PosixError& error) {
            if (error.errorNumber() != EEXIST) fail(JournalError::Case::unsafePath);
        }
        requirePrivate(databasePath, Kind::regular);
        Header header = readHeader(databasePath);

        try {
            database_ = SqliteConnection::open(databasePath, SqliteConnection::Mode::readWriteCreate);
            auto& db = *database_;
            db.setBusyTimeout(200);
            db.setLengthLimit(16384);
            db.setSqlLengthLimit(32768);
            // A negative cache_size counts KiB, so the page cache is held to about 1 MiB.
            db.exec("PRAGMA trusted_schema=OFF; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-1024; PRAGMA mmap_size=0");
            // A first commit cut short leaves a complete header beside the hot rollback journal of
            // the empty original. The first read plays that journal back; a database left without
            // pages is a journal never created, not a damaged one.
            if (header == Header::journal && db.queryInt64("PRAGMA page_count") == 0) header = Header::fresh;
            // Settings come first for a fresh file, so its first commit already has the durability
            // and page limit. An existing file is checked first, because setting the journal mode
            // can write to it.
            if (header == Header::fresh) {
                configureStorage();
                createLayout();
            } else {
                checkExistingLayout();
                configureStorage();
            }
            if (db.queryText("PRAGMA quick_check(1)") != "ok") fail(JournalError::Case::invalidDatabase);
            // Counting once here spares the first append a scan of the table.
            const auto counters = statistics();
            retainedTotals_ = Totals{counters.count, counters.encodedBytes};
        } catch (const SqliteError& error) {
            throw journalErrorOf(error);
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and plain member destruction
        // would drop lock_ before database_. close() keeps the right order.
        close();
        throw;
    }
}

EventJournal::~EventJournal() { close(); }

void EventJournal::close() noexcept {
    retainedTotals_.reset();
    // The connection goes first; releasing the lock earlier would let another journal open the
    // database while this one still has it.
    if (database_) {
        database_->close();
        database_.reset();
    }
    if (lock_) {
        lock_->release();
        lock_.reset();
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
    // Rounds down, so the limit is never exceeded: 10000 bytes with 4096-byte pages would allow 2.
    const std::int64_t pages = limits_.maximumDatabaseBytes() / journalPageSize;
    // SQLite does not lower the page limit below the current size. Checking first reports an
    // oversized database as capacityReached instead of the mismatch below.
    if (db.queryInt64("PRAGMA page_count") > pages) fail(JournalError::Case::capacityReached);
    // The number comes from validated limits, never from outside text.
    if (db.queryInt64("PRAGMA max_page_count=" + std::to_string(pages)) != pages) {
        fail(JournalError::Case::invalidDatabase);
    }
}

void EventJournal::createLayout() {
    auto& db = connection();
    // Layout and owner commit together, so an interrupted creation cannot leave a journal without
    // an identity.
    db.immediateTransaction([&] {
        db.exec(journalLayoutScript);
        auto insert = db.prepare("INSERT INTO identity VALUES(1,?,?)");
        insert.bindText(1, identity_.hotelID);
        insert.bindText(2, identity_.deviceID);
        insert.run();
    });
}

void EventJournal::checkExistingLayout() {
    auto& db = connection();
    // Asked again through SQLite, because playing back a rollback journal may have changed the
    // header since readHeader saw it.
    if (db.queryInt64("PRAGMA application_id") != journalApplicationID) fail(JournalError::Case::invalidDatabase);
    const auto version = db.queryInt64("PRAGMA user_version");
    if (version != 1 && version != 2) fail(JournalError::Case::invalidDatabase);
    compressedSchema_ = version == 2;
    if (compressedSchema_) {
        try {
            // Preparing is enough: it fails when a table or column is missing, and no row is read.
            db.prepare("SELECT body_codec,body_length,body_sha256,archive_receipt FROM events LIMIT 0");
            db.prepare("SELECT receipt_id,manifest FROM archive_receipts LIMIT 0");
        } catch (const SqliteError&) {
            fail(JournalError::Case::invalidDatabase);
        }
    }
    auto owner = db.prepare("SELECT hotel,device FROM identity WHERE singleton=1");
    // A missing identity row is reported as wrongIdentity too.
    if (!owner.step() || owner.columnText(0) != identity_.hotelID || owner.columnText(1) != identity_.deviceID) {
        fail(JournalError::Case::wrongIdentity);
    }
}

JournalStatistics EventJournal::statistics() {
    auto& db = connection();
    try {
        JournalStatistics result;
        // sum(1-acknowledged) counts the pending rows: flags 1, 0, 0 give 2. COALESCE is needed
        // because sum over an empty table is NULL. The byte total measures bodies as stored, so a
        // compressed body counts at its compressed size.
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
