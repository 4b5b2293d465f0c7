// The main of the micro-benchmarks: the log as the tool runs by default (trace and debug lines
// off), optionally without info lines either, so the table stays readable.
#pragma once

#include <benchmark/benchmark.h>
#include <easylogging++.h>

inline int run_quiet_benchmarks(int argc, char** argv, bool info_off) {
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.set(el::Level::Trace, el::ConfigurationType::Enabled, "false");
    quiet.set(el::Level::Debug, el::ConfigurationType::Enabled, "false");
    if (info_off) quiet.set(el::Level::Info, el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureLogger("default", quiet);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
