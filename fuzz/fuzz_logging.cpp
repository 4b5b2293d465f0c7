// The tool's log, silenced for the targets of src/ (the emulator logs nothing).
#include <easylogging++.h>

#include "fuzz_input.h"

namespace fuzz {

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

}  // namespace fuzz
