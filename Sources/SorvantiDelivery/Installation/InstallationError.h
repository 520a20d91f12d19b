#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The error of installation preparation; cases carry no payload and their names are their raw
// values (caseNamed() reads one back).
class InstallationError : public Error {
public:
    SORVANTI_ERROR_CASES(InstallationError, unsafePath, changedInput, ownerBusy, invalidCredential, invalidBundle,
                         incompletePreparation, fileBudget, writeFailed)
};

}  // namespace sorvanti
