#pragma once

#include <string>

namespace sorvanti {

// The text recorded beside decoded-audio digests as the system that decoded: the
// distribution's pretty name and the MP3 decoder's version, e.g.
// "Debian GNU/Linux 12 (bookworm); libmpg123 1.31.2". A kernel update leaves it unchanged.
// Read once per process; any thread may call.
const std::string& operatingSystemVersionString();

}  // namespace sorvanti
