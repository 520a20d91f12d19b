#include "SorvantiSupport/Error.h"

#include <cctype>

namespace sorvanti {

Error::Error(std::string_view typeName, std::string caseName, std::string payload)
    : typeName_(typeName), caseName_(std::move(caseName)), payload_(std::move(payload)) {
    what_ = typeName_ + "." + describe();
}

Error::Error(std::string_view typeName, std::size_t caseIndex, const char* declaringFile, std::string caseName,
             std::string payload)
    : Error(typeName, std::move(caseName), std::move(payload)) {
    caseIndex_ = caseIndex;
    declaringFile_ = declaringFile;
}

std::string Error::moduleName() const {
    if (declaringFile_ == nullptr) return {};
    const std::string_view file(declaringFile_);
    constexpr std::string_view marker = "Sources/";
    const std::size_t at = file.rfind(marker);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = file.substr(at + marker.size());
    const std::size_t end = rest.find('/');
    if (end == std::string_view::npos) return {};
    return std::string(rest.substr(0, end));
}

std::string Error::describe() const {
    if (payload_.empty()) return caseName_;
    return caseName_ + "(" + payload_ + ")";
}

namespace detail {

namespace {

std::string_view trimmedCaseName(std::string_view item) {
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    // Cases may be written with explicit values ("a = 1"): keep the name only.
    if (auto eq = item.find('='); eq != std::string_view::npos) item = item.substr(0, eq);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    return item;
}

}  // namespace

std::string errorCaseName(std::string_view list, std::size_t index) {
    std::size_t current = 0;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        if (current == index) {
            return std::string(trimmedCaseName(list.substr(start, end - start)));
        }
        ++current;
        start = end + 1;
    }
    return "unknown";
}

std::optional<std::size_t> errorCaseIndex(std::string_view list, std::string_view name) {
    std::size_t index = 0;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        if (!name.empty() && trimmedCaseName(list.substr(start, end - start)) == name) return index;
        ++index;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace sorvanti
