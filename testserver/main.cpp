// tavi-testserver: the loopback storage server and account service that tests
// and the demo run the client against. See README.md.
#include <csignal>
#include <iostream>

#include "ServerOptions.h"
#include "TestServer.h"

int main(int argc, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any thread starts, so that only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        tavi::TestServer server(tavi::ServerOptions::parse(argc, argv));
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
