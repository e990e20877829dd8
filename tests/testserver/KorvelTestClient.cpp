/*
 * Builds test contents the way the storage server expects to receive them and speaks its line
 * protocol over TLS to the loopback port. TestContent::make derives the Sha0 content hash, twelve
 * erasure-coded fragments and a SHA-1 digest for each fragment; patchLineFor and deletionLine
 * format the file-list records that name those hashes. KorvelTestClient keeps every received byte
 * in buffer_, so readLine and readExact can be mixed freely and leftover bytes carry over to the
 * next call. Each command writes its request with credentials() and then reads the answer from the
 * same buffered stream.
 */
#include "testserver/KorvelTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "ContentStore.h"
#include "Digest.h"
#include "ErasureCodec.h"
#include "Sha0Stream.h"
#include "testserver/TestServerProcess.h"

namespace tavi::testing {

TestContent TestContent::make(std::string bytes) {
    TestContent content;
    content.bytes = std::move(bytes);
    Sha0Stream sha0;
    sha0.update(content.bytes.data(), content.bytes.size());
    content.hash = sha0.finalHex();
    // Each block of 4608 bytes is cut into nine zero-padded slices, which
    // with their three parity slices are appended to the twelve fragments.
    const size_t kBlock = ContentStore::kBlockLength;
    // With the 4608-byte blocks named below, 10000 bytes give blocks of 4608, 4608 and 784 bytes.
    // Each block adds one slice to every fragment.
    for (size_t pos = 0; pos < content.bytes.size(); pos += kBlock) {
        size_t length = std::min(kBlock, content.bytes.size() - pos);
        // Only the last block can be shorter, and its slice length comes from its own length, so
        // fragments need not be a multiple of one slice size.
        size_t slice = ContentStore::fragmentLength(length);
        std::string block = content.bytes.substr(pos, length);
        // Zero padding makes the block exactly nine equal slices, so the last slice is complete
        // even when the length does not divide evenly.
        block.resize(slice * ErasureCodec::kData, '\0');
        std::string parity[ErasureCodec::kParity];
        const uint8_t* data[ErasureCodec::kData];
        uint8_t* out[ErasureCodec::kParity];
        for (int i = 0; i < ErasureCodec::kData; ++i) {
            data[i] = reinterpret_cast<const uint8_t*>(block.data()) + i * slice;
            // Fragment i gets slice i of every block in block order, so a fragment is the
            // concatenation of its slices across all blocks.
            content.fragments[i].append(block, i * slice, slice);
        }
        for (int i = 0; i < ErasureCodec::kParity; ++i) {
            parity[i].resize(slice);
            out[i] = reinterpret_cast<uint8_t*>(parity[i].data());
        }
        // Parity covers exactly `slice` bytes of each data slice, so the parity slices match the
        // data slices in length.
        ErasureCodec::encodeParity(data, out, slice);
        for (int i = 0; i < ErasureCodec::kParity; ++i) {
            content.fragments[ErasureCodec::kData + i] += parity[i];
        }
    }
    // These digests travel in each fragment header from sendFragment, where the server can check
    // them against the data.
    for (int i = 0; i < 12; ++i) content.fragmentHashes[i] = sha1Hex(content.fragments[i]);
    return content;
}

// Fields are 0, mtime, -1, file size, compressed size, content hash, stored length and 0. The
// protocol test shows the manifest line with the leading 0 replaced by the batch's backup time.
std::string patchLineFor(const TestContent& content, uint32_t mtime, int64_t fileSize,
                         int64_t compressedSize) {
    return "0:" + std::to_string(mtime) + ":-1:" + std::to_string(fileSize) + ":" +
           std::to_string(compressedSize) + ":" + content.hash + ":" +
           std::to_string(content.bytes.size()) + ":0";
}

// The given time fills both of the first two fields, the sizes are -1 and the stored length is 0.
// The manifest keeps this line unchanged.
std::string deletionLine(uint32_t when) {
    return std::to_string(when) + ":" + std::to_string(when) +
           ":-1:-1:0:da39a3ee5e6b4b0d3255bfef95601890afd80709:0:0";
}

KorvelTestClient::KorvelTestClient(uint16_t port, const std::string& caPath) {
    // A test may write on after the server refused and closed: the write fails
    // instead of ending the test program.
    static std::once_flag ignorePipe;
    // call_once sets the process-wide SIGPIPE disposition once, however many clients are
    // constructed.
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A 20-second receive timeout makes SSL_read fail on a silent server, so fill returns false
    // and reads give nullopt instead of blocking the test.
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context_, caPath.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    // The same kDataHost name is sent as SNI and is required in the server certificate, which must
    // chain to the CA at caPath.
    SSL_set_tlsext_host_name(ssl_, kDataHost);
    SSL_set1_host(ssl_, kDataHost);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
}

KorvelTestClient::~KorvelTestClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
}

// An empty write succeeds without calling SSL_write. Any other write counts only when every byte
// was taken in one call.
bool KorvelTestClient::write(const std::string& data) {
    return data.empty() || SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
                               static_cast<int>(data.size());
}

bool KorvelTestClient::fill() {
    char chunk[16384];
    // Up to 16384 bytes are appended per call. A closed connection, an error or the receive
    // timeout all give false.
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, n);
    return true;
}

std::optional<std::string> KorvelTestClient::readLine() {
    size_t nl;
    // If the connection ends mid-line, nullopt is returned and the partial line stays in buffer_.
    while ((nl = buffer_.find('\n')) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    auto line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
}

std::optional<std::string> KorvelTestClient::readExact(size_t length) {
    while (buffer_.size() < length) {
        if (!fill()) return std::nullopt;
    }
    auto data = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return data;
}

std::optional<std::string> KorvelTestClient::handshake() {
    write("protocol_version\n1\n");
    auto version = readLine();
    // An error line is returned as is, without waiting for OK. A version counts only if an "OK"
    // line follows it.
    if (!version || version->rfind("error:", 0) == 0) return version;
    auto ok = readLine();
    if (!ok || *ok != "OK") return std::nullopt;
    return version;
}

std::string KorvelTestClient::credentials() {
    // Each SHA-1 hex digest is 40 characters, so the password digest starts at offset 41, which
    // the wrong-password test overwrites.
    return sha1Hex(kEmail) + ":" + sha1Hex(kPassword) + ":" + kMachine;
}

std::optional<std::string> KorvelTestClient::command(const std::string& name) {
    write(name + "\n" + credentials() + "\n");
    return readLine();
}

std::string KorvelTestClient::manifest() {
    write("manifest2\n" + credentials() + "\n");
    std::string text;
    for (;;) {
        auto line = readLine();
        // Reads chunks each announced by a length line. A length of 0 or less, such as "-1", or
        // the end of the connection returns the text gathered so far; a short chunk appends
        // nothing.
        if (!line) return text;
        if (line->rfind("error:", 0) == 0) return *line;
        long long length = std::atoll(line->c_str());
        if (length <= 0) return text;
        text += readExact(length).value_or("");
    }
}

std::optional<std::string> KorvelTestClient::startBackup() {
    // The backup command carries a client version field in front of the credentials.
    write("backup\n10.9.2.0:" + credentials() + "\n");
    return readLine();
}

std::string KorvelTestClient::sendFileList(const std::vector<FileListEntry>& entries) {
    std::string list = "USER\n\nFILES\n";
    for (const auto& entry : entries) list += entry.name + "|" + entry.patchLine + "\n";
    // An empty list gets one extra blank line after the FILES header.
    if (entries.empty()) list += "\n";
    return sendFileListText(list);
}

std::string KorvelTestClient::sendFileListText(const std::string& list) {
    uLongf length = compressBound(list.size());
    std::string compressed(length, '\0');
    compress(reinterpret_cast<Bytef*>(compressed.data()), &length,
             reinterpret_cast<const Bytef*>(list.data()), list.size());
    compressed.resize(length);
    // The zlib-compressed list is sent after its decimal byte count, with no newline after the
    // compressed bytes.
    write(std::to_string(compressed.size()) + "\n" + compressed);
    auto count = readLine();
    // The answer is a count line and then that many bytes, such as 81 for two 40-digit hashes
    // joined by one newline. An error line comes back as the text itself; a lost connection gives
    // "".
    if (!count || count->rfind("error:", 0) == 0) return count.value_or("");
    return readExact(std::stoul(*count)).value_or("");
}

bool KorvelTestClient::sendFragment(const TestContent& content, int index, bool corrupt) {
    std::string data = content.fragments[index];
    // Flipping the low bit of the first byte keeps the digest of the unchanged fragment in the
    // header, so data and digest disagree.
    if (corrupt && !data.empty()) data[0] ^= 1;
    return write(std::to_string(index) + "." + content.hash + "." + content.fragmentHashes[index] +
                 "\n" + std::to_string(data.size()) + "\n" + data);
}

bool KorvelTestClient::sendFragmentWithoutDigest(const TestContent& content, int index) {
    const std::string& data = content.fragments[index];
    return write(std::to_string(index) + "." + content.hash + "\n" + std::to_string(data.size()) +
                 "\n" + data);
}

bool KorvelTestClient::requestRestore(const std::vector<std::pair<uint32_t, std::string>>& items) {
    std::string body;
    // Each item is a backup time line followed by a file name line.
    for (const auto& [epoch, name] : items) body += std::to_string(epoch) + "\n" + name + "\n";
    return requestRestoreBody(body);
}

bool KorvelTestClient::requestRestoreBody(const std::string& body) {
    // The body is sent after its byte count, so the server knows where the restore request ends.
    return write("restore\n" + credentials() + "\n" + std::to_string(body.size()) + "\n" + body);
}

}  // namespace tavi::testing
