#include <easylogging++.h>

#include <exception>
#include <string>

#include "app/command_table.h"
#include "velk/frame/velk_reactor.h"

int main(int argc, char** argv) {
    // A FATAL line must never abort the process: failures end with exit status 1.
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    VelkReactor reactor(argc, argv, register_kstx_commands);
    try {
        return reactor.run();
    } catch (const std::exception& e) {
        LOG(FATAL) << "Huh? " << e.what();
    } catch (const std::string& e) {
        LOG(FATAL) << "Huh? " << e;
    } catch (...) {
        // A thread of an acquisition may carry any exception to the command.
        LOG(FATAL) << "Huh? unknown exception";
    }
    return 1;
}
