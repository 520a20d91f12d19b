#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanti {

// Base of every component's error. A component declares its own error class with
// SORVANTI_ERROR_CASES, which gives it an `enum class Case` in the stated order, a constructor
// from a case and an optional payload text, and `errorCase()`.
//
//   class HotelReleaseError : public Error {
//   public:
//       SORVANTI_ERROR_CASES(HotelReleaseError, storage, unsafePath, limitExceeded)
//       static HotelReleaseError makeStorage(int errorNumber);
//   };
//
// `caseName()` is the case's own name ("unsafePath"); `describe()` adds the payload in
// parentheses ("storage(5)"). Reason texts shown to operators are built from these two only.
// `Name::caseNamed(text)` reads a case back from its exact name (none for any other text), for
// enumerations whose names are also their stored text values.
// `caseIndex()` is the zero-based position of the case in its enumeration and `moduleName()` the
// module (folder of Sources/) whose header declares the type, as programs print them in
// diagnostics ("SorvantiDelivery", "SyncError", 3); both are 0 and empty for types not declared
// with SORVANTI_ERROR_CASES.
class Error : public std::exception {
public:
    Error(std::string_view typeName, std::string caseName, std::string payload);

    const std::string& caseName() const noexcept { return caseName_; }
    const std::string& payload() const noexcept { return payload_; }
    std::string describe() const;
    const std::string& typeName() const noexcept { return typeName_; }
    std::size_t caseIndex() const;
    std::string moduleName() const;
    // "TypeName.describe()", for test output and debugging only.
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string typeName_;
    std::string caseName_;
    std::string payload_;
    std::string what_;
};

// Thrown by a cancelled operation; it belongs to no component.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

namespace detail {
// The index-th name of a comma separated list of identifiers ("a, b, c").
std::string errorCaseName(std::string_view list, std::size_t index);
// The position of the name exactly equal to `name` in such a list; none when absent.
std::optional<std::size_t> errorCaseIndex(std::string_view list, std::string_view name);
// Records where an error type is declared and its case list (string literals), once per type;
// read by caseIndex() and moduleName(). Thread-safe. Returns true.
bool registerErrorType(std::string_view typeName, const char* declaringFile, const char* caseList);
}  // namespace detail

}  // namespace sorvanti

#define SORVANTI_ERROR_CASES(Name, ...)                                                        \
public:                                                                                        \
    enum class Case { __VA_ARGS__ };                                                           \
    explicit Name(Case errorCase, std::string payload = {})                                    \
        : ::sorvanti::Error(#Name,                                                             \
                            ::sorvanti::detail::errorCaseName(#__VA_ARGS__,                    \
                                                              static_cast<std::size_t>(errorCase)), \
                            std::move(payload)),                                               \
          errorCase_(errorCase) {                                                              \
        static const bool registered = ::sorvanti::detail::registerErrorType(#Name, __FILE__, #__VA_ARGS__); \
        (void)registered;                                                                      \
    }                                                                                          \
    Case errorCase() const noexcept { return errorCase_; }                                     \
    static std::optional<Case> caseNamed(std::string_view name) {                              \
        auto index = ::sorvanti::detail::errorCaseIndex(#__VA_ARGS__, name);                   \
        if (!index) return std::nullopt;                                                       \
        return static_cast<Case>(*index);                                                      \
    }                                                                                          \
    friend bool operator==(const Name& lhs, const Name& rhs) {                                 \
        return lhs.errorCase_ == rhs.errorCase_ && lhs.payload() == rhs.payload();             \
    }                                                                                          \
    friend bool operator==(const Name& lhs, Case rhs) { return lhs.errorCase_ == rhs; }        \
                                                                                               \
private:                                                                                       \
    Case errorCase_;                                                                           \
                                                                                               \
public:
