// TaviBackup: without arguments the backup service (run by systemd as root), with arguments
// the command-line client of the running service.

#include "QVRBackupCLClient.h"
#include "ServiceProcess.h"
#include "foundation/AppPaths.h"
#include "foundation/InterThreadMessaging.h"
#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"

int main(int argc, char** argv) {
    tavi::setThreadName("main");
    tavi::prepareForInterThreadMessages();
    // Looked up without making the folder: the client may run as any user.
    if (tavi::debugMarkerAllowsDebugLogging(tavi::rootedPath("/var/lib/tavi/debug"))) {
        tavi::QVRLogSetPriority(tavi::QVRLogLevelDebug);
    }
    if (argc >= 2) return tavi::QVRBackupCLClient().runWithArgc(argc, argv);
    return tavi::ServiceProcess().run();
}
