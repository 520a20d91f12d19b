#pragma once

#include <string>

namespace sorvanti {

// Runs a service action ("--service", "--service-inspect", "--service-reset", "--service-stop")
// on the service plan at `planPath`. Throws Failure; the caller prints it as an "attention"
// line. Not available in this build: every action fails with "service_unavailable".
void runService(const std::string& planPath, const std::string& action);

}  // namespace sorvanti
