#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

namespace tavi {

// Texts shown to the user. Decimal fractions are formatted for display only.
std::string stringForHumanSizeWithBytes(uint64_t bytes);
std::string stringForBytesPerSecondRate(double bytesPerSecond);
// "H:MM:SS" of the whole seconds (negative counts as 0).
std::string stringForTimeInterval(double seconds);
// At most two units in words: "1 day, 1 hour", "60 minutes", "0 seconds".
std::string stringForVerboseTimeInterval(double seconds);
// Grouped in the user's locale; plain "," groups of three when the locale has none.
std::string stringForLongLongWithCommas(int64_t number);

// The bytes as text when they are valid UTF-8, otherwise nothing.
std::optional<std::string> stringWithUTF8Data(const Bytes& data);
bool isValidUTF8(std::string_view text);

// The text with each control character (C0, DEL, C1) and each byte that is not part of a UTF-8
// character written as an escape: "\n", "\r", "\t", else "\x" and two upper-case hex digits
// per byte; and each character that draws nothing or passes for a space as "\u" and four
// upper-case hex digits ("\U" and eight past U+FFFF): every default-ignorable code point (the
// zero-width characters, the variation selectors, the tag characters, the Hangul fillers), every
// format character (Unicode category Cf: the soft hyphen, the byte order mark, the bidirectional
// controls), the line and paragraph separators (U+2028, U+2029) and every space separator but
// U+0020 (U+00A0, U+3000...). Other text, a backslash included, is kept. The log writer's net:
// the result holds no control byte, breaks no line, reorders no text, hides no character and is
// UTF-8.
std::string stringByEscapingControlCharacters(std::string_view text);
// What is shown of a name on a terminal or in a window: escaped as above, each backslash
// written "\\" and a blank at the end "\x20" (a line's end would hide it), so that no text of
// a name reads as an escape and two names never show alike, except the composed and decomposed
// forms of one text (NFC and NFD), which render alike and are shown as they render.
std::string stringForShowingName(std::string_view name);
// A path's last component as a terminal or a window shows a file's name: trailing slashes left
// out ("/" stays "/"), shown as stringForShowingName.
std::string stringForShowingLastPathComponent(std::string_view path);

// Puts a backslash before every double quote, for user text inside a metadata query.
std::string stringByEscapingQuotes(std::string_view text);

// SHA-1 of the UTF-8 bytes as 40 lower-case hexadecimal digits.
std::string shaHashUTF8(std::string_view text);

// C-style integer reading: leading white space, optional sign, "0x"/"0X" for hexadecimal,
// a leading "0" for octal, otherwise decimal; stops at the first unfit character, no digits
// give 0, and the locale plays no part. Out-of-range values behave as the C library's
// strtoull, strtoll, strtoul and strtol on a platform with a 32-bit long: the unsigned
// readings saturate on overflow and wrap a negated value, the signed ones saturate.
uint64_t unsignedLongLongValue(std::string_view text);
int64_t longLongValue(std::string_view text);
uint32_t unsignedLongValue(std::string_view text);
int32_t longValue(std::string_view text);
// The same readings in a fixed base (10 or 8, say), without prefixes.
int64_t longLongValue(std::string_view text, int base);
uint32_t unsignedLongValue(std::string_view text, int base);

// Two hexadecimal digits (either case) per byte, first digit the high half; an odd last
// character is ignored.
Bytes dataFromHexString(std::string_view text);

// Path components as the system splits them: a leading "/" is a component of its own, so
// "/a/b" has depth 2 and "a/b" depth 1; "" has no components (depth -1).
int pathDepth(std::string_view path);
// Nothing for "", "/" for an absolute path.
std::optional<std::string> firstPathComponent(std::string_view path);
// The path without its first component; "" when it has one, nothing when it has none.
std::optional<std::string> stringByDeletingFirstPathComponent(std::string_view path);

// Percent-escapes the UTF-8 bytes of everything but A-Z a-z 0-9 - . _ ~, for query values.
std::string URLEscapedString(std::string_view text);

// Replaces every character (code point) of `characters` by `substitute`.
std::string stringWithSubstitute(std::string_view text, std::string_view substitute,
                                 std::string_view characters);

// A line feed inside a file name travels as U+21B5 U+23CE U+240D on the line-based
// protocol and in the manifest.
inline constexpr char QVR_ESCAPED_NEWLINE_C[] = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";
inline constexpr std::string_view QVREscapedNewline{QVR_ESCAPED_NEWLINE_C};
// A name that is not UTF-8, or that holds QVREscapedNewline itself, travels as "//" and its
// bytes with every byte that is not part of a UTF-8 character, every "%" and every line feed
// written as "%" and two upper-case hex digits: UTF-8 text, and no local path starts with "//".
inline constexpr std::string_view QVREncodedNamePrefix{"//"};

// The name as the storage server knows it, one server name per name: UTF-8 names with their
// line feeds escaped (their form of old, which the stored manifests hold), names that are not
// UTF-8 or hold the line-feed escape (or start with "//") in the encoded form above.
std::string qvrEscapeFilename(std::string_view name);
// The name as log lines write it (QVRLogName): its server form when it holds no character that
// stringByEscapingControlCharacters escapes and does not end with a blank, otherwise the encoded
// form above with every byte of such a character and of the last blank also written as "%" and
// two upper-case hex digits. UTF-8 text with no control byte and no invisible character, one form
// per name, and the bytes come back by decoding a form that starts with "//" ("%" is always
// escaped there, so no text of a name reads as an escape).
std::string qvrEscapeFilenameForLog(std::string_view name);
// The form earlier versions sent for every name, line feeds escaped and nothing else; the
// server may still hold names that are not UTF-8 in it.
std::string qvrEscapeFilenameKeepingBytes(std::string_view name);
// The local name of a server's name: the encoded form decoded when it is exactly what
// qvrEscapeFilename makes of the decoded bytes, otherwise line feeds unescaped, so a name the
// server holds as raw bytes keeps its bytes. unescape(escape(x)) == x for all bytes x.
std::string qvrUnescapeFilename(std::string_view name);

}  // namespace tavi
