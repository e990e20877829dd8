#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/Bytes.h"
#include "transfer/Encrypter.h"

namespace tavi {

// Decrypts what reached the user in encrypted form, a folder (walked depth first, its folders
// made as they come) or a single file, into an output folder. Each file is Blowfish-decrypted
// in 4096-byte chunks; only the last chunk's padding is checked and stripped.
//
// Only regular files are decrypted: a link to one is read through, while links to folders,
// FIFOs, devices and sockets are left out with a log line, so the walk never leaves the source
// and never blocks on a special file. Sizes and the walk follow the same rule, so progress adds
// up to the size.
//
// Failures raise QVRException and end the run: "DecryptError" for data that does not decrypt
// (a wrong key: misaligned data, bad padding, an empty file) or a file shorter than its size,
// "DecryptAppError" for the file system. A ".DS_Store" file that does not decrypt is skipped.
// What was written stays, except the file in progress when the run is cancelled or fails.
//
// One run belongs to one thread; the observer is called on it. The cancel flag may be set from
// any thread; it is read after every chunk and before every entry.
class FolderDecrypter {
  public:
    static constexpr size_t kChunkSize = 4096;
    static constexpr char kOutputFolderName[] = "Decrypted Files";
    static constexpr char kDecryptError[] = "DecryptError";
    static constexpr char kDecryptAppError[] = "DecryptAppError";

    class Observer {
      public:
        virtual ~Observer() = default;
        // A file is about to be decrypted into outputPath.
        virtual void decryptingFile(const std::string& outputPath) = 0;
        virtual void bytesRead(uint64_t count) = 0;
    };

    // key: the Blowfish key, not empty. observer and cancelled are not owned and outlive the
    // object.
    FolderDecrypter(const Bytes& key, Observer& observer, const std::atomic<bool>& cancelled);

    // The bytes that decrypt(source, ...) reads; what cannot be read counts 0. Stops counting
    // when cancelled.
    uint64_t sizeOfSource(const std::string& source) const;

    // Makes the first free one of destination/"Decrypted Files", "Decrypted Files 01",
    // "Decrypted Files 02", ...: mkdir claims each name, so a folder made by another run in the
    // meantime, or any other entry of that name, is never reused. Raises "DecryptAppError".
    static std::string makeOutputFolder(const std::string& destination);

    // Decrypts source into outputFolder (an existing folder). True when everything was done,
    // false when cancelled.
    bool decrypt(const std::string& source, const std::string& outputFolder);

  private:
    bool decryptFolder(int sourceFd, const std::string& sourcePath, int outputFd,
                       const std::string& outputPath);
    bool decryptEntry(int sourceFd, const std::string& name, const std::string& sourcePath,
                      int outputFd, const std::string& outputPath);
    int openOutputFolder(int outputFd, const std::string& name, const std::string& sourcePath,
                         const std::string& outputPath);
    bool decryptFile(int sourceFolderFd, const std::string& name, const std::string& sourcePath,
                     int outputFd, const std::string& outputName, const std::string& outputPath);
    bool decryptContents(int in, const struct stat& info, const std::string& sourcePath, int out,
                         const std::string& outputPath, const std::string& name);
    uint64_t sizeOfFolder(int folderFd) const;

    const Encrypter encrypter_;
    Observer& observer_;
    const std::atomic<bool>& cancelled_;
};

}  // namespace tavi
