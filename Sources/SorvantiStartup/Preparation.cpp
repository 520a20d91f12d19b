#include "SorvantiStartup/Preparation.h"

namespace sorvanti {

J preparationRequest(const std::vector<Lane>&) { throw Failure("preparation_unavailable"); }

J prepareRetention(const std::vector<Lane>&, const std::string&) { throw Failure("preparation_unavailable"); }

J restorePreparation(const std::vector<Lane>&) { throw Failure("preparation_unavailable"); }

}  // namespace sorvanti
