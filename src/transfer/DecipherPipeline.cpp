/*
 * Deciphers queued chunks on worker threads while the owner keeps pushing new ones and popping
 * finished ones in queue order. Each job is a `shared_ptr` claimed exactly once through its
 * `taken` flag under `lock_`. Either a worker takes the first untaken job and publishes its result
 * with `done`, or `pop()` claims a job no worker has begun and deciphers it on the owner's thread.
 * A popped job leaves the deque at once, and the shared pointer keeps it alive for a worker still
 * on it. `jobQueued_` wakes workers on push and at shutdown, and `jobDone_` wakes a `pop()`
 * waiting for a worker's result.
 */
#include "transfer/DecipherPipeline.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/ThreadUtilities.h"
#include "transfer/Encrypter.h"

namespace tavi {

namespace {

constexpr size_t kBlockSize = 8;

}  // namespace

DecipherPipeline::DecipherPipeline(const Encrypter& encrypter, int workers)
    : encrypter_(encrypter), maxQueued_(2 * static_cast<size_t>(std::max(workers, 1)) + 2) {
    if (workers < 1) throw std::invalid_argument("a decipher pipeline needs a worker");
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

DecipherPipeline::~DecipherPipeline() {
    {
        MutexLock guard(lock_);
        // Workers leave as soon as they see `ending_`, even with untaken jobs queued; a chunk
        // already being deciphered is finished before `join()` returns.
        ending_ = true;
    }
    jobQueued_.notify_all();
    for (auto& worker : workers_) worker.join();
}

DecipherPipeline::Chunk DecipherPipeline::decipher(const Encrypter& encrypter, Bytes cipher,
                                                   size_t lastPiece) {
    Chunk chunk;
    // For example, 4104 cipher bytes with `lastPiece` 8 give head 4096, so 512 blocks are
    // deciphered in place and the last 8 bytes go to the padded decrypt. A `lastPiece` larger than
    // the data makes head 0.
    const size_t head = cipher.size() - std::min(lastPiece, cipher.size());
    // Only a file's last piece may be short of whole blocks; it is left to the padded call.
    const size_t blocks = head / kBlockSize;
    encrypter.cipherBlocks(cipher.data(), cipher.data(), blocks, true);
    chunk.plain = std::move(cipher);
    if (lastPiece == 0) return chunk;
    const Bytes last(chunk.plain.begin() + static_cast<std::ptrdiff_t>(blocks * kBlockSize),
                     chunk.plain.end());
    // The still-enciphered tail is cut off so that the deciphered piece can be appended in its
    // place.
    chunk.plain.resize(blocks * kBlockSize);
    try {
        const auto plainLast = encrypter.encryptData(last, true, true);
        chunk.plain.insert(chunk.plain.end(), plainLast->begin(), plainLast->end());
    } catch (...) {
        // The failure travels with the chunk instead of escaping a worker thread; `plain` keeps
        // the whole blocks before the last piece.
        chunk.failure = std::current_exception();
    }
    return chunk;
}

bool DecipherPipeline::full() const {
    MutexLock guard(lock_);
    return jobs_.size() >= maxQueued_;
}

bool DecipherPipeline::empty() const {
    MutexLock guard(lock_);
    return jobs_.empty();
}

void DecipherPipeline::push(Bytes cipher, size_t lastPiece) {
    auto job = std::make_shared<Job>();
    job->cipher = std::move(cipher);
    job->lastPiece = lastPiece;
    {
        MutexLock guard(lock_);
        jobs_.push_back(std::move(job));
    }
    jobQueued_.notify_one();
}

// A chunk that no worker has taken yet is deciphered here rather than waited for: on a busy
// machine a worker may not get a processor for a while.
DecipherPipeline::Chunk DecipherPipeline::pop() {
    std::shared_ptr<Job> oldest;
    {
        MutexLock guard(lock_);
        // `pop()` may only be called after a `push()` that has not yet been popped.
        if (jobs_.empty()) throw std::logic_error("nothing queued to decipher");
        oldest = jobs_.front();
        jobs_.pop_front();
        // A worker is on this chunk, so the owner waits for that worker's `done` instead of
        // deciphering it a second time.
        if (oldest->taken) {
            guard.wait(jobDone_, [&oldest] { return oldest->done; });
            return std::move(oldest->result);
        }
        // Marked taken before the lock is released, so no worker can start the same chunk while it
        // is deciphered here.
        oldest->taken = true;
    }
    return decipher(encrypter_, std::move(oldest->cipher), oldest->lastPiece);
}

std::shared_ptr<DecipherPipeline::Job> DecipherPipeline::firstUntaken() const {
    for (const auto& job : jobs_) {
        if (!job->taken) return job;
    }
    return nullptr;
}

void DecipherPipeline::work() {
    setThreadName("decipher");
    for (;;) {
        std::shared_ptr<Job> job;
        {
            MutexLock guard(lock_);
            // `firstUntaken()` passes over jobs already claimed by `pop()` or by other workers, so
            // a worker can sleep even while the deque holds jobs.
            guard.wait(jobQueued_, [this]() REQUIRES(lock_) { return ending_ || firstUntaken(); });
            if (ending_) return;
            job = firstUntaken();
            job->taken = true;
        }
        Chunk result = decipher(encrypter_, std::move(job->cipher), job->lastPiece);
        {
            MutexLock guard(lock_);
            // The result is published under the lock because `pop()` reads `done` and `result`
            // under the same lock; the job may already have left the deque.
            job->result = std::move(result);
            job->done = true;
        }
        jobDone_.notify_all();
    }
}

}  // namespace tavi
