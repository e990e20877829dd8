#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

// Process-wide logging. Lines go to standard error (which each program points
// at the shared log file) with the calling thread's name in front.
// Formats are printf formats; pass std::string values through .c_str().

#define QVR_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

namespace tavi {

// Posted after the log file was renamed to its older generation; every log opener then
// reopens the path.
inline constexpr char QVRLogFileRotatedNotification[] = "QVRLogFileRotatedNotification";

enum QVRLogLevel : int {
    QVRLogLevelEmergency = 0,
    QVRLogLevelAlert = 1,
    QVRLogLevelCritical = 2,
    QVRLogLevelError = 3,
    QVRLogLevelWarning = 4,
    QVRLogLevelNotice = 5,
    QVRLogLevelInfo = 6,
    QVRLogLevelDebug = 7,
};

void QVRLogSetPriority(int threshold);
int QVRLogGetPriority();
bool QVRLogWouldWrite(int priority);

void QVRLogPriorityv(int priority, const char* format, va_list args) QVR_PRINTF(2, 0);
void QVRLogPriority(int priority, const char* format, ...) QVR_PRINTF(2, 3);
void QVRLogEmergency(const char* format, ...) QVR_PRINTF(1, 2);
void QVRLogAlert(const char* format, ...) QVR_PRINTF(1, 2);
void QVRLogCritical(const char* format, ...) QVR_PRINTF(1, 2);
void QVRLogError(const char* format, ...) QVR_PRINTF(1, 2);
void QVRLogWarning(const char* format, ...) QVR_PRINTF(1, 2);
void QVRLogNotice(const char* format, ...) QVR_PRINTF(1, 2);
void QVRLogInfo(const char* format, ...) QVR_PRINTF(1, 2);
void QVRLogDebug(const char* format, ...) QVR_PRINTF(1, 2);
void QVRLog(const char* format, ...) QVR_PRINTF(1, 2);

// A file name as log lines write it (qvrEscapeFilenameForLog): the form the storage server
// knows it by, or "//" and its bytes with control characters percent-encoded when it holds one.
// So a name keeps the line UTF-8 text on one line with no control byte, and its bytes can be
// read back. Pass it through .c_str() as a "%s". Whatever else reaches a line has its control
// characters and stray bytes escaped by the writer (stringByEscapingControlCharacters).
std::string QVRLogName(std::string_view name);

// Whether a "debug" marker file may raise the threshold to debug: only a regular file owned
// by root (not a symbolic link) counts, so no other user can switch on verbose logging.
bool debugMarkerAllowsDebugLogging(const std::string& path);

// Runs `check` before a line is written, at most once per interval; the log opener uses it
// to notice that another program has rotated the log file. An empty function removes it;
// once this returns, the previous check no longer runs.
void QVRLogSetWriteCheck(std::function<void()> check, double intervalSeconds);

}  // namespace tavi
