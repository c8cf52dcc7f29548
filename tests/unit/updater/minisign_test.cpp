// The verifier against keys and signatures made by the real minisign tool.
#include "updater_test_support.hpp"
#include "vonu/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vonu::minisign {
namespace {

namespace t = vonu::updater::testing;

// Views the string's bytes without copying, so the string must outlive the span. A temporary such
// as "other data" passed inside a verify call lives until the full expression ends, which covers
// the call.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Splits on '\n' only, keeping any '\r'. A final newline adds no empty line because the loop stops
// once start reaches the end, while "a\n\nb" gives "a", "", "b". With no newline left, end is npos
// and substr takes the rest.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// Ends each line with '\n', so join_lines(lines_of(t)) returns t for any t that ends in a newline.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Keys, data and signatures come from the minisign tool once per suite and are shared by the
// tests, which edit copies rather than the statics.
class UpdaterMinisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new t::TempDir();
        // Two key pairs in one directory, told apart by name, give a signer and an unrelated key
        // for the wrong-key cases.
        s_keys = new t::MinisignKeys(t::make_minisign_keys(s_dir->path(), "signer"));
        s_other = new t::MinisignKeys(t::make_minisign_keys(s_dir->path(), "other"));
        // The length argument keeps the embedded zero byte, which a plain C-string construction
        // would cut off; the long run of 'x' makes the data span many chunks.
        s_data = std::string("package bytes \x00\x01\x02 and more", 25) + std::string(100000, 'x');
        t::write_text(s_dir->path() / "data.bin", s_data);
        // The data file is written before any signing. The trusted comment passed here is what
        // trusted_comment() must return, and the final true below asks for a legacy signature.
        s_prehashed = t::minisign_sign(*s_keys, s_dir->path() / "data.bin", "timestamp:1 file:data.bin");
        s_legacy = t::minisign_sign(*s_keys, s_dir->path() / "data.bin", "legacy comment", true);
        s_by_other = t::minisign_sign(*s_other, s_dir->path() / "data.bin", "other signer");
    }
    // Deletes in reverse order of creation, the directory last.
    static void TearDownTestSuite() {
        delete s_other;
        delete s_keys;
        delete s_dir;
    }

    // s_by_other is assigned last in SetUpTestSuite, so checking it stops each test with one
    // message when setup produced nothing.
    void SetUp() override {
        ASSERT_FALSE(s_by_other.empty()) << "the minisign tool could not make keys or signatures";
    }

    // On a parse failure this records a nonfatal failure and returns a default-built value, so the
    // caller's checks still run and fail.
    static PublicKey key(const t::MinisignKeys& keys) {
        auto parsed = PublicKey::parse(keys.public_key_text);
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
        return parsed.value_or(PublicKey{});
    }
    static Signature signature(const std::string& text) {
        auto parsed = Signature::parse(text);
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
        return parsed.value_or(Signature{});
    }

    static inline t::TempDir* s_dir = nullptr;
    static inline t::MinisignKeys* s_keys = nullptr;
    static inline t::MinisignKeys* s_other = nullptr;
    static inline std::string s_data;
    static inline std::string s_prehashed;
    static inline std::string s_legacy;
    static inline std::string s_by_other;
};

TEST_F(UpdaterMinisign, AcceptsPrehashedAndLegacySignatures) {
    const auto pk = key(*s_keys);
    const auto prehashed = signature(s_prehashed);
    const auto legacy = signature(s_legacy);
    EXPECT_EQ(prehashed.algorithm(), Algorithm::prehashed);
    EXPECT_EQ(legacy.algorithm(), Algorithm::legacy);
    EXPECT_EQ(prehashed.trusted_comment(), "timestamp:1 file:data.bin");
    EXPECT_EQ(legacy.trusted_comment(), "legacy comment");
    EXPECT_EQ(prehashed.key_id(), pk.key_id());

    // Each algorithm must verify both from bytes in memory and from the file on disk.
    for (const auto* sig : {&prehashed, &legacy}) {
        const auto verified = verify(pk, *sig, as_bytes(s_data));
        EXPECT_TRUE(verified.has_value()) << verified.error().message;
        const auto from_file = verify_file(pk, *sig, s_dir->path() / "data.bin");
        EXPECT_TRUE(from_file.has_value()) << from_file.error().message;
    }
}

TEST_F(UpdaterMinisign, ReadsTheBase64FormsOfConfigurationAndManifest) {
    const auto pk = PublicKey::from_base64(s_keys->public_key_base64);
    ASSERT_TRUE(pk.has_value()) << pk.error().message;
    const auto sig = Signature::from_base64(t::base64(s_prehashed));
    ASSERT_TRUE(sig.has_value()) << sig.error().message;
    EXPECT_TRUE(verify(*pk, *sig, as_bytes(s_data)).has_value());
}

TEST_F(UpdaterMinisign, KeyIdReadsAsMinisignPrintsIt) {
    const auto pk = key(*s_keys);
    const auto first_line = lines_of(s_keys->public_key_text).front();
    // key_id_to_string must reproduce the id exactly as the tool wrote it into the key file's
    // untrusted comment.
    EXPECT_EQ(first_line, "untrusted comment: minisign public key " + key_id_to_string(pk.key_id()));
}

TEST_F(UpdaterMinisign, VerifiesInChunks) {
    const auto pk = key(*s_keys);
    for (const auto& text : {s_prehashed, s_legacy}) {
        Verifier verifier(pk, signature(text));
        const auto bytes = as_bytes(s_data);
        // s_data is 25 + 100,000 = 100,025 bytes, so 24 chunks of 4,093 and a last one of 1,793,
        // which min keeps inside the span.
        for (std::size_t offset = 0; offset < bytes.size(); offset += 4093) {
            verifier.update(bytes.subspan(offset, std::min<std::size_t>(4093, bytes.size() - offset)));
        }
        EXPECT_TRUE(verifier.finish().has_value());
        // A second finish must fail, since a verifier yields its result once.
        EXPECT_FALSE(verifier.finish().has_value());
    }
}

TEST_F(UpdaterMinisign, RefusesTamperedInputs) {
    struct Case {
        std::string name;
        std::string signature_text;
        std::string data;
        const t::MinisignKeys* keys;
        std::string message;
    };
    std::string flipped = s_data;
    // Flips the low bit of the middle byte, which lies in the run of 'x'.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    auto edited_comment = lines_of(s_prehashed);
    // Index 2 is the trusted comment line: the lines are untrusted comment, signature, trusted
    // comment and global signature, as the parse errors below name them.
    edited_comment[2] = "trusted comment: timestamp:2 file:data.bin";
    auto edited_legacy_comment = lines_of(s_legacy);
    // Even one added space must break the trusted comment's signature.
    edited_legacy_comment[2] += " ";
    // Claiming legacy for a prehashed signature must not make it cover the raw data: "RU" encodes
    // "ED", "RW" encodes "Ed".
    auto swapped_algorithm = lines_of(s_prehashed);
    swapped_algorithm[1][1] = 'W';

    // An empty message stands for a key-id mismatch, whose text carries the id, so only its prefix
    // is checked. Data changes must be caught by the data signature and comment edits by the
    // trusted comment's signature.
    const std::vector<Case> cases = {
        {"flipped_byte_prehashed", s_prehashed, flipped, s_keys, "the signature does not match the data"},
        {"flipped_byte_legacy", s_legacy, flipped, s_keys, "the signature does not match the data"},
        {"truncated_data", s_prehashed, s_data.substr(0, s_data.size() - 1), s_keys,
         "the signature does not match the data"},
        {"another_key", s_prehashed, s_data, s_other, ""},
        {"signed_by_another_key", s_by_other, s_data, s_keys, ""},
        {"edited_trusted_comment", join_lines(edited_comment), s_data, s_keys,
         "the signature of the trusted comment does not match"},
        {"edited_legacy_trusted_comment", join_lines(edited_legacy_comment), s_data, s_keys,
         "the signature of the trusted comment does not match"},
        {"algorithm_relabelled", join_lines(swapped_algorithm), s_data, s_keys,
         "the signature does not match the data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pk = key(*c.keys);
        const auto sig = signature(c.signature_text);
        const auto verified = verify(pk, sig, as_bytes(c.data));
        ASSERT_FALSE(verified.has_value());
        if (c.message.empty()) {
            EXPECT_TRUE(
                verified.error().message.starts_with("the signature was made with another key (key id "))
                << verified.error().message;
        } else {
            EXPECT_EQ(verified.error().message, c.message);
        }
    }
}

TEST_F(UpdaterMinisign, UntrustedCommentIsNotCovered) {
    auto lines = lines_of(s_prehashed);
    lines[0] = "untrusted comment: anything at all";
    const auto sig = signature(join_lines(lines));
    EXPECT_EQ(sig.untrusted_comment(), "anything at all");
    EXPECT_TRUE(verify(key(*s_keys), sig, as_bytes(s_data)).has_value());
}

// Every line ends in "\r\n" here, and it must parse and verify as with plain newlines.
TEST_F(UpdaterMinisign, CarriageReturnLineEndingsReadTheSame) {
    std::string crlf;
    for (const auto& line : lines_of(s_prehashed)) {
        crlf += line + "\r\n";
    }
    EXPECT_TRUE(verify(key(*s_keys), signature(crlf), as_bytes(s_data)).has_value());
}

TEST_F(UpdaterMinisign, MalformedTextsAreClearErrors) {
    const auto key_lines = lines_of(s_keys->public_key_text);
    const auto sig_lines = lines_of(s_prehashed);
    const std::string wrong_key_algorithm = [&] {
        auto lines = key_lines;
        lines[1][0] = 'Q'; // changes the first algorithm byte
        return join_lines(lines);
    }();

    // Each text breaks one rule and must give exactly its message. A 41-character prefix can't be
    // base64, since no valid length leaves 1 after division by 4, and appending "extra" shows
    // nothing may follow the key line.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"", "invalid public key: the text is empty"},
        {"\n\n", "invalid public key: the text is empty"},
        {key_lines[1] + "\n", "invalid public key: the first line is not an \"untrusted comment:\" line"},
        {key_lines[0] + "\n", "invalid public key: the key line is missing"},
        {key_lines[0] + "\nnot*base64\n", "invalid public key: the key line is not valid base64"},
        {key_lines[0] + "\n" + key_lines[1].substr(0, 41) + "\n",
         "invalid public key: the key line is not valid base64"},
        {key_lines[0] + "\nRWQ=\n", "invalid public key: the key line holds 2 bytes instead of 42"},
        {wrong_key_algorithm, "invalid public key: unsupported key algorithm"},
        {join_lines(key_lines) + "extra\n", "invalid public key: unexpected text after the key line"},
    };
    for (const auto& [text, message] : keys) {
        const auto parsed = PublicKey::parse(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().message, message) << text;
    }

    // Each case swaps in one bad line. Putting the key line where the signature line goes shows a
    // 42-byte key against the 74 bytes needed, and four base64 characters decode to 3 bytes.
    const std::vector<std::pair<std::string, std::string>> signatures = {
        {"", "invalid signature: the text is empty"},
        {sig_lines[1] + "\n", "invalid signature: the first line is not an \"untrusted comment:\" line"},
        {sig_lines[0] + "\n" + sig_lines[1] + "\n", "invalid signature: expected four lines, found 2"},
        {sig_lines[0] + "\n%%%\n" + sig_lines[2] + "\n" + sig_lines[3] + "\n",
         "invalid signature: the signature line is not valid base64"},
        {sig_lines[0] + "\n" + key_lines[1] + "\n" + sig_lines[2] + "\n" + sig_lines[3] + "\n",
         "invalid signature: the signature line holds 42 bytes instead of 74"},
        {sig_lines[0] + "\n" + sig_lines[1] + "\ncomment: x\n" + sig_lines[3] + "\n",
         "invalid signature: the third line is not a \"trusted comment: \" line"},
        {sig_lines[0] + "\n" + sig_lines[1] + "\n" + sig_lines[2] + "\n!!\n",
         "invalid signature: the global signature is not valid base64"},
        {sig_lines[0] + "\n" + sig_lines[1] + "\n" + sig_lines[2] + "\nAAAA\n",
         "invalid signature: the global signature holds 3 bytes instead of 64"},
        {join_lines(sig_lines) + "more\n", "invalid signature: unexpected text after the global signature"},
    };
    for (const auto& [text, message] : signatures) {
        const auto parsed = Signature::parse(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().message, message) << text;
    }

    // from_base64 reports empty and undecodable input itself; decoded text then goes through the
    // same checks as parse, so "hello" fails at the first line.
    EXPECT_EQ(PublicKey::from_base64("").error().message,
              "invalid public key: the configured value is empty");
    EXPECT_EQ(PublicKey::from_base64("not base64!").error().message,
              "invalid public key: the configured value is not valid base64");
    EXPECT_EQ(Signature::from_base64("").error().message, "invalid signature: the value is empty");
    EXPECT_EQ(Signature::from_base64("@@@@").error().message,
              "invalid signature: the value is not valid base64");
    // base64 that decodes to something other than a minisign text.
    EXPECT_EQ(Signature::from_base64(t::base64("hello")).error().message,
              "invalid signature: the first line is not an \"untrusted comment:\" line");
}

// Results are discarded except a parsed signature's check, so the test fails only on a crash, an
// exception or a signature accepted for the wrong data.
TEST_F(UpdaterMinisign, EveryTruncationOrCorruptionIsAnErrorNotACrash) {
    const auto pk = key(*s_keys);
    for (const auto& text : {s_prehashed, s_legacy, s_keys->public_key_text}) {
        for (std::size_t length = 0; length < text.size(); ++length) {
            const auto prefix = text.substr(0, length);
            const auto sig = Signature::parse(prefix);
            if (sig) {
                // Only a cut inside the trailing newline or the final padding can still parse.
                EXPECT_FALSE(verify(pk, *sig, as_bytes("other data")).has_value());
            }
            static_cast<void>(PublicKey::parse(prefix));
            static_cast<void>(Signature::from_base64(t::base64(prefix)));
        }
    }
    // A fixed seed makes the 2,000 corruptions the same on each run; even rounds corrupt the
    // prehashed signature, odd rounds the public key text.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        std::string text = round % 2 == 0 ? s_prehashed : s_keys->public_key_text;
        const auto position = random() % text.size();
        // The new byte can equal the old one, leaving the text unchanged in that round.
        text[position] = static_cast<char>(random() % 256);
        const auto sig = Signature::parse(text);
        if (sig) {
            // Only the absence of a crash or exception is checked here; whether it verifies
            // depends on which byte changed.
            static_cast<void>(verify(pk, *sig, as_bytes(s_data)));
        }
        static_cast<void>(PublicKey::parse(text));
    }
}

} // namespace
} // namespace vonu::minisign
