#pragma once

#include <string>
#include <vector>

#include "SorvantiStartup/J.h"
#include "SorvantiStartup/MaintenancePlan.h"

namespace sorvanti {

// The retention preparation operations. Each returns the object printed as the mode's result
// line and throws Failure. Not available in this build: each fails with
// "preparation_unavailable" and changes nothing.
J preparationRequest(const std::vector<Lane>& lanes);
J prepareRetention(const std::vector<Lane>& lanes, const std::string& receiptBundle);
J restorePreparation(const std::vector<Lane>& lanes);

}  // namespace sorvanti
