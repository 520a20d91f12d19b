#include "SorvantiStartup/Failure.h"

namespace sorvanti {

std::atomic<std::int32_t> stopRequested{0};
double preparationDeadline = 0.0;

}  // namespace sorvanti
