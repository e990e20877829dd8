/*
 * Byte and text helpers built on zlib, OpenSSL's digest API and POSIX write: compression, SHA-1
 * hex digests, Base64 in both directions, hex formatting, line extraction from a read buffer and
 * complete writes to a descriptor. The functions share no state. hexShaDigest goes through
 * hexDigest and then lowerCaseHexString, and extractFirstLine relies on isValidUTF8 from the
 * string helpers.
 */
#include "foundation/DataAdditions.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "foundation/StringAdditions.h"

namespace tavi {

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its index in kBase64Alphabet, or to -1 for any other character, which the
// decoder then skips.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string hexDigest(const void* bytes, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // A failed digest yields "" rather than a partial one; SHA-1 fills 20 bytes, which become 40
    // hex digits.
    if (!EVP_Digest(bytes, length, digest, &digestLength, EVP_sha1(), nullptr)) return {};
    return lowerCaseHexString(digest, digestLength);
}

}  // namespace

std::string lowerCaseHexString(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::optional<Bytes> deflate(const Bytes& data) {
    // Empty input comes back unchanged, with no zlib header or trailer.
    if (data.empty()) return data;
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) return std::nullopt;
    // The buffer starts at zlib's worst-case size for the whole input, and the loop still grows it
    // by 16 KiB whenever it fills.
    Bytes out(deflateBound(&stream, data.size()));
    size_t consumed = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        // zlib counts in 32 bits: hand over very large inputs in slices.
        size_t slice = std::min<size_t>(data.size() - consumed, UINT_MAX);
        stream.next_in = const_cast<Bytes::value_type*>(data.data()) + consumed;
        stream.avail_in = static_cast<uInt>(slice);
        // total_out reaches the buffer size only when the previous call filled it, so the buffer
        // grows before avail_out would be handed over as zero.
        if (stream.total_out == out.size()) out.resize(out.size() + 16384);
        size_t room = std::min<size_t>(out.size() - stream.total_out, UINT_MAX);
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(room);
        // Z_FINISH is asked for only with the final slice, so all slices form one continuous
        // stream.
        bool last = consumed + slice == data.size();
        status = ::deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        // avail_in is what deflate left unread of this slice, and the next pass restarts from
        // there.
        consumed += slice - stream.avail_in;
        if (status == Z_BUF_ERROR) status = Z_OK;  // no progress possible: grow and go on
    }
    deflateEnd(&stream);
    // Any status other than Z_OK ends the loop, and only Z_STREAM_END means all input was
    // compressed and the trailer written.
    if (status != Z_STREAM_END) return std::nullopt;
    out.resize(stream.total_out);
    return out;
}

std::string hexShaDigest(const Bytes& data) {
    return hexDigest(data.data(), data.size());
}

std::string hexShaDigest(std::string_view bytes) {
    return hexDigest(bytes.data(), bytes.size());
}

std::string base64Encoding(const Bytes& data, unsigned lineLength) {
    std::string text;
    unsigned charactersOnLine = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        size_t remaining = data.size() - i;
        // Up to three bytes are packed high first into 24 bits, and missing bytes stay zero. For
        // example, "Ma" gives 0x4D6100; its sextets 19, 22 and 4 become "TWE", and since two bytes
        // need only three characters, the fourth is "=".
        uint32_t group = data[i] << 16;
        if (remaining > 1) group |= data[i + 1] << 8;
        if (remaining > 2) group |= data[i + 2];
        size_t written = std::min<size_t>(remaining, 3) + 1;
        for (size_t k = 0; k < 4; ++k) {
            text += k < written ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
        charactersOnLine += 4;
        // Breaks fall only between groups, so the text ends with a line feed when its last group
        // exactly fills a line.
        if (lineLength > 0 && charactersOnLine >= lineLength) {
            text += '\n';
            charactersOnLine = 0;
        }
    }
    return text;
}

Bytes dataWithBase64EncodedString(std::string_view text) {
    Bytes data;
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        int value = base64Value(c);
        if (value < 0) continue;
        group = group << 6 | value;
        // Four sextets make 24 bits, which are emitted as three bytes, high first.
        if (++count == 4) {
            data.insert(data.end(), {uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group)});
            group = 0;
            count = 0;
        }
    }
    // A final group of 2 or 3 characters carries 1 or 2 bytes.
    if (count == 2) data.push_back(uint8_t(group >> 4));
    // Three characters give 18 bits: two bytes above 2 padding bits. Two characters give 12 bits,
    // 4 of them padding. A single leftover character holds no whole byte and is dropped.
    if (count == 3) data.insert(data.end(), {uint8_t(group >> 10), uint8_t(group >> 2)});
    return data;
}

std::optional<std::string> extractFirstLine(Bytes& buffer, bool* invalidUTF8) {
    if (invalidUTF8) *invalidUTF8 = false;
    auto lineFeed = std::find(buffer.begin(), buffer.end(), uint8_t('\n'));
    if (lineFeed == buffer.end()) return std::nullopt;
    // A "\r" before the line feed stays in the returned line.
    std::string line(buffer.begin(), lineFeed);
    // The line is erased before it is validated, so a bad line cannot block the lines after it.
    buffer.erase(buffer.begin(), lineFeed + 1);
    if (!isValidUTF8(line)) {
        if (invalidUTF8) *invalidUTF8 = true;
        return std::nullopt;
    }
    return line;
}

bool writeUTF8String(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = write(fd, text.data(), text.size());
        // A write interrupted by a signal is retried.
        if (written < 0 && errno == EINTR) continue;
        // A write that takes nothing would otherwise be retried forever.
        if (written <= 0) return false;
        // Partial writes continue with the rest of the text.
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace tavi
