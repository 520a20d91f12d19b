/*
 * Builds the texts of component errors and answers questions about their declared types.
 * Constructors generated by SORVANTI_ERROR_CASES turn a case into its name and record the type in
 * a process-wide, mutex-guarded registry. caseIndex() and moduleName() later look the type up
 * there by name and parse the recorded strings on demand.
 */
#include "SorvantiSupport/Error.h"

#include <cctype>
#include <map>
#include <mutex>

namespace sorvanti {

Error::Error(std::string_view typeName, std::string caseName, std::string payload)
    : typeName_(typeName), caseName_(std::move(caseName)), payload_(std::move(payload)) {
    // Built once here so that what(), which is noexcept, can return a pointer into the object
    // without allocating.
    what_ = typeName_ + "." + describe();
}

namespace {

struct ErrorTypeInfo {
    const char* declaringFile;
    const char* caseList;
};

// A function-local static is constructed on first use, so errors created during static
// initialization find the lock ready.
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

// std::less<> allows lookup by string_view without building a temporary string.
std::map<std::string, ErrorTypeInfo, std::less<>>& registry() {
    static std::map<std::string, ErrorTypeInfo, std::less<>> types;
    return types;
}

std::optional<ErrorTypeInfo> registeredType(std::string_view typeName) {
    const std::lock_guard<std::mutex> guard(registryLock());
    const auto found = registry().find(typeName);
    if (found == registry().end()) return std::nullopt;
    // Returns a copy, so callers parse the strings after the lock is dropped.
    return found->second;
}

}  // namespace

std::size_t Error::caseIndex() const {
    const auto info = registeredType(typeName_);
    if (!info) return 0;
    // An unknown name also yields 0, the same answer as for the first case.
    return detail::errorCaseIndex(info->caseList, caseName_).value_or(0);
}

std::string Error::moduleName() const {
    const auto info = registeredType(typeName_);
    if (!info) return {};
    const std::string_view file(info->declaringFile);
    constexpr std::string_view marker = "Sources/";
    // The last marker wins, so a checkout that itself lies below another "Sources/" folder still
    // works: "/Sources/x/Sources/SorvantiDelivery/A.h" gives "SorvantiDelivery".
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

// For "a, b, c" and index 1 the second item is " b", trimmed to "b". An index past the end gives
// "unknown".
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

bool registerErrorType(std::string_view typeName, const char* declaringFile, const char* caseList) {
    const std::lock_guard<std::mutex> guard(registryLock());
    // try_emplace keeps the first entry when a type name is registered again.
    registry().try_emplace(std::string(typeName), ErrorTypeInfo{declaringFile, caseList});
    return true;
}

std::optional<std::size_t> errorCaseIndex(std::string_view list, std::string_view name) {
    std::size_t index = 0;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        // An empty name is refused outright; otherwise it would match the empty item after a
        // trailing comma.
        if (!name.empty() && trimmedCaseName(list.substr(start, end - start)) == name) return index;
        ++index;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace sorvanti
