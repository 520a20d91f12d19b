#include "SorvantiDelivery/Collection/JournalCollectionReason.h"

namespace sorvanti {

JournalCollectionReason JournalCollectionReason::http(int status) {
    if (status == 401 || status == 403) return JournalCollectionReason(Case::authentication);
    if (status == 408) return JournalCollectionReason(Case::serviceUnavailable);
    if (status == 429) return JournalCollectionReason(Case::rateLimited);
    if (status == 507) return JournalCollectionReason(Case::serverCapacity);
    if (status >= 500 && status <= 599) return JournalCollectionReason(Case::serviceUnavailable);
    if (status >= 400 && status <= 499) return JournalCollectionReason(Case::requestRejected);
    return JournalCollectionReason(Case::invalidResponse);
}

}  // namespace sorvanti
