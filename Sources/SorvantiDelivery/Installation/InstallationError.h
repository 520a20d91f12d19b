#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The error of installation preparation; cases carry no payload and their names are their text
// values (caseNamed() reads one back, none for any other text). The device sync program prints a
// thrown one as "installation_preparation_" followed by the case name.
//   unsafePath             a path or file fails the safety rules (not canonical, wrong type, owner,
//                          link count or permissions, a lease descriptor below 3)
//   changedInput           an input or existing output differs from what was inspected or
//                          recorded (a swapped or resized file, other content or mode, a digest
//                          or stored record that does not match, a credential changed before the
//                          hand-off)
//   ownerBusy              a lease is held by another process
//   invalidCredential      the credential fails its checks
//   invalidBundle          the release bundle fails its checks
//   incompletePreparation  a site root or service package is not in the expected shape
//   fileBudget             a file over its maximum, or a full hand-off directory
//   writeFailed            creating, moving into place or syncing a file or directory failed
class InstallationError : public Error {
public:
    SORVANTI_ERROR_CASES(InstallationError, unsafePath, changedInput, ownerBusy, invalidCredential, invalidBundle,
                         incompletePreparation, fileBudget, writeFailed)
};

}  // namespace sorvanti
