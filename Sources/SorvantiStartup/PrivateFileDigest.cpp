/*
 * Forwards to Sha256::hex, so callers need just PrivateFiles.h for hashing.
 */
#include "SorvantiStartup/PrivateFiles.h"

#include "SorvantiSupport/Sha256.h"

namespace sorvanti {

std::string sha(std::string_view bytes) { return Sha256::hex(bytes); }

}  // namespace sorvanti
