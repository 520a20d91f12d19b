#pragma once

#include <string>

#include "SorvantiStartup/J.h"

namespace sorvanti {

// One journal maintenance pass over the plan's lanes; returns the worker's report object.
// Throws Failure. Compaction is not available in this build: after the plan has been checked
// it fails with "maintenance_unavailable", which the worker reports as deferred maintenance.
J maintenance(const std::string& planPath, const J& configuration);

}  // namespace sorvanti
