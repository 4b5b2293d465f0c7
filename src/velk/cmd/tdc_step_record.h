// The counts of a TDC acquisition step's summary, into the run's record (tdc_acq, tdc_calib).
#pragma once

#include "velk/frame/run_record.h"
#include "velk/tdc/velk_tdc.h"

void record_step_counts(RunRecord& record, const VelkTDC::StepCounts& step);
