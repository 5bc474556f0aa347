/*
 * Converts between bytes and unpadded base64url through OpenSSL's standard-alphabet block
 * functions. Encoding strips '=' and maps '+' and '/' to '-' and '_'. Decoding maps them back,
 * restores the padding and decodes, then re-encodes the result so that only the canonical text is
 * accepted.
 */
#include "auth/base64url.h"

#include <openssl/evp.h>

namespace twql::auth {

namespace {

bool isBase64UrlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
    // There are four characters per started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 5 bytes give 4*2+1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
    // One leftover character holds only 6 bits, so a length of 4k+1 cannot come from any byte
    // count.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        if (!isBase64UrlChar(c)) return std::nullopt;
        standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    std::size_t padding = (4 - text.size() % 4) % 4;
    standard.append(padding, '=');

    std::string out(standard.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the zero bytes that stand for padding.
    out.resize(static_cast<std::size_t>(n) - padding);
    // Stray low bits in the last character would let two texts stand for one value.
    if (base64UrlEncode(out) != text) return std::nullopt;
    return out;
}

}  // namespace twql::auth
