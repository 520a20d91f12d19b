#include "Fixtures/ManualBlocks.h"

#include <stdexcept>
#include <vector>

#include "Fixtures/ScratchDirectory.h"

namespace sorvanti::testing {

ManualBlock manualBlock(const std::string& mark) {
    const std::string manual =
        readTestFile(std::filesystem::path(SORVANTI_TEST_SOURCE_DIR) / ".." / "doc" / "operating.md");
    const std::string marker = "<!-- " + mark + " -->\n```";
    const std::size_t at = manual.find(marker);
    if (at == std::string::npos) throw std::runtime_error("the manual has no block " + mark);
    const std::size_t language = at + marker.size();
    const std::size_t body = manual.find('\n', language) + 1;
    const std::size_t close = manual.find("\n```\n", body - 1);
    if (close == std::string::npos) throw std::runtime_error("the block " + mark + " is not closed");
    return {manual.substr(language, body - 1 - language), manual.substr(body, close + 1 - body)};
}

std::unique_ptr<ProcessRun> startShellScript(const std::string& script, const std::string& shell,
                                             const std::filesystem::path& directory,
                                             const std::filesystem::path& file, const ProcessOptions& options) {
    writeTestFile(file, script);
    return std::make_unique<ProcessRun>(
        file.parent_path(), "/bin/sh",
        std::vector<std::string>{"-c", "cd \"$1\" && exec /bin/" + shell + " \"$2\"", "sh", directory.string(),
                                 file.string()},
        options);
}

}  // namespace sorvanti::testing
