#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Fixtures/PackageFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "Fixtures/ScopedWorkerPool.h"

namespace sorvanti::testing {

// What a test case changes in each stage of building a package (see PackageFixtures.h), in the
// order the stages run; `disk` runs on the written directory.
template <typename Package>
struct PackageChanges {
    std::function<void(Package&)> documents = {};
    // Packages with a chime plan only.
    std::function<void(JsonValue&)> plan = {};
    std::function<void(fixtures::PackageTree&)> files = {};
    std::function<void(JsonValue&)> manifest = {};
    std::function<void(const std::filesystem::path&)> disk = {};
};

// Builds `package` with the changes into the new directory `directory` and returns the
// release ID its manifest hashes to.
template <typename Package>
std::string writeChanged(Package& package, const PackageChanges<Package>& changes,
                         const std::filesystem::path& directory) {
    if (changes.documents) changes.documents(package);
    fixtures::PackageTree files;
    if constexpr (requires { package.plan(); }) {
        JsonValue plan = package.plan();
        if (changes.plan) changes.plan(plan);
        files = package.files(plan);
    } else {
        files = package.files();
    }
    if (changes.files) changes.files(files);
    JsonValue manifest = package.manifest(files);
    if (changes.manifest) changes.manifest(manifest);
    const std::string id = fixtures::writePackage(directory, files, writeJson(manifest));
    if (changes.disk) changes.disk(directory);
    return id;
}

// Replaces `target` by a private file holding `content` the first time the file layer opens a
// path ending in `trigger`: a package changed by someone else while it is being loaded.
class ReplaceFileOnOpen {
public:
    ReplaceFileOnOpen(std::string trigger, std::filesystem::path target, std::string content)
        : fired_(std::make_shared<bool>(false)),
          hook_([fired = fired_, trigger = std::move(trigger), target = std::move(target),
                 content = std::move(content)](posix::SystemCall call, std::string_view path) {
              if (call == posix::SystemCall::open && !*fired && path.ends_with(trigger)) {
                  *fired = true;
                  const std::filesystem::path temporary = target.string() + ".replacement";
                  writeTestFile(temporary, content);
                  std::filesystem::rename(temporary, target);
              }
              return 0;
          }) {}

    bool fired() const { return *fired_; }

private:
    std::shared_ptr<bool> fired_;
    ScopedSystemCallHook hook_;
};

// A second name for a file, outside the package, so that its link count is 2.
inline void linkOutside(const std::filesystem::path& file, const std::filesystem::path& outside) {
    std::filesystem::create_hard_link(file, outside);
}

// Upper-case hexadecimal of a lower-case digest.
inline std::string upperCased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace sorvanti::testing
