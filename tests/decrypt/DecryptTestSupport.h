#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "runtime/Bytes.h"
#include "support/TestFiles.h"
#include "transfer/Encrypter.h"

namespace tavi {

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Bytes that differ from file to file and from block to block.
inline std::string samplePlaintext(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(random());
    return text;
}

// A plaintext tree (relative path → contents) and its encrypted copy, as the service stores
// each file: Blowfish with padding under one key.
class EncryptedTree {
  public:
    EncryptedTree(const Bytes& key, std::map<std::string, std::string> files)
        : key_(key), files_(std::move(files)) {}

    // Writes the encrypted files below folder.
    void writeTo(const std::string& folder) const {
        Encrypter encrypter(key_);
        for (const auto& [path, plain] : files_) {
            writeFile(std::filesystem::path(folder) / path,
                      textOf(*encrypter.encryptData(bytesOf(plain), true)));
        }
    }

    // Every file of the tree is in folder with its plaintext, and nothing else is.
    void expectDecryptedIn(const std::string& folder) const {
        size_t found = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            ++found;
            std::string relative = std::filesystem::relative(entry.path(), folder).string();
            auto file = files_.find(relative);
            ASSERT_NE(file, files_.end()) << relative;
            EXPECT_TRUE(readFile(entry.path()) == file->second) << relative;
        }
        EXPECT_EQ(found, files_.size()) << folder;
    }

    const std::map<std::string, std::string>& files() const { return files_; }

  private:
    Bytes key_;
    std::map<std::string, std::string> files_;
};

}  // namespace tavi
