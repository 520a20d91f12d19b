/*
 * Unpacks a 32-bit code into its four characters, highest byte first, reversing what fourCharCode
 * packs.
 */
#include "SorvantiPlatform/AudioHardwareProperties.h"

namespace sorvanti {

std::string fourCharText(std::uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

}  // namespace sorvanti
