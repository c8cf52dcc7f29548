// Verification of minisign signatures (Ed25519, with or without BLAKE2b-512 prehashing).
//
// A public key text is what a minisign public key file holds: an "untrusted comment:" line, then
// one base64 line of the algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key.
// A signature text is what a minisign signature file holds: an "untrusted comment:" line; a base64
// line of the algorithm ("ED": the signed message is the BLAKE2b-512 hash of the data, "Ed": the
// data itself), the signer's key id and the 64-byte signature; a "trusted comment: " line; and a
// base64 line with the global signature over the signature bytes followed by the trusted comment.
//
// Every input that does not have this form is an Error with a message that says what is wrong;
// nothing here throws or aborts on malformed input.
//
// Thread-safety: the types are values; distinct objects may be used from distinct threads, and a
// const object from several at once. libsodium is initialised on first use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vonu::minisign {

struct Error {
    std::string message;
};

enum class Algorithm {
    // "Ed": the signature covers the data itself.
    legacy,
    // "ED": the signature covers the BLAKE2b-512 hash of the data.
    prehashed,
};

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign key files name it: the little-endian 64-bit number in upper-case hex,
// without leading zeros.
std::string key_id_to_string(const KeyId& id);

class PublicKey {
public:
    // Parses the text of a public key file.
    static std::expected<PublicKey, Error> parse(std::string_view text);
    // Parses base64 of the text of a public key file (the form configuration values carry).
    static std::expected<PublicKey, Error> from_base64(std::string_view encoded);

    const KeyId& key_id() const { return m_key_id; }
    const std::array<std::uint8_t, 32>& key() const { return m_key; }

private:
    KeyId m_key_id{};
    std::array<std::uint8_t, 32> m_key{};
};

class Signature {
public:
    // Parses the text of a signature file.
    static std::expected<Signature, Error> parse(std::string_view text);
    // Parses base64 of the text of a signature file.
    static std::expected<Signature, Error> from_base64(std::string_view encoded);

    Algorithm algorithm() const { return m_algorithm; }
    const KeyId& key_id() const { return m_key_id; }
    const std::array<std::uint8_t, 64>& signature() const { return m_signature; }
    // Without the "untrusted comment: " / "trusted comment: " prefixes.
    const std::string& untrusted_comment() const { return m_untrusted_comment; }
    const std::string& trusted_comment() const { return m_trusted_comment; }
    const std::array<std::uint8_t, 64>& global_signature() const { return m_global_signature; }

private:
    Algorithm m_algorithm = Algorithm::prehashed;
    KeyId m_key_id{};
    std::array<std::uint8_t, 64> m_signature{};
    std::string m_untrusted_comment;
    std::string m_trusted_comment;
    std::array<std::uint8_t, 64> m_global_signature{};
};

// Checks that `signature` was made by `key` over `data`: the key ids match, the signature verifies
// under the signature's algorithm and the global signature covers the trusted comment.
std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> data);

// The same check over data that arrives in pieces. A prehashed signature is checked in constant
// memory; a legacy one keeps a copy of the data until finish().
class Verifier {
public:
    Verifier(PublicKey key, Signature signature);
    ~Verifier();
    Verifier(Verifier&&) noexcept;
    Verifier& operator=(Verifier&&) noexcept;
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    void update(std::span<const std::uint8_t> chunk);
    // May be called once; later calls fail.
    std::expected<void, Error> finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Verifies a file's contents, reading it in chunks.
std::expected<void, Error> verify_file(const PublicKey& key, const Signature& signature,
                                       const std::filesystem::path& file);

} // namespace vonu::minisign
