// tavi-encrypt-fixture KEY PLAIN_FOLDER ENCRYPTED_FOLDER
//
// Writes every regular file below PLAIN_FOLDER, encrypted as the service stores it (Blowfish with
// padding under the typed KEY folded by KeyManager), to the same relative path below
// ENCRYPTED_FOLDER, for scripts/screenshots to hand to tavi-decrypt. Not installed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "model/KeyManager.h"
#include "runtime/Bytes.h"
#include "transfer/Encrypter.h"

namespace fs = std::filesystem;

namespace {

tavi::Bytes bytesOfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return tavi::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeBytes(const fs::path& path, const tavi::Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: tavi-encrypt-fixture KEY PLAIN_FOLDER ENCRYPTED_FOLDER\n");
        return 2;
    }
    const std::string typed = argv[1];
    const tavi::Encrypter encrypter(tavi::KeyManager::keyDataForLongKeyData(tavi::Bytes(typed.begin(), typed.end())));
    const fs::path plain = argv[2];
    const fs::path encrypted = argv[3];
    for (const auto& entry : fs::recursive_directory_iterator(plain)) {
        if (!entry.is_regular_file()) continue;
        const fs::path target = encrypted / fs::relative(entry.path(), plain);
        if (!writeBytes(target, *encrypter.encryptData(bytesOfFile(entry.path()), true))) {
            std::fprintf(stderr, "tavi-encrypt-fixture: cannot write %s\n", target.c_str());
            return 1;
        }
    }
    return 0;
}
