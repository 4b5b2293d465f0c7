// The tool's log, silenced before the first input for the targets of src/ (the emulator logs
// nothing): libFuzzer calls LLVMFuzzerInitialize once, and each of those targets links this file.
#include <easylogging++.h>

namespace {

// No log line reaches the console or a log file: the targets run millions of inputs.
void silence_logging() {
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    quiet.setGlobally(el::ConfigurationType::ToFile, "false");
    quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::setDefaultConfigurations(quiet, true);
    // A FATAL line reports a failure; it must not abort the process.
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_logging();
    return 0;
}
