#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/NotificationCenter.h"
#include "runtime/ThreadRecord.h"

namespace tavi {

// Lets the calling thread receive calls and notifications from other threads
// of the process through its run loop. Calling it again does nothing.
void prepareForInterThreadMessages();

// Queue call to run on thread (nullptr: the calling thread) the next time
// that thread serves its run loop, after every call sent there before it, and
// return at once. An empty call sends nothing. Throws QVRException
// "NSInvalidArgumentException" when the thread is not prepared or has ended.
void performInThread(const std::shared_ptr<ThreadRecord>& thread, std::function<void()> call);

// Like performInThread; the notification is posted through the default
// notification center on the target thread, so its observers run there.
void postNotificationInThread(const std::shared_ptr<ThreadRecord>& thread, Notification n);

// How error texts name a thread: <Thread: 0x...>{name = send, num = 7}
std::string threadDescription(const ThreadRecord& thread);

}  // namespace tavi
