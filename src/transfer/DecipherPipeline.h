#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/Mutex.h"
#include "runtime/Bytes.h"

namespace tavi {

class Encrypter;

// Deciphers a restored file's data on worker threads while the restore thread goes on
// receiving. The cipher is ECB, every 8-byte block on its own, so chunks of a file can be
// deciphered in any order; they are handed back in the order they were queued. At most
// `maxQueued()` chunks are held, so memory stays flat whatever the size of the file.
//
// Threads: one owner (the restore thread) queues and takes chunks; the workers only decipher.
class DecipherPipeline {
  public:
    // A deciphered chunk: its plain bytes and, when the file's last piece was refused (not
    // whole blocks, or a padding that does not check out), the DecryptError raised for it,
    // `plain` then holding what came before that piece.
    struct Chunk {
        Bytes plain;
        std::exception_ptr failure;
    };

    // The chunk size: whole pieces of 4096 bytes, large enough that handing a chunk over costs
    // little beside deciphering it.
    static constexpr size_t kChunkSize = 64 * 1024;

    // `encrypter` must outlive the pipeline; `workers` at least 1.
    DecipherPipeline(const Encrypter& encrypter, int workers);
    // Ends the workers; chunks still queued are dropped.
    ~DecipherPipeline();
    DecipherPipeline(const DecipherPipeline&) = delete;
    DecipherPipeline& operator=(const DecipherPipeline&) = delete;

    // Deciphers one chunk on the calling thread: `cipher` without its last `lastPiece` bytes
    // block by block, then that piece with its padding removed (none when `lastPiece` is 0).
    static Chunk decipher(const Encrypter& encrypter, Bytes cipher, size_t lastPiece);

    size_t maxQueued() const { return maxQueued_; }
    bool full() const EXCLUDES(lock_);
    bool empty() const EXCLUDES(lock_);
    // Queues a chunk of a file's data, as decipher() takes it. The caller takes a chunk first
    // when the pipeline is full.
    void push(Bytes cipher, size_t lastPiece) EXCLUDES(lock_);
    // The oldest queued chunk, once deciphered (here, when no worker has begun it).
    Chunk pop() EXCLUDES(lock_);

  private:
    struct Job {
        Bytes cipher;
        size_t lastPiece = 0;
        bool taken = false;
        bool done = false;
        Chunk result;
    };

    std::shared_ptr<Job> firstUntaken() const REQUIRES(lock_);
    void work() EXCLUDES(lock_);

    const Encrypter& encrypter_;
    const size_t maxQueued_;
    mutable Mutex lock_;
    std::condition_variable jobQueued_;
    std::condition_variable jobDone_;
    // Oldest first; a job leaves when the owner takes it, a worker may still be on it.
    std::deque<std::shared_ptr<Job>> jobs_ GUARDED_BY(lock_);
    bool ending_ GUARDED_BY(lock_) = false;
    std::vector<std::thread> workers_;
};

}  // namespace tavi
