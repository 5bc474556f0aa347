/*
 * Encodes bytes as unpadded base32 in the standard upper-case alphabet and decodes it back,
 * accepting either letter case. Decoding refuses padding, any other character, impossible lengths
 * and leftover bits that are not zero.
 */
#include "auth/base32.h"

#include <cstdint>

namespace twql::auth {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int digitValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
    std::string out;
    // Rounds n*8/5 up: 3 bytes are 24 bits, and (24+4)/5 = 5 characters.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // The last bits are filled with zeros on the right: 1 byte leaves 3 bits after one character,
    // and these are shifted up by 2 to make the second.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
    // Lengths that no whole number of bytes encodes to.
    size_t rest = text.size() % 8;
    // 1 to 5 bytes encode to 2, 4, 5, 7 and 8 characters, so a remainder of 1, 3 or 6 characters
    // per group of 8 can never occur.
    if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = digitValue(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    // Stray low bits in the last character would let two texts stand for one value.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace twql::auth
