/*
 * Sends the device's requests to the management server and builds resumable, verified downloads on
 * top of them. request() turns its options into headers, lets the session run the transfer and
 * checks the reply in two callbacks: the head before any body byte, then each piece as it is
 * appended. fetch() calls request() once per range and writes each checked piece to the target
 * file, so the file's length is the whole resume state. The uptime taken in the constructor limits
 * every request, those of a long download included.
 */
#include "SorvantiDelivery/Transport/Receiver.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

constexpr std::int64_t largestDownload = 2'147'483'648;
constexpr std::size_t cancellationStride = 4096;

[[noreturn]] void fail(SyncError::Case errorCase) { throw SyncError(errorCase); }

// The explicit length 3 keeps the NUL in the searched set; a view made from the bare literal would
// end before it.
bool safeHeaderValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Upper-case digits are refused because fetch() later compares this text directly with lower-case
// hex.
bool isLowerHexDigest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads errno, so it must follow the failed call with nothing in between that could change it.
[[noreturn]] void platformError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

Receiver::Receiver(Credential credential, std::filesystem::path root, const Clock& clock)
    : credential_(std::move(credential)), root_(std::move(root)), clock_(&clock), started_(clock.uptime()) {
    // Validates the stored copy, since the parameter has already been moved from.
    ValidatedCredential validated = validateCredential(credential_);
    trustAnchorSHA256_ = validated.trustAnchorSHA256;
    transport_ = std::make_shared<const VerifiedTransport>(validated.host, validated.port, validated.anchorDER);
    client_ = std::make_unique<HttpSession>(transport_, validated.scheme == "http");
}

Identity Receiver::identity() const {
    return {.deviceID = credential_.deviceID,
            .hotelID = credential_.hotelID,
            .serverURL = credential_.serverURL,
            .trustAnchorSHA256 = trustAnchorSHA256_};
}

Receiver::Reply Receiver::request(std::string_view path, const Request& options, const CancelToken& cancel) {
    if (cancel.isCancelled()) throw CancellationError();
    if (clock_->uptime() - started_ >= budgetSeconds) throw SyncError::budgetExhausted();

    std::string url = credential_.serverURL;
    // The paths begin with "/", so a base that kept its own would give "//v1/device/pair".
    if (url.ends_with('/')) url.pop_back();
    url.append(path);
    if (!HttpSession::parsesAsURL(url)) fail(SyncError::Case::invalidInput);

    HttpRequest request;
    request.url = std::move(url);
    if (options.authenticate) {
        request.headers.emplace_back("Authorization", "Bearer " + credential_.token);
    } else if (path != "/v1/device/pair" || !options.body) {
        fail(SyncError::Case::invalidInput);
    }
    request.headers.emplace_back("X-Sorvanti-Program-Schema", "2");
    request.headers.emplace_back("X-Sorvanti-Complete-Schema", "1");
    if (options.compact) request.headers.emplace_back("X-Sorvanti-Compact-Schema", "1");
    if (options.compactComplete) request.headers.emplace_back("X-Sorvanti-Compact-Complete-Schema", "1");
    if (options.compactDeployment) request.headers.emplace_back("X-Sorvanti-Compact-Deployment-Schema", "1");
    if (options.journalDiagnostics) {
        const std::string& value = *options.journalDiagnostics;
        // A line break would let the value forge further headers.
        if (path != "/v1/device/compact-assignment" || !options.compactDeployment || options.body ||
            value.size() > journalDiagnosticsLimit || !safeHeaderValue(value)) {
            fail(SyncError::Case::invalidInput);
        }
        request.headers.emplace_back("X-Sorvanti-Journal-Diagnostics", value);
    } else if (options.body) {
        // A request with both diagnostics and a body never gets here: the branch above has already
        // refused it.
        request.body = options.body;
        request.headers.emplace_back("Content-Type", "application/json");
    }
    if (options.range) {
        request.headers.emplace_back(
            "Range", "bytes=" + std::to_string(options.range->first) + "-" + std::to_string(options.range->last));
    }

    Reply reply;
    // Set by checkHead and compared with the received size once perform() returns.
    std::int64_t announced = 0;
    auto checkHead = [&](const HttpResponse& response) {
        if (options.journalCopy) {
            if (response.status != 200) throw JournalCollectionReason::http(response.status);
        } else {
            // A 404 gives refused, while 408, 429 and 503 fall through to the next check and give
            // transport.
            if (response.status >= 400 && response.status <= 499 && response.status != 408 && response.status != 429) {
                fail(SyncError::Case::refused);
            }
            // A 200 to a ranged request is refused too: it would carry the whole file rather than
            // the piece asked for.
            if (response.status != (options.range ? 206 : 200)) fail(SyncError::Case::transport);
        }
        // Must come before the reserve below, so that the announced length cannot make it allocate
        // more than `maximum`.
        if (!response.contentLength || *response.contentLength > options.maximum) fail(SyncError::Case::transport);
        announced = *response.contentLength;
        reply.body.reserve(static_cast<std::size_t>(announced));
    };
    auto appendBody = [&](const std::uint8_t* data, std::size_t size) {
        // With 4000 bytes held, a piece of 200 moves the quotient from 0 to 1 and cancellation is
        // checked; with 4200 held, another 200 stays within 1 and it is not.
        const std::size_t before = reply.body.size();
        // The check falls on every multiple of 4096 reached within this piece (zero included).
        if (before % cancellationStride == 0 || before / cancellationStride != (before + size) / cancellationStride) {
            if (cancel.isCancelled()) throw CancellationError();
        }
        if (static_cast<std::int64_t>(before + size) > options.maximum) fail(SyncError::Case::transport);
        reply.body.insert(reply.body.end(), data, data + size);
    };
    reply.response = client_->perform(request, cancel, checkHead, appendBody);
    // An empty reply body calls no body handler: the head check above still ran.
    if (static_cast<std::int64_t>(reply.body.size()) != announced) fail(SyncError::Case::transport);
    return reply;
}

void Receiver::fetch(std::string_view path, const std::filesystem::path& to, std::int64_t bytes, const std::string& hash,
                     bool compact, bool compactComplete, bool compactDeployment, const CancelToken& cancel) {
    if (bytes < 1 || bytes > largestDownload || !isLowerHexDigest(hash)) fail(SyncError::Case::capacity);

    struct stat existing {};
    // stat follows a link while info() examines the path itself, so a link to an existing file is
    // caught instead of resumed. Any failure of stat, not just a missing file, leads to the
    // creation attempt, whose own failure becomes invalidState.
    if (::stat(to.c_str(), &existing) == 0) {
        const posix::FileStatus status = delivery::info(to);
        if (status.type != posix::FileType::regular || status.size > bytes) fail(SyncError::Case::integrity);
    } else {
        try {
            posix::createPrivateFile(to);
        } catch (const posix::PosixError&) {
            fail(SyncError::Case::invalidState);
        }
    }
    posix::FileDescriptor file;
    try {
        // O_NONBLOCK: something swapped in for the checked file must not hang the open.
        file = posix::openPath(to, O_RDWR | O_NONBLOCK);
    } catch (const posix::PosixError&) {
        fail(SyncError::Case::invalidState);
    }
    // Repeats the checks on the open descriptor, because the path may have come to name another
    // file since it was examined.
    const posix::FileStatus opened = posix::fstatDescriptor(file.get());
    if (opened.type != posix::FileType::regular || opened.size > bytes) fail(SyncError::Case::integrity);
    // Gives the resume offset and also leaves the position at the end, where the pieces are
    // written. A file already `bytes` long skips the loop and only has its digest checked.
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) platformError("lseek");
    if (end > bytes) fail(SyncError::Case::integrity);
    std::int64_t offset = end;

    const std::string expectedTag = "\"" + hash + "\"";
    while (offset < bytes) {
        // For 600000 bytes from offset 0 the ranges are 0-262143, 262144-524287 and 524288-599999,
        // the last one 75712 bytes long.
        const std::int64_t last = std::min(offset + chunk - 1, bytes - 1);
        const std::int64_t length = last - offset + 1;
        delivery::space(root_, length);
        Request piece;
        piece.range = ByteRange{offset, last};
        piece.maximum = chunk;
        piece.compact = compact;
        piece.compactComplete = compactComplete;
        piece.compactDeployment = compactDeployment;
        Reply reply = request(path, piece, cancel);
        // header() returns an optional, and an empty one is unequal to any string, so a missing
        // ETag fails here as well.
        if (reply.response.header("ETag") != expectedTag) fail(SyncError::Case::integrity);
        const std::string expectedRange =
            "bytes " + std::to_string(offset) + "-" + std::to_string(last) + "/" + std::to_string(bytes);
        if (reply.response.header("Content-Range") != expectedRange) fail(SyncError::Case::integrity);
        // request() only matched the body to its announced length; a reply that announces and
        // sends a shorter piece is caught here.
        if (static_cast<std::int64_t>(reply.body.size()) != length) fail(SyncError::Case::integrity);
        posix::writeAll(file.get(), reply.body);
        posix::syncDescriptor(file.get());
        offset = last + 1;
    }

    // The position stands at the end of the file here, whether or not pieces were written, so it
    // goes back to the first byte for the digest.
    if (::lseek(file.get(), 0, SEEK_SET) < 0) platformError("lseek");
    if (hexLower(sha256OfDescriptor(file.get())) == hash) return;
    // Without the truncation the next fetch would find a file of full length, ask for nothing and
    // fail on the same digest again; emptied, it starts over from offset 0.
    if (::ftruncate(file.get(), 0) != 0) platformError("ftruncate");
    posix::syncDescriptor(file.get());
    fail(SyncError::Case::integrity);
}

}  // namespace sorvanti
