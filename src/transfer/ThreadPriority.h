#pragma once

namespace tavi {

// Puts the calling thread at the lowest processor priority (nice 19) and in
// the idle I/O class while `background`, otherwise back at nice 0 and the
// default I/O class. Only the calling thread changes: the service's other
// threads keep their priority. Failures (a lower nice needs privileges) are
// not reported.
void setCurrentThreadBackgroundPriority(bool background);

// Whether the calling thread was last put in the background by the call
// above (false for a thread that never called it).
bool currentThreadInBackground();

}  // namespace tavi
