#include "SorvantiStartup/Maintenance.h"

#include "SorvantiStartup/MaintenancePlan.h"

namespace sorvanti {

J maintenance(const std::string& planPath, const J& configuration) {
    planLanes(planPath, configuration);
    throw Failure("maintenance_unavailable");
}

}  // namespace sorvanti
