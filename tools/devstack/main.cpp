/*
 * Command-line entry point that parses options, starts a DevServer, blocks until SIGINT or SIGTERM
 * arrives, then stops it. Exit status is 0 on a normal stop or help, 2 for bad options, and 1 if
 * the server throws.
 */
#include "DevServer.h"
#include "HttpSupport.h"

#include <csignal>
#include <iostream>
#include <pthread.h>

using namespace kestrova::devstack;

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is checked before parsing, so it wins even when other arguments are invalid.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << devstackUsage();
            return 0;
        }
    }
    std::string error;
    auto options = parseDevstackOptions(args, error);
    if (!options) {
        std::cerr << "kestrova-devstack: " << error << "\n" << devstackUsage();
        return 2;
    }

    // Signals are taken by sigwait below, not by whichever server thread runs.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server starts, so threads it creates inherit the mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writes to a closed connection then fail with an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    if (!isLoopback(options->host) && options->host != "localhost")
        std::cerr << "kestrova-devstack: warning: listening on " << options->host
                  << " exposes a development server without TLS to the network\n";

    try {
        DevServer server(*options);
        server.start();
        std::cout << "kestrova-devstack: auth and backend on http://" << options->host << ':' << server.port()
                  << ", web site on http://" << options->host << ':' << server.webPort() << ", data in "
                  << options->dataDir << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        std::cout << "kestrova-devstack: stopping" << std::endl;
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "kestrova-devstack: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
