#pragma once

#include <optional>
#include <string>
#include <utility>

#include "SorvantiDelivery/Deployment/CompactPreparationSelection.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The compact-complete preparation store's own error. The two uncertain cases mean that the last
// publication or selection step may have taken effect without being confirmed: the store must be
// inspected before the operation is tried again.
//   publicationUncertain  payload: the release ID whose version directory was renamed into place
//   selectionUncertain    selection(): the new selection that may or may not be in force
//   closed                the store was closed
//   busy                  another holder has the store's writer lock
//   foreignStore          foreign entries, or a store bound to another identity
//   staleSelection        the expected local revision does not match, or the selection or inbox
//                         changed during the operation
//   invalidSelection      the selection document breaks a rule, or there is nothing to prepare
class CompactPreparationFailure : public Error {
public:
    SORVANTI_ERROR_CASES(CompactPreparationFailure, publicationUncertain, selectionUncertain, closed, busy,
                         foreignStore, staleSelection, invalidSelection)

    static CompactPreparationFailure makePublicationUncertain(std::string releaseID) {
        return CompactPreparationFailure(Case::publicationUncertain, std::move(releaseID));
    }
    static CompactPreparationFailure makeSelectionUncertain(CompactPreparationSelection selection) {
        CompactPreparationFailure failure(Case::selectionUncertain, selection.releaseID);
        failure.selection_ = std::move(selection);
        return failure;
    }
    // The selection of a selectionUncertain failure; none for the other cases.
    const std::optional<CompactPreparationSelection>& selection() const noexcept { return selection_; }

private:
    std::optional<CompactPreparationSelection> selection_;
};

}  // namespace sorvanti
