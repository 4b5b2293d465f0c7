#include "velk/tdc/velk_tdc.h"

#include <easylogging++.h>

#include <cmath>

#include "velk/core/velk_board.h"

VelkTDC::VelkTDC(VelkBoard& board)
    : board(&board),
      frame_bits(board.specs().frame_bits),
      cw_shift(board.specs().fine_bits),
      ft_shift(static_cast<uint8_t>(board.specs().fine_bits + board.specs().coarse_width_bits)),
      ct_shift(static_cast<uint8_t>(2 * board.specs().fine_bits +
                                    board.specs().coarse_width_bits)),
      coarse_ts_bits(board.specs().coarse_ts_bits),
      coarse_width_bits(board.specs().coarse_width_bits),
      fine_bits(board.specs().fine_bits),
      channels(board.specs().tdc_channels),
      firmware_specs(board.specs()) {
    reset();
}

VelkTDC::VelkTDC() = default;

VelkTDC::~VelkTDC() {
    if (board == nullptr) return;
    try {
        reset();
    } catch (const std::string& e) {
        // A destructor cannot throw; the failure that led here is already on its way up.
        LOG(ERROR) << "TDC core reset failed: " << e;
    }
}

void VelkTDC::reset() {
    board->clear_internal_registers();
    board->velk_reset_cmd();
}

void VelkTDC::set_file_names(std::string raw_dump, std::string output, std::string calib,
                             std::string bins) {
    raw_dump_file = std::move(raw_dump);
    output_file = std::move(output);
    calib_file = std::move(calib);
    bins_file = std::move(bins);
}

void VelkTDC::set_acquisition_params(uint64_t events, uint64_t msecs, uint64_t progress,
                                     int packet, int frames, double max_rate, double min_pwidth,
                                     double overlap_limit, uint16_t clearance_limit) {
    events_to_acquire = events;
    msecs_to_acquire = msecs;
    progress_interval = progress;
    packet_size = packet;
    frames_between_checks = frames;
    max_rate_kevts = max_rate;
    min_pwidth_ns = min_pwidth;
    min_overlap = static_cast<uint16_t>(static_cast<int64_t>(overlap_limit));
    min_clearance = clearance_limit;
}

void VelkTDC::allocate_tables() {
    const size_t n = channels > 0 ? static_cast<size_t>(channels) : 0;
    channel_events.assign(n, 0);
    histograms.assign(2 * n, Table{});
    cal_tables.assign(2 * n, Table{});
}

void VelkTDC::clear_histograms() {
    std::fill(channel_events.begin(), channel_events.end(), 0);
    for (Table& t : histograms) t.fill(0.0);
}

void VelkTDC::update_ranges(double f) {
    dynamic_range_ns = std::ldexp(1.0, coarse_ts_bits) / f * 1000.0;
    max_pulse_width_ns = std::ldexp(1.0, coarse_width_bits) / f * 1000.0;
}
