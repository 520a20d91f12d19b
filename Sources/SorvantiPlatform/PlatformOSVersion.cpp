/*
 * Builds the system version text once, on first use, from the first non-empty pretty name in the
 * two os-release files, or "Linux" if there is none, and the libmpg123 version set at build time.
 */
#include "SorvantiPlatform/PlatformOSVersion.h"

#include <fstream>

#ifndef SORVANTI_MPG123_VERSION
#error "SORVANTI_MPG123_VERSION must name the libmpg123 version the build links"
#endif

namespace sorvanti {
namespace {

std::string prettyName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        std::string line;
        while (file && std::getline(file, line)) {
            static const std::string key = "PRETTY_NAME=";
            if (line.rfind(key, 0) != 0) continue;
            std::string value = line.substr(key.size());
            // Strips one matching pair of quotes; the size test keeps a lone quote character from
            // counting as both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) return value;
        }
    }
    return "Linux";
}

}  // namespace

const std::string& operatingSystemVersionString() {
    static const std::string text = prettyName() + "; libmpg123 " SORVANTI_MPG123_VERSION;
    return text;
}

}  // namespace sorvanti
