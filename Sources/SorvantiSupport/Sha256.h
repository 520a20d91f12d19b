#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvanti {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 (OpenSSL EVP). Not thread-safe; one instance per stream.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view text) { update(text.data(), text.size()); }
    // Ends the stream; the object may not be updated afterwards.
    Sha256Digest finish();
    std::string finishHex();

    static Sha256Digest digest(std::span<const std::uint8_t> bytes);
    static Sha256Digest digest(std::string_view bytes);
    // 64 lower-case hexadecimal characters.
    static std::string hex(std::span<const std::uint8_t> bytes);
    static std::string hex(std::string_view bytes);

private:
    void* context_;
};

// Lower-case hexadecimal text of bytes.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace sorvanti
