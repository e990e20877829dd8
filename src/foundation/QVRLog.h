#pragma once

#include <cstdarg>

// Process-wide logging. Lines go to standard error (which each program points
// at the shared log file) with the calling thread's name in front.
// Formats are printf formats; pass std::string values through .c_str().

#define QVR_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

namespace tavi {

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

}  // namespace tavi
