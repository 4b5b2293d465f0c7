/*
 * Reports the five counters of one acquisition step's summary to the run record under fixed names;
 * scan calls it once per completed step.
 */
#include "velk/cmd/tdc_step_record.h"

void record_step_counts(RunRecord& record, const VelkTDC::StepCounts& step) {
    record.count("events", step.events);
    record.count("errors", step.errors);
    record.count("total_bytes", step.total_bytes);
    record.count("discarded_bytes", step.discarded_bytes);
    record.count("skipped_events", step.skipped_events);
}
