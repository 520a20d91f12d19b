#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Fixtures/ProcessRun.h"

namespace sorvanti::testing {

// A fenced block of the site technician's manual (doc/operating.md): the language its fence
// names ("sh") and its text, every line with its line feed.
struct ManualBlock {
    std::string language;
    std::string body;
};

// The fenced block that follows the line "<!-- <mark> -->" in the manual, such as
// "make-room: classic"; std::runtime_error when there is none or it is not closed.
ManualBlock manualBlock(const std::string& mark);

// Starts `script` (shell text, such as a block's body), written to the new file `file`, in
// `directory` under /bin/<shell>; its standard output and error go to files beside `file`.
std::unique_ptr<ProcessRun> startShellScript(const std::string& script, const std::string& shell,
                                             const std::filesystem::path& directory,
                                             const std::filesystem::path& file, const ProcessOptions& options = {});

}  // namespace sorvanti::testing
