// Public key and signature texts. Input: NUL-separated fields "key text \0 signature text \0
// data"; the whole input is also read as each text and as base64 of each. When both texts read,
// the signature is checked over the data in one piece and in two, and both checks must agree.
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "vonu/minisign/minisign.hpp"

namespace {

using vonu::minisign::PublicKey;
using vonu::minisign::Signature;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto whole = vonu::fuzz::as_text(data, size);
    (void)PublicKey::parse(whole);
    (void)PublicKey::from_base64(whole);
    (void)Signature::parse(whole);
    (void)Signature::from_base64(whole);

    const auto fields = vonu::fuzz::split_fields(whole);
    if (fields.size() < 3) {
        return 0;
    }
    auto key = PublicKey::parse(fields[0]);
    auto signature = Signature::parse(fields[1]);
    if (!key || !signature) {
        return 0;
    }
    (void)vonu::minisign::key_id_to_string(key->key_id());
    const auto message = fields[2];
    const bool whole_ok = vonu::minisign::verify(*key, *signature, bytes_of(message)).has_value();

    vonu::minisign::Verifier verifier(*key, *signature);
    const auto half = message.size() / 2;
    verifier.update(bytes_of(message.substr(0, half)));
    verifier.update(bytes_of(message.substr(half)));
    const bool pieces_ok = verifier.finish().has_value();
    vonu::fuzz::check(whole_ok == pieces_ok, "checking in pieces disagrees with checking at once", message);
    vonu::fuzz::check(!verifier.finish().has_value(), "a second finish succeeded");
    return 0;
}
