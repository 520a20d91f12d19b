#include "SorvantiStartup/Service.h"

#include "SorvantiStartup/Failure.h"

namespace sorvanti {

void runService(const std::string&, const std::string&) { throw Failure("service_unavailable"); }

}  // namespace sorvanti
