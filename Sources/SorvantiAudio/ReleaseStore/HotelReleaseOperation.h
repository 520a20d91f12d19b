#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "SorvantiAudio/Program/HotelPlaylistAddition.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiAudio/ReleaseStore/DownloadedHotelRelease.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseLimits.h"
#include "SorvantiAudio/ReleaseStore/HotelReleasePhase.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiAudio/ReleaseStore/PreparedHotelRelease.h"
#include "SorvantiAudio/ReleaseStore/RegisteredHotelRelease.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Why the asynchronous release store refused a submission. The budget of an operation throws
// the first two; admission the others.
class ReleaseAdmissionError : public Error {
    SORVANTI_ERROR_CASES(ReleaseAdmissionError, invalidRequest, requestTooLarge, notReady, notAccepting, full)
};

// One request to the release store as a value, with all its arguments, so that the asynchronous
// store can queue it. Build one with the factories: HotelReleaseOperation::readSelection(),
// HotelReleaseOperation::activate(id, expected), ... A value; any thread.
struct HotelReleaseOperation {
    struct ReadDownloadedReceipt {
        DownloadedHotelReleaseRequest request;
    };
    struct PrepareSelected {
        HotelReleaseSelection expected;
        HotelReleasePreparationLimits limits;
    };
    // Registration of a definition over the assets of an asset store ("register").
    struct Register {
        LocalHotelProgramDefinition definition;
        std::filesystem::path sourceStore;
    };
    struct Add {
        HotelPlaylistAddition addition;
        std::filesystem::path incomingStore;
        HotelReleaseSelection expected;
    };
    struct Activate {
        std::string releaseID;
        std::optional<HotelReleaseSelection> expected;
    };
    struct Rollback {
        HotelReleaseSelection expected;
    };
    struct InstallDownloaded {
        DownloadedHotelReleaseRequest request;
        std::optional<HotelReleaseSelection> expected;
    };
    struct ReadSelection {};

    // In this order: the cases of the operation.
    using Payload = std::variant<ReadDownloadedReceipt, PrepareSelected, Register, Add, Activate, Rollback,
                                 InstallDownloaded, ReadSelection>;
    Payload payload;

    static HotelReleaseOperation readDownloadedReceipt(DownloadedHotelReleaseRequest request);
    static HotelReleaseOperation prepareSelected(HotelReleaseSelection expected, HotelReleasePreparationLimits limits);
    // The case "register" ("register" is a C++ keyword).
    static HotelReleaseOperation registerRelease(LocalHotelProgramDefinition definition,
                                                 std::filesystem::path sourceStore);
    static HotelReleaseOperation add(HotelPlaylistAddition addition, std::filesystem::path incomingStore,
                                     HotelReleaseSelection expected);
    static HotelReleaseOperation activate(std::string releaseID, std::optional<HotelReleaseSelection> expected);
    static HotelReleaseOperation rollback(HotelReleaseSelection expected);
    static HotelReleaseOperation installDownloaded(DownloadedHotelReleaseRequest request,
                                                   std::optional<HotelReleaseSelection> expected);
    static HotelReleaseOperation readSelection();

    // True for readDownloadedReceipt, prepareSelected and readSelection: they change nothing and
    // never report a commit phase.
    bool isReadOnly() const;

    // The bytes the asynchronous store holds for this request from admission until its result
    // is taken, computed from the sizes of its texts, paths and encodings; computing it also
    // validates the request against the store's hotel. Throws ReleaseAdmissionError
    // invalidRequest (a path that names no file, a malformed selection, an invalid release ID),
    // requestTooLarge (a file URL above 16384 bytes, an encoding above its maximum, a definition
    // above its counts), HotelReleaseError wrongHotel, and JsonError of the encoder.
    std::int64_t budget(const std::string& hotelID) const;
};

// The answer to one operation, in the case named after what produced it.
struct HotelReleaseOperationResult {
    // readSelection: the live selection, none before the first activation.
    struct Observed {
        std::optional<HotelReleaseSelection> selection;
    };
    // readDownloadedReceipt.
    struct DownloadedReceipt {
        std::optional<DownloadedHotelReleaseReceipt> receipt;
    };
    // prepareSelected.
    struct Prepared {
        SelectedHotelRelease release;
    };
    // register.
    struct Registered {
        RegisteredHotelRelease release;
    };
    // add.
    struct Added {
        RegisteredHotelAddition addition;
    };
    // activate and rollback.
    struct Selected {
        HotelReleaseSelection selection;
    };
    // installDownloaded.
    struct Downloaded {
        DownloadedHotelReleaseReceipt receipt;
    };

    using Payload = std::variant<Observed, DownloadedReceipt, Prepared, Registered, Added, Selected, Downloaded>;
    Payload payload;
};

// The storage the asynchronous release store runs its operations on: the release store itself,
// or a stand-in in tests. Called on the asynchronous store's queue only, one call at a time.
class HotelReleaseWorkerStorage {
public:
    virtual ~HotelReleaseWorkerStorage() = default;

    // Runs one operation on the calling thread, passing `progress` on to it, and returns its
    // answer. What the operation (or `progress`) throws passes through.
    virtual HotelReleaseOperationResult perform(const HotelReleaseOperation& operation,
                                                const HotelReleaseProgress& progress) = 0;
    // Releases the storage. Never throws.
    virtual void close() noexcept = 0;
};

}  // namespace sorvanti
