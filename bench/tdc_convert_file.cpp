// A raw TDC event file converted as tdc_acq converts files without a board: an offline
// instance takes its geometry and tables from the calibration file, then converts. Used by
// tdc_convert_file.sh, which times it against the reference script.
//
// Usage: tdc_convert_file CALIBRATION RAW OUTPUT
#include <easylogging++.h>

#include <iostream>
#include <string>

#include "velk/tdc/velk_tdc.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "Usage: " << argv[0] << " CALIBRATION RAW OUTPUT\n";
        return 2;
    }
    // Messages alone, on the console only; the calibration rows' Trace lines are not wanted.
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.setGlobally(el::ConfigurationType::ToFile, "false");
    quiet.setGlobally(el::ConfigurationType::Format, "%msg");
    quiet.set(el::Level::Trace, el::ConfigurationType::Enabled, "false");
    quiet.set(el::Level::Debug, el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureLogger("default", quiet);
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    try {
        VelkTDC tdc;
        if (!tdc.load_calibration_file(argv[1])) return 1;
        if (!tdc.convert_file(argv[2], argv[3])) return 1;
    } catch (const std::string& message) {
        std::cerr << message << "\n";
        return 1;
    }
    return 0;
}
