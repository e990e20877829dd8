#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavi::testing {

// A content as a client would upload it: its bytes, their SHA-0 and the twelve
// erasure-coded fragments with their SHA-1 digests, made with the server's own
// digest and codec (the client's meet them in the transfer and end-to-end tests).
struct TestContent {
    std::string bytes;
    std::string hash;
    std::array<std::string, 12> fragments;
    std::array<std::string, 12> fragmentHashes;

    static TestContent make(std::string bytes);
};

// One line of a backup's file list.
struct FileListEntry {
    std::string name;
    std::string patchLine;
};

std::string patchLineFor(const TestContent& content, uint32_t mtime, int64_t fileSize,
                         int64_t compressedSize);
std::string deletionLine(uint32_t when);

// A scripted storage-protocol client over TLS that checks the server's
// certificate against the generated CA and the storage host name.
class KorvelTestClient {
  public:
    KorvelTestClient(uint16_t port, const std::string& caPath);
    ~KorvelTestClient();
    KorvelTestClient(const KorvelTestClient&) = delete;
    KorvelTestClient& operator=(const KorvelTestClient&) = delete;

    bool write(const std::string& data);
    // nullopt when the server closed the connection (or after 20 s of silence).
    std::optional<std::string> readLine();
    std::optional<std::string> readExact(size_t length);

    // "protocol_version", then the version line; "OK" is checked.
    std::optional<std::string> handshake();
    static std::string credentials();
    // Sends a command with the credentials and answers the server's first line.
    std::optional<std::string> command(const std::string& name);
    // The manifest2 text, or the error line that stood in for a length.
    std::string manifest();

    // Sends "backup" and answers the backup-time line.
    std::optional<std::string> startBackup();
    // Sends the compressed file list and answers the wanted list (or the
    // error line in place of its length).
    std::string sendFileList(const std::vector<FileListEntry>& entries);
    // The same for a list text as given.
    std::string sendFileListText(const std::string& list);
    bool sendFragment(const TestContent& content, int index, bool corrupt = false);
    // The header form for a server older than 1.0.4.0, or a connection without a handshake.
    bool sendFragmentWithoutDigest(const TestContent& content, int index);

    // Sends a restore request; each item is a backup time and a name.
    bool requestRestore(const std::vector<std::pair<uint32_t, std::string>>& items);
    // The same for a request body as given.
    bool requestRestoreBody(const std::string& body);

  private:
    bool fill();

    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace tavi::testing
