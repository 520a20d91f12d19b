#pragma once

namespace sorvanti {

// Conservative peak arithmetic in single precision: every operand and every result is moved one
// single-precision step up, so the result bounds the exact value whatever rounding the audio
// path applies to the same samples. Never throws; NaN and infinity propagate.
struct PCMAmplitudeBound {
    PCMAmplitudeBound() = delete;

    // Upper bound of a × b; 0 when either operand is 0 (even if the other is infinite).
    static double scale(double a, double b);
    // Upper bound of a + b; returns the other operand unchanged when one is 0.
    static double sum(double a, double b);
    // The next single-precision value above x (−0 as +0); +∞ and NaN unchanged.
    static float up(float x);
};

}  // namespace sorvanti
