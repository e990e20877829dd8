#pragma once

namespace tavi {

// The program without arguments: the one backup service of the machine, until SIGTERM or
// SIGINT. The single-instance rule is the bus-name request, made before anything else, so a
// second instance changes nothing (not even the settings the service sets at start).
//
// Main thread only. The termination signals are blocked in every thread and read from a
// signalfd on the main run loop, and the service thread posts the loss of the bus there, so
// the stop itself runs there as ordinary code.
class ServiceProcess {
  public:
    // 0 after an orderly stop on a signal; 1 without a system bus or when another service
    // owns the name (the reason on standard error and in the log file, since a service
    // started in the background has no one reading the former); 2 after the orderly stop that follows the loss of the system bus (a
    // running backup is cancelled and recorded as by any stop). When a thread did not end
    // within the stop's waits the process leaves through quick_exit with the same status, so
    // no static object is destroyed under a thread that still runs.
    int run();
};

}  // namespace tavi
