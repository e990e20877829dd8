#include "foundation/QVRLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "foundation/DataAdditions.h"
#include "foundation/Mutex.h"
#include "foundation/StringAdditions.h"
#include "runtime/ThreadRecord.h"

namespace tavi {

namespace {

std::atomic<int> logThreshold{QVRLogLevelInfo};

int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The mutex also keeps two threads from running the check at once.
struct WriteCheck {
    Mutex mutex;
    std::function<void()> check GUARDED_BY(mutex);
    int64_t intervalMs GUARDED_BY(mutex) = 0;
    // Let a line skip the mutex while no check is due.
    ANY_THREAD std::atomic<bool> active{false};
    ANY_THREAD std::atomic<int64_t> nextMs{0};
};

// Never destroyed: threads may still log while the process exits.
WriteCheck& writeCheck() {
    static WriteCheck* instance = new WriteCheck;
    return *instance;
}

void runWriteCheck() {
    WriteCheck& state = writeCheck();
    if (!state.active.load(std::memory_order_acquire)) return;
    int64_t now = monotonicMs();
    if (now < state.nextMs.load(std::memory_order_relaxed)) return;
    // Another thread already checking is as good as checking here.
    if (!state.mutex.try_lock()) return;
    MutexLock lock(state.mutex, std::adopt_lock);
    if (!state.check) return;
    state.nextMs.store(now + state.intervalMs, std::memory_order_relaxed);
    state.check();
}

// "2026-12-14 05:43:00.123 TaviBackup[1234] " in local time.
std::string linePrefix() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[96];
    int length = snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %s[%ld] ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, now.tv_nsec / 1000000L,
                          program_invocation_short_name, static_cast<long>(getpid()));
    if (length < 0) return {};
    return std::string(text, std::min<size_t>(length, sizeof text - 1));
}

std::string formattedMessage(const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return {};
    if (static_cast<size_t>(length) < sizeof small) return std::string(small, length);
    std::string message(length, '\0');
    vsnprintf(message.data(), message.size() + 1, format, args);
    return message;
}

}  // namespace

void QVRLogSetPriority(int threshold) {
    logThreshold.store(threshold, std::memory_order_relaxed);
}

int QVRLogGetPriority() {
    return logThreshold.load(std::memory_order_relaxed);
}

bool QVRLogWouldWrite(int priority) {
    return priority <= QVRLogGetPriority();
}

void QVRLogPriorityv(int priority, const char* format, va_list args) {
    if (!QVRLogWouldWrite(priority)) return;
    std::string message = formattedMessage(format, args);
    // The format's own line end is the line's; any other is text.
    if (std::string_view(format).ends_with('\n') && message.ends_with('\n')) message.pop_back();
    // The name joins after formatting, so a '%' in it is plain text.
    std::string name = ThreadRecord::currentName();
    std::string line = linePrefix();
    if (!name.empty()) line += "(" + name + ") ";
    line += message;
    // The net under QVRLogName: whatever a caller or the program's name brings, each event
    // stays one line of UTF-8 text without a byte a terminal or a reader would obey.
    line = stringByEscapingControlCharacters(line) + '\n';
    runWriteCheck();
    // One write per line keeps lines of different threads and programs whole in the
    // shared file.
    writeUTF8String(STDERR_FILENO, line);
}

#define QVR_LOG_AT(priority)                     \
    do {                                         \
        if (!QVRLogWouldWrite(priority)) return; \
        va_list args;                            \
        va_start(args, format);                  \
        QVRLogPriorityv(priority, format, args); \
        va_end(args);                            \
    } while (0)

void QVRLogPriority(int priority, const char* format, ...) {
    QVR_LOG_AT(priority);
}
void QVRLogEmergency(const char* format, ...) {
    QVR_LOG_AT(QVRLogLevelEmergency);
}
void QVRLogAlert(const char* format, ...) {
    QVR_LOG_AT(QVRLogLevelAlert);
}
void QVRLogCritical(const char* format, ...) {
    QVR_LOG_AT(QVRLogLevelCritical);
}
void QVRLogError(const char* format, ...) {
    QVR_LOG_AT(QVRLogLevelError);
}
void QVRLogWarning(const char* format, ...) {
    QVR_LOG_AT(QVRLogLevelWarning);
}
void QVRLogNotice(const char* format, ...) {
    QVR_LOG_AT(QVRLogLevelNotice);
}
void QVRLogInfo(const char* format, ...) {
    QVR_LOG_AT(QVRLogLevelInfo);
}
void QVRLogDebug(const char* format, ...) {
    QVR_LOG_AT(QVRLogLevelDebug);
}
void QVRLog(const char* format, ...) {
    QVR_LOG_AT(QVRLogLevelInfo);
}

#undef QVR_LOG_AT

std::string QVRLogName(std::string_view name) {
    return qvrEscapeFilenameForLog(name);
}

bool debugMarkerAllowsDebugLogging(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0;
}

void QVRLogSetWriteCheck(std::function<void()> check, double intervalSeconds) {
    WriteCheck& state = writeCheck();
    MutexLock lock(state.mutex);
    state.active.store(static_cast<bool>(check), std::memory_order_release);
    state.check = std::move(check);
    state.intervalMs = static_cast<int64_t>(intervalSeconds * 1000);
    state.nextMs.store(0, std::memory_order_relaxed);
}

}  // namespace tavi
