#pragma once

#include <filesystem>
#include <string>

namespace sorvanti {

// The text form of a file URL: "file://" followed by the absolute path with every byte
// percent-encoded (upper-case hex) except the characters a URL path keeps as they are: letters,
// digits, "-._~", "!$&'()*+,;=", ":", "@" and "/". "/srv/My Hotel" gives
// "file:///srv/My%20Hotel". A relative path is made absolute against the working directory
// first. One rule for every file URL the system writes or measures. Pure; any thread.
std::string fileURLString(const std::filesystem::path& path);

}  // namespace sorvanti
