#pragma once

#include <filesystem>
#include <string>

#include "Fixtures/ProcessRun.h"

namespace sorvanti::testing {

// A fenced block of a manual in doc/, marked by the comment "<!-- KIND: NAME -->" on the line
// before its opening fence. A block inside a list item is indented; its body comes without that
// indentation.
struct ManualBlock {
    std::string language;
    std::string body;
};

// The block marked `kind` and `name` in doc/`manual`; throws when there is none or it is not
// closed.
ManualBlock manualBlock(const std::string& manual, const std::string& kind, const std::string& name);

// Replaces every `from` in the block's body with `to`: the manual's own paths and names with a
// test's. Throws when the body holds no `from`, so that a manual that changed is noticed.
ManualBlock& replaceInBlock(ManualBlock& block, const std::string& from, const std::string& to);

// Runs the block's body as a script under the shell its language names, in `directory`, as a
// reader of the manual would type it there; the script is written into `scratch`, which also
// takes the output.
ProcessOutput runManualBlock(const ManualBlock& block, const std::filesystem::path& directory,
                             const std::filesystem::path& scratch, const ProcessOptions& options = {});

}  // namespace sorvanti::testing
