#include "SorvantiAudio/Output/PCMAmplitudeBound.h"

#include <cmath>
#include <limits>

namespace sorvanti {

float PCMAmplitudeBound::up(float x) {
    if (std::isnan(x) || x == std::numeric_limits<float>::infinity()) return x;
    return std::nextafter(x == 0.0f ? 0.0f : x, std::numeric_limits<float>::infinity());
}

double PCMAmplitudeBound::scale(double a, double b) {
    if (a == 0 || b == 0) return 0;
    const float product = up(static_cast<float>(a)) * up(static_cast<float>(b));
    return static_cast<double>(up(product));
}

double PCMAmplitudeBound::sum(double a, double b) {
    if (a == 0) return b;
    if (b == 0) return a;
    const float total = up(static_cast<float>(a)) + up(static_cast<float>(b));
    return static_cast<double>(up(total));
}

}  // namespace sorvanti
