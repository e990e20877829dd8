// tavi-testserver: the loopback storage server and account service that tests
// and the demo run the client against. See README.md.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "ServerOptions.h"
#include "TestServer.h"

namespace {

// A test that crashes must not leave its server behind, holding the output
// pipe its runner waits on: the kernel sends SIGTERM when the parent ends.
void stopWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) raise(SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any thread starts, so that only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        tavi::ServerOptions options = tavi::ServerOptions::parse(argc, argv);
        if (options.parent != 0) stopWithParent(options.parent);
        tavi::TestServer server(options);
        server.start();
        std::cout << "korvel-port=" << server.korvelPort() << " vesk-port=" << server.veskPort()
                  << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "tavi-testserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
