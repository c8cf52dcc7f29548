/*
 * Reads minisign public keys and signatures and checks a signature against data with libsodium's
 * Ed25519. PublicKey::parse and Signature::parse split the text into lines, base64-decode the key
 * or signature line, and copy its id and bytes into fixed arrays. A Verifier takes the data in
 * chunks. For "ED" signatures it feeds a BLAKE2b hash; for "Ed" signatures it collects the raw
 * bytes. finish() then checks the key id, the data signature and the global signature over the
 * trusted comment, in that order. verify and verify_file each drive one Verifier from start to
 * finish.
 */
#include "vonu/minisign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

namespace vonu::minisign {

namespace {

// The untrusted prefix is matched without a following space, and Signature::parse drops at most
// one space afterwards. The trusted prefix includes its space, so the trusted comment begins right
// after it.
constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t key_bytes = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_bytes = crypto_sign_BYTES;
constexpr std::size_t hash_bytes = crypto_generichash_BYTES_MAX;
// A decoded key line is a two-byte algorithm tag, an eight-byte key id and the key: 2 + 8 + 32 =
// 42 bytes. A signature line has the same ten-byte header before a 64-byte signature, which makes
// 74 bytes.
constexpr std::size_t key_line_bytes = 2 + 8 + key_bytes;
constexpr std::size_t signature_line_bytes = 2 + 8 + signature_bytes;

// The 32- and 64-byte arrays used below depend on these sizes, so a libsodium with other sizes
// stops the build instead of misreading bytes.
static_assert(key_bytes == 32 && signature_bytes == 64 && hash_bytes == 64);

// sodium_init is safe to call from several threads and more than once.
bool ensure_sodium() {
    return sodium_init() >= 0;
}

// An input made only of blanks returns an empty view before find_last_not_of is used.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Lines without their terminators; a trailing "\r" is dropped so that CRLF files read the same.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // When no newline is left, end is npos and substr takes the rest, so a final line without
        // a terminator is still kept.
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    // Blank lines at the end carry nothing.
    while (!lines.empty() && trim(lines.back()).empty()) {
        lines.pop_back();
    }
    return lines;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view encoded) {
    // This reserves three bytes per four characters plus slack for a partial group. The 56
    // characters of a key line give a 45-byte buffer, and resize then trims it to the 42 bytes
    // actually decoded.
    std::vector<std::uint8_t> out(encoded.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // No end pointer: any character outside the alphabet makes the whole input invalid.
    if (sodium_base642bin(out.data(), out.size(), encoded.data(), encoded.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Unwraps a whole key or signature file that was base64-encoded as one string, for from_base64.
// `what` begins every error message, and a blank input is reported as empty rather than as bad
// base64.
std::expected<std::string, Error> decode_outer_base64(std::string_view encoded, std::string_view what) {
    const auto trimmed = trim(encoded);
    if (trimmed.empty()) {
        return std::unexpected(Error{std::string(what) + " is empty"});
    }
    const auto bytes = decode_base64(trimmed);
    if (!bytes) {
        return std::unexpected(Error{std::string(what) + " is not valid base64"});
    }
    return std::string(bytes->begin(), bytes->end());
}

bool starts_with_untrusted_comment(std::string_view line) {
    return line.starts_with(untrusted_prefix);
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from, std::size_t offset) {
    // Copies exactly N bytes from offset. Callers first check the decoded size (42, 74 or 64
    // bytes), because no bounds are checked here.
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

// The message is the 64 data-signature bytes followed directly by the trusted comment text, with
// no separator. Altering either one makes the global check fail.
std::vector<std::uint8_t> global_message(const Signature& signature) {
    std::vector<std::uint8_t> message(signature.signature().begin(), signature.signature().end());
    const auto& comment = signature.trusted_comment();
    message.insert(message.end(), comment.begin(), comment.end());
    return message;
}

bool ed25519_verify(const std::array<std::uint8_t, 64>& sig, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

std::expected<void, Error> check_key_id(const PublicKey& key, const Signature& signature) {
    // This runs before any Ed25519 work, so a signature from another key gets a message naming
    // both ids instead of a bare mismatch.
    if (key.key_id() != signature.key_id()) {
        return std::unexpected(Error{"the signature was made with another key (key id " +
                                     key_id_to_string(signature.key_id()) + ", expected " +
                                     key_id_to_string(key.key_id()) + ")"});
    }
    return {};
}

// The data signature has been checked against `signed_message`; the trusted comment is next.
std::expected<void, Error> finish_verification(const PublicKey& key, const Signature& signature,
                                               std::span<const std::uint8_t> signed_message) {
    // The data signature is checked first, so the error says which part failed. The global check
    // only passes if the trusted comment was signed along with these exact signature bytes.
    if (!ed25519_verify(signature.signature(), signed_message, key.key())) {
        return std::unexpected(Error{"the signature does not match the data"});
    }
    if (!ed25519_verify(signature.global_signature(), global_message(signature), key.key())) {
        return std::unexpected(Error{"the signature of the trusted comment does not match"});
    }
    return {};
}

} // namespace

std::string key_id_to_string(const KeyId& id) {
    std::string text;
    // The id bytes are read from last to first, so the stored id is little-endian. The bytes 0x2A,
    // 0x01 and then six zeros print as "000000000000012A", which becomes "12A" once leading zeros
    // are stripped.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        // Two hex digits plus the terminating zero.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(*it));
        text += digits;
    }
    // Printed as a number, the way key files name their key.
    const auto first = text.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : text.substr(first);
}

std::expected<PublicKey, Error> PublicKey::parse(std::string_view text) {
    // split_lines has already dropped trailing blank lines, so a key must be exactly the comment
    // line and the key line.
    const auto lines = split_lines(text);
    if (lines.empty()) {
        return std::unexpected(Error{"invalid public key: the text is empty"});
    }
    if (!starts_with_untrusted_comment(lines[0])) {
        return std::unexpected(
            Error{"invalid public key: the first line is not an \"untrusted comment:\" line"});
    }
    if (lines.size() < 2) {
        return std::unexpected(Error{"invalid public key: the key line is missing"});
    }
    if (lines.size() > 2) {
        return std::unexpected(Error{"invalid public key: unexpected text after the key line"});
    }
    const auto bytes = decode_base64(trim(lines[1]));
    if (!bytes) {
        return std::unexpected(Error{"invalid public key: the key line is not valid base64"});
    }
    if (bytes->size() != key_line_bytes) {
        return std::unexpected(Error{"invalid public key: the key line holds " +
                                     std::to_string(bytes->size()) + " bytes instead of " +
                                     std::to_string(key_line_bytes)});
    }
    // Only "Ed" keys are accepted. The tag is checked but not stored.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return std::unexpected(Error{"invalid public key: unsupported key algorithm"});
    }
    PublicKey key;
    copy_bytes(key.m_key_id, *bytes, 2);
    copy_bytes(key.m_key, *bytes, 10);
    return key;
}

std::expected<PublicKey, Error> PublicKey::from_base64(std::string_view encoded) {
    auto text = decode_outer_base64(encoded, "invalid public key: the configured value");
    if (!text) {
        return std::unexpected(text.error());
    }
    return parse(*text);
}

std::expected<Signature, Error> Signature::parse(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.empty()) {
        return std::unexpected(Error{"invalid signature: the text is empty"});
    }
    if (!starts_with_untrusted_comment(lines[0])) {
        return std::unexpected(
            Error{"invalid signature: the first line is not an \"untrusted comment:\" line"});
    }
    if (lines.size() < 4) {
        return std::unexpected(
            Error{"invalid signature: expected four lines, found " + std::to_string(lines.size())});
    }
    if (lines.size() > 4) {
        return std::unexpected(Error{"invalid signature: unexpected text after the global signature"});
    }
    const auto bytes = decode_base64(trim(lines[1]));
    if (!bytes) {
        return std::unexpected(Error{"invalid signature: the signature line is not valid base64"});
    }
    if (bytes->size() != signature_line_bytes) {
        return std::unexpected(Error{"invalid signature: the signature line holds " +
                                     std::to_string(bytes->size()) + " bytes instead of " +
                                     std::to_string(signature_line_bytes)});
    }
    Signature signature;
    // "ED" marks a signature over the BLAKE2b hash of the data, and "Ed" marks one over the data
    // itself. Verifier::update and finish branch on this choice.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
        signature.m_algorithm = Algorithm::prehashed;
    } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
        signature.m_algorithm = Algorithm::legacy;
    } else {
        return std::unexpected(Error{"invalid signature: unsupported signature algorithm"});
    }
    copy_bytes(signature.m_key_id, *bytes, 2);
    copy_bytes(signature.m_signature, *bytes, 10);

    // The third line is not trimmed, apart from the "\r" that split_lines removes. Trailing spaces
    // therefore stay in the comment, and the global signature covers them.
    if (!lines[2].starts_with(trusted_prefix)) {
        return std::unexpected(
            Error{"invalid signature: the third line is not a \"trusted comment: \" line"});
    }
    signature.m_trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    // The untrusted comment is kept only for display. Nothing signs it, so it is never used in
    // verification.
    auto untrusted = lines[0].substr(untrusted_prefix.size());
    if (untrusted.starts_with(' ')) {
        untrusted.remove_prefix(1);
    }
    signature.m_untrusted_comment = std::string(untrusted);

    const auto global = decode_base64(trim(lines[3]));
    if (!global) {
        return std::unexpected(Error{"invalid signature: the global signature is not valid base64"});
    }
    if (global->size() != signature_bytes) {
        return std::unexpected(Error{"invalid signature: the global signature holds " +
                                     std::to_string(global->size()) + " bytes instead of " +
                                     std::to_string(signature_bytes)});
    }
    // The fourth line is a bare 64-byte signature with no algorithm tag or key id.
    copy_bytes(signature.m_global_signature, *global, 0);
    return signature;
}

std::expected<Signature, Error> Signature::from_base64(std::string_view encoded) {
    auto text = decode_outer_base64(encoded, "invalid signature: the value");
    if (!text) {
        return std::unexpected(text.error());
    }
    return parse(*text);
}

std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> data) {
    // One-shot form of the streaming Verifier: a single update followed by finish.
    Verifier verifier(key, signature);
    verifier.update(data);
    return verifier.finish();
}

// The Verifier keeps its state behind a pointer. hash is used only for prehashed signatures and
// data only for legacy ones. finished blocks further updates and a second finish.
struct Verifier::State {
    PublicKey key;
    Signature signature;
    crypto_generichash_state hash{};
    bool hash_ready = false;
    std::vector<std::uint8_t> data;
    bool finished = false;
};

Verifier::Verifier(PublicKey key, Signature signature)
    : m_state(std::make_unique<State>(State{.key = std::move(key), .signature = std::move(signature)})) {
    // sodium_init must succeed before crypto_generichash_init runs. If either step fails,
    // hash_ready stays false and finish reports the failure instead of verifying a partial hash.
    if (ensure_sodium() && m_state->signature.algorithm() == Algorithm::prehashed) {
        m_state->hash_ready = crypto_generichash_init(&m_state->hash, nullptr, 0, hash_bytes) == 0;
    }
}

Verifier::~Verifier() = default;
// A moved-from Verifier has no state. update on it does nothing, and finish reports that
// verification has already finished.
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;

void Verifier::update(std::span<const std::uint8_t> chunk) {
    if (!m_state || m_state->finished || chunk.empty()) {
        return;
    }
    if (m_state->signature.algorithm() == Algorithm::prehashed) {
        if (!m_state->hash_ready) {
            // If hashing could not be set up, chunks are dropped here, and finish later reports
            // "the data could not be hashed".
            return;
        }
        crypto_generichash_update(&m_state->hash, chunk.data(), chunk.size());
    } else {
        // A legacy Ed25519 signature covers the whole message, so all data is held in memory until
        // finish.
        m_state->data.insert(m_state->data.end(), chunk.begin(), chunk.end());
    }
}

std::expected<void, Error> Verifier::finish() {
    if (!m_state || m_state->finished) {
        return std::unexpected(Error{"the verification has already finished"});
    }
    // The flag is set before any check, so a second call fails even when the first one returned an
    // error.
    m_state->finished = true;
    if (!ensure_sodium()) {
        return std::unexpected(Error{"the cryptography library could not be initialised"});
    }
    if (auto same = check_key_id(m_state->key, m_state->signature); !same) {
        return same;
    }
    if (m_state->signature.algorithm() == Algorithm::prehashed) {
        // The 64-byte BLAKE2b digest is the message that a prehashed signature covers.
        std::array<std::uint8_t, hash_bytes> digest{};
        if (!m_state->hash_ready ||
            crypto_generichash_final(&m_state->hash, digest.data(), digest.size()) != 0) {
            return std::unexpected(Error{"the data could not be hashed"});
        }
        return finish_verification(m_state->key, m_state->signature, digest);
    }
    return finish_verification(m_state->key, m_state->signature, m_state->data);
}

std::expected<void, Error> verify_file(const PublicKey& key, const Signature& signature,
                                       const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::unexpected(Error{"cannot open " + file.string() + " for verification"});
    }
    Verifier verifier(key, signature);
    std::vector<char> buffer(64 * 1024);
    // A short read at end of file sets eof and fail, but gcount still reports the bytes read. The
    // last partial chunk is passed on, and the loop then stops.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count > 0) {
            verifier.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), count});
        }
    }
    // bad() is set only by a read error, so reaching the end of the file does not count as a
    // failure here.
    if (in.bad()) {
        return std::unexpected(Error{"cannot read " + file.string() + " for verification"});
    }
    return verifier.finish();
}

} // namespace vonu::minisign
