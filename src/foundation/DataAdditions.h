#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

namespace tavi {

// The data in the zlib format at the default level; empty data stays empty; nothing when
// the compressor cannot be set up.
std::optional<Bytes> deflate(const Bytes& data);

// Two lower-case hexadecimal digits per byte, the high half first.
std::string lowerCaseHexString(const unsigned char* bytes, size_t length);

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string hexShaDigest(const Bytes& data);
std::string hexShaDigest(std::string_view bytes);

// Standard Base64 with "=" padding. With a line length N above 0 a line feed follows each
// group of four characters that brings the current line to N or more characters.
std::string base64Encoding(const Bytes& data, unsigned lineLength = 0);
// Skips characters outside the alphabet; the first "=" ends the input.
Bytes dataWithBase64EncodedString(std::string_view text);

// Takes the first line (up to the first line feed, which is dropped) off the front of
// `buffer`. Nothing when the buffer holds no complete line yet (the buffer is left alone)
// or when the line is not valid UTF-8 (the line is removed all the same); `invalidUTF8`,
// when given, tells the two apart.
std::optional<std::string> extractFirstLine(Bytes& buffer, bool* invalidUTF8 = nullptr);

// Writes all of the text to the descriptor; false on a write error.
bool writeUTF8String(int fd, std::string_view text);

}  // namespace tavi
